// keln-test-label: thread
// The server against real clients (libcurl, and keln's own client) on 127.0.0.1.
#include "keln/server/Server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <morva/config/ClientIdentity.h>
#include <morva/debug/Assert.h>
#include <morva/utility/Compression.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VocabularyInternal.h"
#include "keln/Client.h"
#include "keln/Configuration.h"
#include "keln/Vocabulary.h"
#include "support/DialogRecorder.h"
#include "support/GzipBomb.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/RegexUnderThreadSanitizer.h"
#include "support/ResidentMemory.h"
#include "support/ResponseWaiter.h"
#include "support/ServerTesting.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

using http::server::MutableResponse;
using http::server::Request;
using http::server::ServiceCompletion;
using test::Answering;
using test::Fetch;
using test::Fetched;
using test::FetchOptions;
using test::Gunzip;
using test::MakeService;
using test::Pattern;
using test::PayloadOf;
using test::StartedServer;
using test::TextOf;

// Runs the server over TCP: services written as lambdas build an answer from the request, a client
// fetches it, and the test compares status line, headers and body. A test registers its services,
// starts the server and then works through a table whose cases often reach the service as query
// arguments. A service answers by calling its completion, at once or later from another thread,
// and the first call decides. Services run while the test thread waits for the fetch, so state
// they share with it sits behind a mutex or a gate. The later tests cover ports, interfaces,
// stopping and keln's own client.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

std::string Gzip(const std::string& bytes) {
  PayloadPtr out;
  // The check has to be non-fatal because a fatal one cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(morva::utility::CompressRecycledMemory(PayloadOf(bytes),
                                                     morva::utility::kCompressionFlavour_Gzip, out));
  return TextOf(out);
}

class ServerTest : public ::testing::Test {
 protected:
  StartedServer mServer;
  // Only the expression is recorded, which is enough to count the dialogs that logged errors
  // raise.
  test::DialogRecorder mDialogs{[](const morva::debug::AssertReport& report) { return report.expression; }};
};

TEST_F(ServerTest, StatusLineCarriesTheServicesStatusAndTheKnownPhrases) {
  ASSERT_TRUE(mServer->RegisterService(
      S("/status"),
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        const std::string code = morva::ToNarrowString(request->GetArgument(S("code")));
        // Without a code the status is left untouched, which shows the default of 200. The cast
        // lets numbers through that are no HTTP status, as the last cases need.
        if (!code.empty()) response->SetStatus(static_cast<StatusCode>(std::stoi(code)));
        done(response);
      })));
  ASSERT_TRUE(mServer.Start());
  // Codes without a phrase of their own, such as 409 and 999, go out with "OK". The accepted range
  // is tried at its edges: 999 passes, while 0 and 1000 turn into a 500.
  struct Case {
    const char* query;
    const char* statusLine;
  } cases[] = {
      {"", "HTTP/1.1 200 OK"},
      {"?code=200", "HTTP/1.1 200 OK"},
      {"?code=201", "HTTP/1.1 201 Created"},
      {"?code=204", "HTTP/1.1 204 No Content"},
      {"?code=302", "HTTP/1.1 302 Found"},
      {"?code=404", "HTTP/1.1 404 Not Found"},
      {"?code=405", "HTTP/1.1 405 Method Not Allowed"},
      {"?code=409", "HTTP/1.1 409 OK"},
      {"?code=429", "HTTP/1.1 429 OK"},
      {"?code=500", "HTTP/1.1 500 Server Error"},
      {"?code=501", "HTTP/1.1 501 Not Implemented"},
      {"?code=999", "HTTP/1.1 999 OK"},
      // No HTTP status: it would go out wrapped to an unsigned number.
      {"?code=-1", "HTTP/1.1 500 Server Error"},
      {"?code=0", "HTTP/1.1 500 Server Error"},
      {"?code=1000", "HTTP/1.1 500 Server Error"},
  };
  test::CurlClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Fetched fetched = client.Fetch(mServer.Url(std::string("/status") + c.query));
    EXPECT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.statusLine, c.statusLine);
  }
}

TEST_F(ServerTest, LargePayloadsGoOutCompressedUnlessTheServiceSetContentEncoding) {
  // Carries what the service saw to the test thread. The payload is kept as a bare address, for
  // comparing identity only.
  struct Seen {
    std::mutex mutex;
    boost::shared_ptr<MutableResponse> response;
    const void* payload = nullptr;
  } seen;
  ASSERT_TRUE(mServer->RegisterService(
      S("/big"),
      MakeService([&seen](const boost::shared_ptr<Request>& request,
                          const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        // The size argument is required: stoul throws on empty text.
        const std::size_t size = std::stoul(morva::ToNarrowString(request->GetArgument(S("size"))));
        const std::string encodingName = morva::ToNarrowString(request->GetArgument(S("name")));
        if (!encodingName.empty()) response->AddHeader(S(encodingName), S("x-custom"));
        response->AddHeader(S("X-KEPT"), S("1"));
        response->SetPayload(PayloadOf(Pattern(size)));
        {
          // The response is stored before the completion is called. Once that has run, the client
          // may already have its answer and the test may read these fields.
          std::lock_guard<std::mutex> hold(seen.mutex);
          seen.response = response;
          seen.payload = response->Payload.get();
        }
        done(response);
      })));
  ASSERT_TRUE(mServer.Start());
  // The limit is 262144 bytes, which is 256 * 1024. A payload of exactly that size goes out as it
  // is, and one byte more is compressed.
  struct Case {
    std::size_t size;
    const char* headerName;  // set by the service with the value x-custom
    bool compressed;
  } cases[] = {
      {262144, "", false},
      {262145, "", true},
      {1000000, "", true},
      {262145, "CONTENT-ENCODING", false},
      // Another interned name: it does not stop the compression.
      {262145, "Content-Encoding", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.headerName);
    const Fetched fetched =
        Fetch(mServer.Url("/big?size=" + std::to_string(c.size) + "&name=" + c.headerName));
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.Header("X-KEPT"), "1");
    // All values are collected because the response can carry the service's own Content-Encoding
    // beside the server's; looking at a single one could hit either.
    std::vector<std::string> encodings;
    for (const auto& header : fetched.headers) {
      if (strcasecmp(header.first.c_str(), "Content-Encoding") == 0) encodings.push_back(header.second);
    }
    if (c.compressed) {
      EXPECT_NE(std::find(encodings.begin(), encodings.end(), "gzip"), encodings.end());
      // The size before compression travels in this header, while Content-Length below counts the
      // bytes really sent.
      EXPECT_EQ(fetched.Header("Uncompressed-Content-Length"), std::to_string(c.size));
      EXPECT_LT(fetched.body.size(), c.size);
      EXPECT_EQ(Gunzip(fetched.body), Pattern(c.size));
    } else {
      EXPECT_EQ(std::find(encodings.begin(), encodings.end(), "gzip"), encodings.end());
      EXPECT_FALSE(fetched.HasHeader("Uncompressed-Content-Length"));
      EXPECT_EQ(fetched.body, Pattern(c.size));
    }
    EXPECT_EQ(fetched.Header("Content-Length"), std::to_string(fetched.body.size()));
    // The service's response is as it left it.
    std::lock_guard<std::mutex> hold(seen.mutex);
    ASSERT_NE(seen.response, nullptr);
    // The same payload object is still in place, so compression worked on something other than the
    // service's response.
    EXPECT_EQ(seen.response->Payload.get(), seen.payload);
    EXPECT_EQ(seen.response->Payload->size, c.size);
    // X-KEPT is always there, and a named encoding header makes two.
    EXPECT_EQ(seen.response->Headers.size(), std::string(c.headerName).empty() ? 1u : 2u);
    EXPECT_EQ(seen.response->Headers.count(kHEADER_UNCOMPRESSED_CONTENT_LENGTH), 0u);
    // The comparison yields 0 or 1 and so serves as the expected count. Header keys are compared
    // with their case, so "Content-Encoding" does not count here.
    EXPECT_EQ(seen.response->Headers.count(kHEADER_CONTENT_ENCODING),
              std::string(c.headerName) == "CONTENT-ENCODING");
    // Clearing it keeps the next case from passing on this case's response.
    seen.response.reset();
  }
}

TEST_F(ServerTest, AServiceThatRaisesAnswers500WithWhatItHadSet) {
  test::LogRecorder logs;
  ASSERT_TRUE(mServer->RegisterService(
      S("/raise"),
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion&) {
        // This status must not reach the client: the raise replaces 409 with 500, while the header
        // and the payload set before it are kept.
        response->SetStatus(kHTTPStatus_Conflict);
        response->AddHeader(S("X-BEFORE"), S("set"));
        response->SetPayload(PayloadOf("partial"));
        if (request->GetArgument(S("kind")) == morva::ToUTF8String("std"))
          throw std::runtime_error("service failed");
        // An int is no std::exception, so this takes the other branch of the server's handling.
        throw 42;
      })));
  ASSERT_TRUE(mServer.Start());
  struct Case {
    const char* kind;
    const char* message;
  } cases[] = {{"std", "Caught std::exception while fulfilling"},
               {"other", "Caught exception while fulfilling"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Fetched fetched = Fetch(mServer.Url(std::string("/raise?kind=") + c.kind));
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.statusLine, "HTTP/1.1 500 Server Error");
    EXPECT_EQ(fetched.Header("X-BEFORE"), "set");
    EXPECT_EQ(fetched.body, "partial");
    const auto records = logs.WithMessage(c.message);
    // The recorder lives through both cases, but neither message contains the other, so each is
    // found once.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->level, 3);
    EXPECT_STREQ(records[0]->category, "keln::Server");
    EXPECT_GT(records[0]->stackTraceDepth, 0u);
  }
  const auto dialogs = mDialogs.Dialogs();
  // One dialog for each of the two raises.
  EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), std::string("Logged an error.")), 2);
}

// The first completion of a request is its answer: a later call, or a raise after it,
// must neither write a second response nor change the first.
TEST_F(ServerTest, OnlyTheFirstCompletionAnswersAndTheConnectionStaysInStep) {
  test::TraceRecorder traces("keln::Server:4");
  ASSERT_TRUE(mServer->RegisterService(
      S("/twice"),
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        response->SetStatus(kHTTPStatus_Accepted);
        response->SetPayload(PayloadOf("first"));
        // The answer is given here. Whatever follows in this lambda must leave it as it is,
        // including the raise, which elsewhere would make a 500.
        done(response);
        const std::string then = morva::ToNarrowString(request->GetArgument(S("then")));
        if (then == "raise") throw std::runtime_error("after answering");
        if (then == "again") {
          done(response);
          done(response);
        }
      })));
  ASSERT_TRUE(mServer->RegisterService(S("/next"), Answering("next", 200)));
  ASSERT_TRUE(mServer.Start());
  // Both requests of a round must use one client: a stray second response would stay on the
  // connection and be read as the answer to "/next".
  test::CurlClient client;
  for (const char* then : {"raise", "again"}) {
    SCOPED_TRACE(then);
    const Fetched first = client.Fetch(mServer.Url(std::string("/twice?then=") + then));
    ASSERT_EQ(first.error, CURLE_OK);
    EXPECT_EQ(first.statusLine, "HTTP/1.1 202 Accepted");
    EXPECT_EQ(first.body, "first");
    // The same connection serves the next request with its own answer.
    const Fetched next = client.Fetch(mServer.Url("/next"));
    ASSERT_EQ(next.error, CURLE_OK);
    EXPECT_EQ(next.body, "next");
    // Starts at -1 so that a failed query is not mistaken for zero new connections.
    long connects = -1;
    curl_easy_getinfo(client.Handle(), CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, 0) << "the kept-alive connection was reused";
  }
  // The service goes on after its answer has reached the client, so its traces may come later.
  EXPECT_EQ(traces.WaitForCountEndingWith("resource: /twice\r\n", 2), 2u)
      << "one trace per request, however many calls";
}

// A completion may come from any thread, after FulfillResource has returned; one that
// is dropped without a call still gives the connection back, which then closes.
TEST_F(ServerTest, CompletionsFromOtherThreadsAnswerAndDroppedOnesClose) {
  // Guards the list of threads, which the service fills while the test waits and which the test
  // joins at the end.
  std::mutex mutex;
  std::vector<std::thread> threads;
  ASSERT_TRUE(mServer->RegisterService(
      S("/later"),
      MakeService([&](const boost::shared_ptr<Request>& request,
                      const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        // Returning without keeping a copy of the completion lets it go uncalled.
        if (request->GetArgument(S("drop")) == morva::ToUTF8String("1")) return;
        std::lock_guard<std::mutex> hold(mutex);
        // Response and completion are captured by value because the thread outlives this call.
        threads.emplace_back([response, done] {
          response->SetStatus(kHTTPStatus_Accepted);
          response->SetPayload(PayloadOf("from another thread"));
          done(response);
        });
      })));
  ASSERT_TRUE(mServer.Start());
  const Fetched later = Fetch(mServer.Url("/later"));
  EXPECT_EQ(later.error, CURLE_OK);
  EXPECT_EQ(later.statusLine, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(later.body, "from another thread");
  const Fetched dropped = Fetch(mServer.Url("/later?drop=1"));
  // libcurl reports this when the connection closes before a single byte of response has arrived.
  EXPECT_EQ(dropped.error, CURLE_GOT_NOTHING);
  std::lock_guard<std::mutex> hold(mutex);
  // Each thread has to be joined before the vector goes, since destroying a joinable std::thread
  // ends the process.
  for (std::thread& thread : threads) thread.join();
}

TEST_F(ServerTest, GzipMultipartBodiesReachTheServiceAsArguments) {
  ASSERT_TRUE(mServer->RegisterService(
      S("/form"),
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        std::vector<std::string> arguments;
        for (const auto& part : request->GetArguments())
          arguments.push_back(part.first.ToNarrowString() + "=" + morva::ToNarrowString(part.second));
        // Sorted so that the expected text does not depend on the order of the arguments.
        std::sort(arguments.begin(), arguments.end());
        std::string text;
        for (const auto& argument : arguments) text += argument + ";";
        response->SetPayload(PayloadOf(text));
        done(response);
      })));
  ASSERT_TRUE(mServer.Start());
  const std::string form =
      "--XB\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nkeln\r\n"
      "--XB\r\nContent-Disposition: form-data; name=\"size\"\r\nContent-Type: "
      "text/plain\r\n\r\n42\r\n--XB--\r\n";
  const std::string contentType = "Content-Type: multipart/form-data; boundary=XB";
  // The service is called and answers 200 in every case; only the arguments it sees differ. A gzip
  // body cut to 20 bytes yields none, a query argument stands alone without the form's fields, and
  // a body that is not declared as multipart is not taken apart.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::vector<std::string> headers;
    const char* seen;
  } cases[] = {
      {"gzip", "/form", Gzip(form), {contentType, "Content-Encoding: gzip"}, "name=keln;size=42;"},
      {"plain", "/form", form, {contentType}, "name=keln;size=42;"},
      {"damaged gzip", "/form", Gzip(form).substr(0, 20), {contentType, "Content-Encoding: gzip"}, ""},
      {"gzip with a query", "/form?q=1", Gzip(form), {contentType, "Content-Encoding: gzip"}, "q=1;"},
      {"not multipart", "/form", Gzip(form), {"Content-Type: text/plain", "Content-Encoding: gzip"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchOptions options;
    options.method = "POST";
    options.hasBody = true;
    options.body = c.body;
    options.headers = c.headers;
    const Fetched fetched = Fetch(mServer.Url(c.target), options);
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, c.seen);
  }
}

// Answers with the request's arguments, "name=value;" each, sorted.
boost::shared_ptr<http::server::Service> ArgumentsService() {
  return MakeService([](const boost::shared_ptr<Request>& request,
                        const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
    std::vector<std::string> arguments;
    for (const auto& part : request->GetArguments())
      arguments.push_back(part.first.ToNarrowString() + "=" + std::to_string(part.second.size()));
    std::sort(arguments.begin(), arguments.end());
    std::string text;
    for (const auto& argument : arguments) text += argument + ";";
    response->SetPayload(PayloadOf(text));
    done(response);
  });
}

Fetched PostGzipForm(const std::string& url, const std::string& body) {
  FetchOptions options;
  options.method = "POST";
  options.hasBody = true;
  options.body = body;
  options.headers = {"Content-Type: multipart/form-data; boundary=XB", "Content-Encoding: gzip"};
  return Fetch(url, options);
}

TEST_F(ServerTest, AGzipFormThatInflatesPastTheBoundReachesTheServiceWithoutFields) {
  ASSERT_TRUE(mServer->RegisterService(S("/form"), ArgumentsService()));
  ASSERT_TRUE(mServer.Start());
  EXPECT_EQ(mServer->GetLimits().MaxInflatedBodyBytes, std::size_t{64} << 20);
  const std::string form = "--XB\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nkeln\r\n--XB--\r\n";
  const std::string compressed = Gzip(form);
  struct Case {
    std::size_t bound;
    const char* seen;
  } cases[] = {{form.size(), "name=4;"}, {form.size() - 1, ""}, {0, ""}, {std::size_t{64} << 20, "name=4;"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    http::server::ServerLimits limits;
    limits.MaxInflatedBodyBytes = c.bound;
    mServer->SetLimits(limits);
    EXPECT_EQ(mServer->GetLimits().MaxInflatedBodyBytes, c.bound);
    const Fetched fetched = PostGzipForm(mServer.Url("/form"), compressed);
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, c.seen);
  }
}

// Fields that arrive compressed meet the same form bounds as those that arrive plain.
TEST_F(ServerTest, AGzipFormPastTheFormBoundsIsRefusedWith413AndAClose) {
  ASSERT_TRUE(mServer->RegisterService(S("/form"), ArgumentsService()));
  ASSERT_TRUE(mServer.Start());
  std::string form;
  for (int i = 0; i < 3; ++i)
    form += "--XB\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nvalue\r\n";
  form += "--XB--\r\n";
  const std::string compressed = Gzip(form);
  struct Case {
    std::size_t fields;
    std::size_t bytes;
    long status;
  } cases[] = {{3, 1024, 200}, {2, 1024, 413}, {3, 3 * 7, 200}, {3, 3 * 7 - 1, 413}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fields) + " fields, " + std::to_string(c.bytes) + " bytes");
    http::server::ServerLimits limits;
    limits.MaxFormFields = c.fields;
    limits.MaxFormBytes = c.bytes;
    mServer->SetLimits(limits);
    const Fetched fetched = PostGzipForm(mServer.Url("/form"), compressed);
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(fetched.body, "f0=5;f1=5;f2=5;");
    } else {
      EXPECT_EQ(fetched.Header("Connection"), "close");
    }
  }
}

// One megabyte that inflates to a gigabyte: the service is still called, without the
// field, and the server holds a small part of what the body would inflate to.
TEST_F(ServerTest, AGzipBombIsServedWithoutItsFieldsAndWithinTheBound) {
  ASSERT_TRUE(mServer->RegisterService(S("/form"), ArgumentsService()));
  ASSERT_TRUE(mServer.Start());
  const std::string bomb = test::MultipartGzipBomb(1024);
  const std::string small = test::MultipartGzipBomb(2);
  ASSERT_EQ(PostGzipForm(mServer.Url("/form"), small).body,
            "bomb=" + std::to_string(std::size_t{2} << 20) + ";");
  const test::PeakResidentGrowth growth;
  ASSERT_TRUE(growth.Usable());
  const Fetched fetched = PostGzipForm(mServer.Url("/form"), bomb);
  ASSERT_EQ(fetched.error, CURLE_OK);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "");
  EXPECT_LT(growth.Bytes(), mServer->GetLimits().MaxInflatedBodyBytes);
  std::printf("resident growth for one gzip bomb: %zu KiB\n", growth.Bytes() / 1024);
}

TEST_F(ServerTest, TheServiceReadsTheRequestAsSent) {
  ASSERT_TRUE(mServer->RegisterService(
      S("/echo"),
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        const PayloadPtr body = request->GetPayload();
        // Absent parts stay empty between the bars, so position tells them apart. In
        // "POST|/echo/x|v|||body bytes|no match" the header is found as X-CUSTOM, the X-Custom
        // lookup is empty, and so is the missing argument.
        const std::string text = request->GetMethod().ToNarrowString() + "|" +
                                 request->GetResource().ToNarrowString() + "|" +
                                 request->GetHeader(S("X-CUSTOM")).ToNarrowString() + "|" +
                                 request->GetHeader(S("X-Custom")).ToNarrowString() + "|" +
                                 morva::ToNarrowString(request->GetArgument(S("mixed"))) + "|" +
                                 TextOf(body) + "|" + (request->GetRegexMatch() ? "match" : "no match");
        response->SetPayload(PayloadOf(text));
        done(response);
      })));
  ASSERT_TRUE(mServer.Start());
  struct Case {
    const char* method;
    bool hasBody;
    const char* expected;
  } cases[] = {
      {"POST", true, "POST|/echo/x|v|||body bytes|no match"},
      {"PURGE", true, "PURGE|/echo/x|v|||body bytes|no match"},
      {"GET", false, "GET|/echo/x|v||MiXeD||no match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FetchOptions options;
    options.method = c.method;
    options.hasBody = c.hasBody;
    options.body = "body bytes";
    // Sent in lower case, yet the service finds it only under the upper-case name.
    options.headers = {"x-custom: v"};
    // The query is sent only without a body. Asking for "mixed" finds "MIXED", and the value keeps
    // its case.
    const Fetched fetched = Fetch(mServer.Url(c.hasBody ? "/echo/x" : "/echo/x?MIXED=MiXeD"), options);
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.body, c.expected);
  }
}

TEST_F(ServerTest, ResponseHeadersThatWouldChangeTheFramingAreLeftOut) {
  ASSERT_TRUE(mServer->RegisterService(
      S("/headers"),
      MakeService([](const boost::shared_ptr<Request>&, const boost::shared_ptr<MutableResponse>& response,
                     const ServiceCompletion& done) {
        // A tab is allowed inside a value, so this header must arrive unchanged.
        response->AddHeader(S("X-GOOD"), S("a\tb"));
        // Written out as it is, the line break would end this header and begin another. The whole
        // header is dropped, not just the part after the break.
        response->AddHeader(S("X-SPLIT"), S("x\r\nX-INJECTED: 1"));
        // A line feed alone is treated like the full line break.
        response->AddHeader(S("X-BARE-LF"), S("x\nX-INJECTED: 2"));
        response->AddHeader(S("X-BAD NAME"), S("v"));
        response->AddHeader(S("Transfer-Encoding"), S("chunked"));
        // Taken at its word, a length of 3 would leave nine of the twelve body bytes on the
        // connection, to be read as the start of the next response. The server sends its own
        // count.
        response->AddHeader(S("Content-Length"), S("3"));
        response->SetPayload(PayloadOf("twelve bytes"));
        done(response);
      })));
  ASSERT_TRUE(mServer.Start());
  test::CurlClient client;
  // The second round goes through the same client, where leftovers of the first answer would show.
  for (int round = 0; round < 2; ++round) {
    const Fetched fetched = client.Fetch(mServer.Url("/headers"));
    ASSERT_EQ(fetched.error, CURLE_OK);
    EXPECT_EQ(fetched.Header("X-GOOD"), "a\tb");
    for (const char* absent : {"X-SPLIT", "X-BARE-LF", "X-INJECTED", "X-BAD NAME", "Transfer-Encoding"})
      EXPECT_FALSE(fetched.HasHeader(absent)) << absent;
    EXPECT_EQ(fetched.Header("Content-Length"), "12");
    EXPECT_EQ(fetched.body, "twelve bytes");
  }
}

TEST(ServerPorts, PortZeroIsChosenAtStartAndATakenPortFailsToStart) {
  test::LogRecorder logs;
  http::server::Server first(0, true, -1);
  // Until Start has run, the port reads as the 0 that was asked for.
  EXPECT_EQ(first.GetPort(), 0);
  ASSERT_TRUE(first.Start());
  const unsigned short port = first.GetPort();
  EXPECT_NE(port, 0);
  // Starting again is harmless: it reports success and keeps the port.
  EXPECT_TRUE(first.Start()) << "already listening";
  EXPECT_EQ(first.GetPort(), port);

  // The first server still listens on this port, so the second one cannot bind it.
  http::server::Server second(port, true, -1);
  EXPECT_FALSE(second.Start());
  const auto records = logs.WithMessage("Unable to start pion server on requested port");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->level, 4);
  // any_cast throws on any other type, so the field must hold a std::uint64_t exactly.
  EXPECT_EQ(boost::any_cast<std::uint64_t>(records[0]->fields[0].value), port);
  first.Stop();
}

// The first IPv4 address of this machine that is not a loopback address; empty when none.
std::string OtherLocalAddress() {
  ifaddrs* list = nullptr;
  // A failed listing gives the same empty text as a machine without such an address, and the
  // caller then skips its test.
  if (getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    found = text;
  }
  // The text has been copied out by now; the entries are gone after this call.
  freeifaddrs(list);
  return found;
}

TEST(ServerInterfaces, LoopbackOnlyRefusesTheMachinesOtherAddresses) {
  const std::string other = OtherLocalAddress();
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // The run on all interfaces is the control: it shows that the other address can be reached, so
  // the refusal comes from the loopback setting.
  for (bool loopbackOnly : {true, false}) {
    SCOPED_TRACE(loopbackOnly ? "loopback only" : "all interfaces");
    http::server::Server server(0, loopbackOnly, -1);
    ASSERT_TRUE(server.RegisterService(S("/"), Answering("here")));
    ASSERT_TRUE(server.Start());
    const std::string port = std::to_string(server.GetPort());
    EXPECT_EQ(Fetch("http://127.0.0.1:" + port + "/").body, "here");
    const Fetched outside = Fetch("http://" + other + ":" + port + "/");
    if (loopbackOnly) {
      EXPECT_EQ(outside.error, CURLE_COULDNT_CONNECT);
    } else {
      EXPECT_EQ(outside.error, CURLE_OK);
      EXPECT_EQ(outside.body, "here");
    }
    server.Stop();
  }
}

// Requests that the stopping server will not answer are closed, not left waiting.
TEST_F(ServerTest, StopClosesRequestsInFlightWithoutAResponse) {
  test::TraceRecorder traces("keln::Server:6");
  // One gate reports that the request is inside the service, the other holds it there until the
  // test has seen the server stopping.
  test::Gate entered;
  test::Gate release;
  ASSERT_TRUE(mServer->RegisterService(
      S("/slow"),
      MakeService([&](const boost::shared_ptr<Request>&, const boost::shared_ptr<MutableResponse>& response,
                      const ServiceCompletion& done) {
        entered.Open();
        release.WaitOpen();
        response->SetPayload(PayloadOf("too late"));
        done(response);
      })));
  ASSERT_TRUE(mServer->RegisterService(S("/quick"), Answering("quick")));
  ASSERT_TRUE(mServer.Start());

  // The fetch blocks until the service is released, so it needs a thread of its own.
  auto slow = std::async(std::launch::async, [&] { return Fetch(mServer.Url("/slow")); });
  // Stop may begin only once the slow request is in flight, or it could be turned away like a new
  // one.
  ASSERT_TRUE(entered.WaitOpen());
  // Stop runs beside the test, which must go on to send requests and to release the service.
  auto stopping = std::async(std::launch::async, [&] { mServer->Stop(); });
  // Once Stop has begun, new requests are closed unanswered: the executor refuses them,
  // then no handler is left for them.
  Fetched quick;
  // The stopping thread may not have got going yet, so the first quick requests can still be
  // answered. The deadline keeps the loop from running forever if Stop takes no effect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    quick = Fetch(mServer.Url("/quick"));
  } while (quick.error == CURLE_OK && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(quick.error, CURLE_GOT_NOTHING);
  // The request in flight is answered after the executor stopped: it is closed too.
  release.Open();
  const Fetched slowResult = slow.get();
  EXPECT_EQ(slowResult.error, CURLE_GOT_NOTHING);
  // With the service released nothing should hold Stop back, so it must have returned within ten
  // seconds.
  EXPECT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The trace shows why the connection closed: the answer was given but refused, which the client
  // alone could not tell from a dropped completion.
  EXPECT_EQ(
      traces.CountEndingWith("Closing the connection without a response (the server's executor refused the "
                             "answer), method: GET, resource: /slow\r\n"),
      1u);
}

// The same request through keln's client and through libcurl gets the same answer.
TEST_F(ServerTest, KelnsOwnClientGetsTheSameAnswer) {
  morva::config::SetClientName(u"Server Test");
  morva::config::SetClientVersion(u"1.0");
  ASSERT_TRUE(mServer->RegisterService(
      S("/both"),
      MakeService([](const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done) {
        response->SetStatus(kHTTPStatus_Created);
        response->AddHeader(S("X-ANSWER"), S("42"));
        const std::size_t size = std::stoul(morva::ToNarrowString(request->GetArgument(S("size"))));
        response->SetPayload(PayloadOf(Pattern(size)));
        done(response);
      })));
  ASSERT_TRUE(mServer.Start());
  // The sizes lie on either side of the 262144 byte limit, so one answer travels plain and the
  // other compressed.
  for (std::size_t size : {std::size_t{10}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string url = mServer.Url("/both?size=" + std::to_string(size));
    const Fetched curl = Fetch(url);
    test::ResponseWaiter waiter;
    Configuration configuration;
    // The call only starts the request; the answer arrives through the waiter's callback.
    ASSERT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), S(url), HeaderMap(), configuration));
    const auto keln = waiter.Wait();
    ASSERT_NE(keln, nullptr);
    EXPECT_EQ(keln->Status, curl.status);
    EXPECT_EQ(keln->Status, 201);
    EXPECT_EQ(http::GetHeaderValue(keln->Headers, S("X-ANSWER")).ToNarrowString(), curl.Header("X-ANSWER"));
    // keln's client hands over the body already unpacked, while this libcurl fetch leaves it as
    // sent, so only the latter is unpacked before comparing.
    const std::string curlBody = curl.Header("Content-Encoding") == "gzip" ? Gunzip(curl.body) : curl.body;
    EXPECT_EQ(test::PayloadText(keln), curlBody);
    // Two equally wrong bodies would still agree with each other, so the text is also checked
    // against its source.
    EXPECT_EQ(curlBody, Pattern(size));
  }
}

}  // namespace
}  // namespace keln
