// Form fields parsed from one request are bounded in count and bytes: past either bound
// the answer is 413 and a close, and the memory a body of separators costs stays small.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <pion/http/parser.hpp>
#include <utility>
#include <vector>

#include "PionTestSupport.h"
#include "RequestParser.h"
#include "support/ResidentMemory.h"

namespace pion_test {
namespace {

constexpr std::size_t kRequestMax = std::size_t{1} << 30;

pion::http::server::request_handler_t CountFields() {
  return [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
    WriteText(request, conn, std::to_string(request->get_queries().size()));
  };
}

std::string FormPost(const std::string& target, const std::string& body,
                     const std::string& type = "application/x-www-form-urlencoded") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nDate: <date>\r\nConnection: close\r\nContent-Length: 169\r\n\r\n"
    "<html><head>\n<title>413 Payload Too Large</title>\n</head><body>\n<h1>Payload Too Large</h1>\n"
    "<p>The request carries more data than this server accepts.</p>\n</body></html>\n";

std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& field : fields) {
    body +=
        "--B\r\nContent-Disposition: form-data; name=\"" + field.first + "\"\r\n\r\n" + field.second + "\r\n";
  }
  return body + "--B--\r\n";
}

std::string Chunked(const std::string& target, const std::string& type, const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx", body.size());
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(PionFormBounds, ParsersStopAtTheBudgetSharedByQueryAndBody) {
  struct Case {
    const char* what;
    std::string query;  // url-encoded, parsed first
    std::string body;   // url-encoded, or multipart when it starts with "--"
    std::size_t fields;
    std::size_t bytes;
    bool exceeded;
    std::size_t stored;
  } cases[] = {
      {"within both bounds", "a=1&b=2", "c=3", 3, 6, false, 3},
      {"one field too many across query and body", "a=1&b=2", "c=3&d=4", 3, 100, true, 3},
      {"values split at commas count each", "", "a=,,,,", 3, 100, true, 3},
      {"bytes of names and values", "ab=cd", "e=f", 10, 5, true, 1},
      {"decoded bytes are counted", "a=%41%42", "", 10, 3, false, 1},
      {"multipart fields", "a=1", Multipart({{"b", "2"}, {"c", "3"}}), 2, 100, true, 2},
      {"multipart value over the bytes", "", Multipart({{"b", std::string(50, 'v')}}), 10, 50, true, 0},
      {"multipart within", "", Multipart({{"b", std::string(49, 'v')}}), 10, 50, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pion::http::form_budget budget(c.fields, c.bytes);
    pion::ihash_multimap dict;
    bool ok = pion::http::parser::parse_url_encoded(dict, c.query.data(), c.query.size(), budget);
    if (ok && c.body.rfind("--", 0) == 0) {
      ok = pion::http::parser::parse_multipart_form_data(dict, "multipart/form-data; boundary=B",
                                                         c.body.data(), c.body.size(), budget);
    } else if (ok) {
      ok = pion::http::parser::parse_url_encoded(dict, c.body.data(), c.body.size(), budget);
    }
    EXPECT_EQ(ok, !c.exceeded);
    EXPECT_EQ(budget.exceeded(), c.exceeded);
    EXPECT_EQ(dict.size(), c.stored);
  }
}

TEST(PionFormBounds, PastEitherBoundTheAnswerIs413AndAClose) {
  TestServer t;
  std::atomic<int> served{0};
  t.server.set_max_form_fields(3);
  t.server.set_max_form_bytes(20);
  t.server.add_resource(
      "/f", [&served](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
        ++served;
        CountFields()(request, conn);
      });
  t.Start();
  const std::string kMultipart = "multipart/form-data; boundary=B";
  struct Case {
    const char* what;
    std::string request;
    std::string fields;  // the answer's body, or empty for 413
  } cases[] = {
      {"three fields", FormPost("/f", "a=1&b=2&c=3"), "3"},
      {"four fields", FormPost("/f", "a=1&b=2&c=3&d=4"), ""},
      {"query and body together", FormPost("/f?a=1&b=2", "c=3&d=4"), ""},
      {"query alone", "GET /f?a&b&c&d HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"twenty bytes", FormPost("/f", "a=" + std::string(19, 'v')), "1"},
      {"twenty-one bytes", FormPost("/f", "a=" + std::string(20, 'v')), ""},
      {"chunked form", Chunked("/f", "application/x-www-form-urlencoded", "a=,,,"), ""},
      {"multipart fields",
       Chunked("/f", kMultipart, Multipart({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}})), ""},
      {"multipart bytes", Chunked("/f", kMultipart, Multipart({{"a", std::string(20, 'v')}})), ""},
      {"multipart within", Chunked("/f", kMultipart, Multipart({{"a", "1"}, {"b", "2"}})), "2"},
  };
  int expectedServed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(t.Port());
    ASSERT_TRUE(raw.Send(c.request));
    std::string all;
    // The refusal closes at once; an answered request asked for the close itself.
    ASSERT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(5))) << all;
    if (c.fields.empty()) {
      EXPECT_EQ(MaskDates(all), kTooLarge);
    } else {
      ++expectedServed;
      EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all;
      EXPECT_EQ(all.substr(all.size() - c.fields.size() - 4), "\r\n\r\n" + c.fields);
    }
  }
  EXPECT_EQ(served.load(), expectedServed);
}

TEST(PionFormBounds, DefaultsAreTenThousandFieldsAndThirtyTwoMebibytes) {
  TestServer t;
  EXPECT_EQ(t.server.get_max_form_fields(), 10000u);
  EXPECT_EQ(t.server.get_max_form_bytes(), std::size_t{32} << 20);
  t.server.set_max_content_length(kRequestMax);
  t.server.add_resource("/f", CountFields());
  t.Start();
  std::string tenThousand = "a=";
  for (int i = 1; i < 10000; ++i) tenThousand += ",";
  const std::string multipart = "multipart/form-data; boundary=B";
  struct Case {
    std::string body;
    std::string type;
    bool ok;
  } cases[] = {
      {tenThousand, "application/x-www-form-urlencoded", true},
      {tenThousand + ",", "application/x-www-form-urlencoded", false},
      // The name "a" and the value.
      {Multipart({{"a", std::string((std::size_t{32} << 20) - 1, 'v')}}), multipart, true},
      {Multipart({{"a", std::string(std::size_t{32} << 20, 'v')}}), multipart, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    RawClient raw(t.Port());
    ASSERT_TRUE(raw.Send(FormPost("/f", c.body, c.type)));
    std::string all;
    ASSERT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(30)));
    EXPECT_EQ(all.rfind(c.ok ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 413 Payload Too Large\r\n", 0), 0u)
        << all.substr(0, 200);
  }
}

TEST(PionFormBounds, TheBodyBufferGrowsFromWhatHasArrivedNotFromTheAnnouncedLength) {
  pion::http::request_parser parser(kRequestMax, 65536, 100, pion::http::form_budget());
  const std::string head = "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n";
  boost::beast::error_code ec;
  EXPECT_EQ(parser.put(boost::asio::buffer(head), ec), head.size());
  ASSERT_FALSE(ec);
  const std::string piece(64 * 1024, 'b');
  // Address space, not resident memory: a reservation that is never touched costs no
  // resident pages, but it is the machine's memory all the same.
  const std::size_t before = keln::test::StatusBytes("VmSize");
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(parser.put(boost::asio::buffer(piece), ec), piece.size());
    ASSERT_FALSE(ec);
  }
  const std::size_t growth = (keln::test::StatusBytes("VmSize") - before) / 1024;
  std::printf("address space growth for 2 MiB of a 512 MiB body: %zu KiB\n", growth);
  EXPECT_LT(growth, 16u * 1024);
}

TEST(PionFormBounds, EightMebibytesOfSeparatorsCostLittleMemory) {
  TestServer t;
  t.server.set_max_content_length(kRequestMax);
  t.server.add_resource("/f", CountFields());
  t.Start();
  {
    RawClient warmUp(t.Port());  // the first request loads what the I/O threads need
    ASSERT_TRUE(warmUp.Send(FormPost("/f", "a=1")));
    std::string all;
    ASSERT_TRUE(warmUp.ReadUntilClosed(all));
  }
  const std::string request = FormPost("/f", "a=" + std::string(8u * 1024 * 1024 - 2, ','));
  const keln::test::PeakResidentGrowth resident;
  if (!resident.Usable()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send(request));
  std::string all;
  ASSERT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(60)));
  const std::size_t growth = resident.Bytes() / 1024;
  std::printf("peak resident growth for 8 MiB of separators: %zu KiB; answer: %s\n", growth,
              all.substr(0, all.find("\r\n")).c_str());
  EXPECT_EQ(all.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << all.substr(0, 200);
  // The address sanitizer's shadow and quarantine make the figure meaningless there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(growth, 64u * 1024);
#endif
}

}  // namespace
}  // namespace pion_test
