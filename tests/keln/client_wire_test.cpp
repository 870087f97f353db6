// What goes on the wire is exactly what the caller sent: headers that would break their
// line or the request's framing are refused where they are handed in, and never reach a
// listener that records every byte it receives.
#include <gtest/gtest.h>
#include <morva/config/ClientIdentity.h>
#include <sys/mman.h>

#include <algorithm>
#include <boost/any.hpp>
#include <cctype>
#include <memory>
#include <string>

#include "Adoption.h"
#include "RawRecorder.h"
#include "keln/Client.h"
#include "keln/Vocabulary.h"
#include "support/LogRecorder.h"
#include "support/ResponseWaiter.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

using test::ResponseWaiter;

constexpr char kRefusal[] = "Refused a request that cannot be sent safely";

// The length is passed along so that a NUL inside the text is kept. The cases below depend on it:
// "a\0X-Injected" has 12 characters and would end after the first one as a C string.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text.data(), text.size()); }

PayloadPtr Payload(const std::string& text) {
  auto bytes = std::make_shared<ByteVector>(text.begin(), text.end());
  return AdoptAsPayload(bytes);
}

std::string Lowered(std::string text) {
  // The cast to unsigned char matters: tolower is defined for the values an unsigned char can
  // hold, and a byte above 127 may be negative as a char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return text;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Gives the text of the first field with this name that holds a UTF8String. The pointer form of
// any_cast yields null for another type, so such a field is passed over. "<absent>" keeps a
// missing field apart from one that is there but empty, as in the empty-name case.
std::string FieldText(const morva::logging::LogMessage& record, const std::string& name) {
  for (const auto& field : record.fields) {
    if (name == field.name) {
      if (const auto* text = boost::any_cast<UTF8String>(&field.value)) return morva::ToNarrowString(*text);
    }
  }
  return "<absent>";
}

// The trace lines of refusals only: other keln lines may come from elsewhere in the process.
std::vector<std::string> RefusalLines(const test::TraceRecorder& traces) {
  std::vector<std::string> refusals;
  for (const std::string& line : traces.Lines()) {
    if (line.find(kRefusal) != std::string::npos) refusals.push_back(line);
  }
  return refusals;
}

class ClientWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { morva::config::SetClientName(u"Wire Test"); }

  // Sends a good request that the recorder answers, and gives every connection the
  // recorder has seen by the time that request has ended.
  std::vector<std::string> ConnectionsAfterAGoodRequest(std::size_t expected) {
    // The good request serves as a marker: a refused request that had gone out earlier would have
    // left a connection of its own in the recorder's list. The checks are EXPECTs with an if
    // around the dereference, since ASSERT cannot be used in a function that returns a value.
    ResponseWaiter waiter;
    EXPECT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), S(mRecorder.Url("/good")), HeaderMap(),
                    Configuration()));
    const auto response = waiter.Wait();
    EXPECT_NE(response, nullptr);
    if (response) {
      EXPECT_EQ(response->Status, 200);
    }
    return mRecorder.WaitForConnections(expected);
  }

  peers::RawRecorder mRecorder;
};

TEST_F(ClientWireTest, HeadersThatWouldChangeTheRequestAreRefusedAndNeverSent) {
  test::LogRecorder logs;
  test::TraceRecorder traces("keln:4");
  // With a Content-Length of 0 a server would take the body as finished before it began and read
  // these bytes as a second request on the same connection.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    std::string body;  // sent with POST when not empty
    const char* reason;
  } cases[] = {
      {"CRLF in a value", "X-VALUE", "a\r\nX-Injected: evil", "", "header holds CR, LF or NUL"},
      {"CRLF in a name", "X-NAME: v\r\nX-Injected2", "v", "", "header holds CR, LF or NUL"},
      {"bare LF in a value", "X-VALUE", "a\nX-Injected: evil", "", "header holds CR, LF or NUL"},
      {"bare CR in a value", "X-VALUE", "a\rX-Injected: evil", "", "header holds CR, LF or NUL"},
      {"NUL in a value", "X-VALUE", std::string("a\0X-Injected", 12), "", "header holds CR, LF or NUL"},
      {"NUL in a name", std::string("X-\0INJECTED", 11), "v", "", "header holds CR, LF or NUL"},
      {"blank in a name", "X INJECTED", "v", "", "header name is not a token"},
      {"colon in a name", "X-INJECTED:", "v", "", "header name is not a token"},
      {"empty name", "", "v", "", "header name is not a token"},
      {"Content-Length shorter than the body", "CONTENT-LENGTH", "0", smuggled,
       "Content-Length differs from the payload size"},
      {"Content-Length longer than the body", "Content-Length", "500", "short",
       "Content-Length differs from the payload size"},
      {"Content-Length without a body", "content-length", "5", "",
       "Content-Length differs from the payload size"},
      {"Content-Length that is no number", "CONTENT-LENGTH", "5x", "12345",
       "Content-Length differs from the payload size"},
      {"Transfer-Encoding", "TRANSFER-ENCODING", "chunked", "5\r\nX-Injected\r\n0\r\n\r\n",
       "Transfer-Encoding is not sent by callers"},
      {"Transfer-Encoding in other letters", "Transfer-Encoding", "identity", "",
       "Transfer-Encoding is not sent by callers"},
  };
  std::vector<std::unique_ptr<ResponseWaiter>> refused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderMap headers;
    // A harmless header goes along, so the refusal is shown to apply to the whole request and not
    // to the bad header alone.
    headers.emplace(S("X-HARMLESS"), S("kept"));
    headers.emplace(S(c.name), S(c.value));
    // The waiters live until the end of the test, so a callback that came late would still find
    // its waiter and be counted. Holding them by pointer keeps their addresses fixed while the
    // vector grows.
    refused.push_back(std::make_unique<ResponseWaiter>());
    const std::size_t recordsBefore = logs.WithMessage(kRefusal).size();
    const std::vector<std::string> tracesBefore = RefusalLines(traces);
    const bool accepted = c.body.empty()
                              ? GET(Guid::CreateUnique(), refused.back()->Callback(), S(mRecorder.Url("/x")),
                                    headers, Configuration())
                              : POST(Guid::CreateUnique(), refused.back()->Callback(), S(mRecorder.Url("/x")),
                                     Payload(c.body), headers, Configuration());
    EXPECT_FALSE(accepted);

    const auto records = logs.WithMessage(kRefusal);
    ASSERT_EQ(records.size(), recordsBefore + 1);
    EXPECT_EQ(records.back()->level, 4);
    EXPECT_EQ(FieldText(*records.back(), "header"), c.name);
    EXPECT_EQ(FieldText(*records.back(), "reason"), c.reason);
    const std::vector<std::string> lines = RefusalLines(traces);
    ASSERT_EQ(lines.size(), tracesBefore.size() + 1);
    // The value may be a secret or an attack: only the name is reported.
    if (c.value.size() > 1) {
      EXPECT_EQ(lines.back().find(c.value), std::string::npos) << lines.back();
    }
  }

  const auto connections = ConnectionsAfterAGoodRequest(1);
  // The good request accounts for this one connection, so a second one would mean that a refused
  // request had reached the recorder.
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].rfind("GET /good HTTP/1.1\r\n", 0), 0u) << connections[0];
  EXPECT_EQ(connections[0].find("njected"), std::string::npos) << connections[0];
  EXPECT_EQ(connections[0].find("smuggled"), std::string::npos) << connections[0];
  for (const auto& waiter : refused) EXPECT_EQ(waiter->Calls(), 0);
}

TEST_F(ClientWireTest, AContentLengthEqualToThePayloadGoesOutOnceBesideTheBody) {
  const std::string body = "exactly this body";
  // Both spellings are tried because the size check must find the header whatever its case.
  for (const char* name : {"CONTENT-LENGTH", "Content-Length"}) {
    SCOPED_TRACE(name);
    HeaderMap headers;
    headers.emplace(S(name), S(std::to_string(body.size())));
    ResponseWaiter waiter;
    ASSERT_TRUE(POST(Guid::CreateUnique(), waiter.Callback(), S(mRecorder.Url("/post")), Payload(body),
                     headers, Configuration()));
    ASSERT_NE(waiter.Wait(), nullptr);
    EXPECT_EQ(waiter.Wait()->Status, 200);
  }
  const auto connections = mRecorder.WaitForConnections(2);
  ASSERT_EQ(connections.size(), 2u);
  for (const std::string& bytes : connections) {
    // Lower-casing first makes the caller's header and one added by the transport count alike, so
    // a duplicate gives 2 whatever its spelling. The leading line break ties the match to the
    // start of a line.
    EXPECT_EQ(Occurrences(Lowered(bytes), "\r\ncontent-length:"), 1u) << bytes;
    EXPECT_NE(Lowered(bytes).find("\r\ncontent-length: 17\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(Occurrences(Lowered(bytes), "transfer-encoding"), 0u) << bytes;
    // The body closes the request: nothing follows it.
    ASSERT_GE(bytes.size(), body.size());
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body) << bytes;
    // The head ends at the first blank line: its offset plus 4 for the two line breaks plus the 17
    // bytes of body must give the total. With that offset at 200, the request has to be 221 bytes
    // long.
    EXPECT_EQ(bytes.find("\r\n\r\n") + 4 + body.size(), bytes.size()) << bytes;
  }
}

// A form's field names go into its part headers and its values between its boundaries as
// they stand: fields that would end a part early are refused, and a plain form still goes.
TEST_F(ClientWireTest, FormFieldsThatWouldChangeTheFormAreRefusedAndNeverSent) {
  test::LogRecorder logs;
  const std::string delimiter =
      "\r\n------------------keln-boundary\r\nContent-Disposition: form-data; name=\"x\"";
  // A name is written between double quotes in its part header, so a quote would end it early: the
  // first row would turn into name="a"; filename="evil". The last row's value carries a complete
  // delimiter and would open a part of its own.
  struct Case {
    const char* what;
    std::string name;
    std::string value;
    const char* reason;
  } cases[] = {
      {"quote in a name", "a\"; filename=\"evil", "v", "form field name holds CR, LF, NUL or a double quote"},
      {"CRLF in a name", "a\"\r\nX-Injected: evil", "v",
       "form field name holds CR, LF, NUL or a double quote"},
      {"LF in a name", "a\nX-Injected", "v", "form field name holds CR, LF, NUL or a double quote"},
      {"NUL in a name", std::string("a\0b", 3), "v", "form field name holds CR, LF, NUL or a double quote"},
      {"boundary in a value", "field", "before" + delimiter + "\r\n\r\ninjected",
       "form field value holds the form's boundary"},
  };
  std::vector<std::unique_ptr<ResponseWaiter>> refused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormParts parts;
    parts.emplace_back(S("first"), morva::ToUTF8String("kept"));
    parts.emplace_back(S(c.name), morva::ToUTF8String(c.value));
    refused.push_back(std::make_unique<ResponseWaiter>());
    const std::size_t before = logs.WithMessage(kRefusal).size();
    EXPECT_FALSE(POSTForm(Guid::CreateUnique(), refused.back()->Callback(), S(mRecorder.Url("/form")), parts,
                          HeaderMap(), Configuration()));
    const auto records = logs.WithMessage(kRefusal);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(FieldText(*records.back(), "reason"), c.reason);
    // For a form, the "header" field of the log record holds the form field's name.
    EXPECT_EQ(FieldText(*records.back(), "header"), c.name);
  }

  FormParts plain;
  // Quotes and line breaks are refused in names but allowed in values, and so are dashes, as long
  // as the value does not contain the form's boundary.
  plain.emplace_back(S("name"), morva::ToUTF8String("a value with -- dashes and \"quotes\"\r\n"));
  ResponseWaiter waiter;
  ASSERT_TRUE(POSTForm(Guid::CreateUnique(), waiter.Callback(), S(mRecorder.Url("/form")), plain, HeaderMap(),
                       Configuration()));
  ASSERT_NE(waiter.Wait(), nullptr);
  EXPECT_EQ(waiter.Wait()->Status, 200);
  const auto connections = mRecorder.WaitForConnections(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].rfind("POST /form HTTP/1.1\r\n", 0), 0u) << connections[0];
  EXPECT_EQ(connections[0].find("njected"), std::string::npos) << connections[0];
  EXPECT_EQ(Occurrences(connections[0], "Content-Disposition"), 1u) << connections[0];
  for (const auto& w : refused) EXPECT_EQ(w->Calls(), 0);
}

// A view of address space that reads as zeros and takes no memory until touched.
class HugeZeros {
 public:
  explicit HugeZeros(std::size_t size) : mSize(size) {
    // Read-only and without reserved swap, so a mapping of 4 GiB or more can succeed on a machine
    // with less memory. Failure is kept as MAP_FAILED, for the caller to check with Mapped.
    mData = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeZeros() {
    if (mData != MAP_FAILED) munmap(mData, mSize);
  }
  bool Mapped() const { return mData != MAP_FAILED; }
  // The owner handed over is an empty pointer, so the payload does not keep the mapping alive. The
  // HugeZeros object must outlive the payloads made from it.
  PayloadPtr View() const { return AdoptAsPayload(std::shared_ptr<void>(), mData, mSize); }

 private:
  std::size_t mSize;
  void* mData;
};

TEST_F(ClientWireTest, PayloadsOfFourGibibytesOrMoreAreRefused) {
  test::LogRecorder logs;
  // Cut down to 32 bits, these sizes would become 0 and 10, which look like ordinary lengths. Both
  // have to be refused by their full 64-bit value: 4294967296 is exactly the limit, and 4294967306
  // lies just above it.
  for (const std::uint64_t size : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 10}) {
    SCOPED_TRACE(size);
    HugeZeros zeros(static_cast<std::size_t>(size));
    ASSERT_TRUE(zeros.Mapped());
    ResponseWaiter waiter;
    EXPECT_FALSE(PUT(Guid::CreateUnique(), waiter.Callback(), S(mRecorder.Url("/huge")), zeros.View(),
                     HeaderMap(), Configuration()));
    const auto records = logs.WithMessage(kRefusal);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(FieldText(*records.back(), "reason"), "payload of 4 GiB or more");
    EXPECT_EQ(waiter.Calls(), 0);
  }
  // The recorder spans both rounds, so two refusals are expected, one for each size.
  EXPECT_EQ(logs.WithMessage(kRefusal).size(), 2u);
  const auto connections = ConnectionsAfterAGoodRequest(1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].find("/huge"), std::string::npos) << connections[0];
}

}  // namespace
}  // namespace keln
