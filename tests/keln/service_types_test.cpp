/*
 * Checks the response object, the service base class and the built-in 404 service through their
 * public fields and calls. Small helpers turn C strings and byte strings into the library's own
 * types and read header values back as plain strings for comparison. The response tests go from
 * defaults through setters to copying and moving. The 404 tests first pin down the page text, then
 * use the same composer to judge what the service puts in its response. The tests share no state,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "keln/server/MutableResponse.h"
#include "keln/server/Service.h"
#include "server/NotFoundService.h"
#include "support/Printers.h"

namespace keln {
namespace http {
namespace server {
namespace {

ImmutableString S(const char* text) { return ImmutableString::Create(text); }

// Copies by length rather than up to a terminator, so a nul inside the bytes is carried along.
// Each call asks for its own buffer, which lets the tests identify a payload by address.
PayloadPtr PayloadOf(const std::string& bytes) {
  auto payload = morva::allocator::RecycledMemory::Create(bytes.size());
  std::memcpy(payload->data, bytes.data(), bytes.size());
  return payload;
}

// Walks the equal range of the name, so the result keeps the map's order among equal names and is
// empty when the name is absent.
std::vector<std::string> ValuesOf(const HeaderMap& headers, const char* name) {
  std::vector<std::string> values;
  auto range = headers.equal_range(S(name));
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second.ToNarrowString());
  return values;
}

TEST(MutableResponse, StartsUnsetEmptyAndWithoutError) {
  MutableResponse response;
  EXPECT_EQ(response.Status, kHTTPStatus_NotSet);
  EXPECT_TRUE(response.Headers.empty());
  EXPECT_EQ(response.Payload, nullptr);
  EXPECT_EQ(response.UnderlyingLibraryError, 0);
}

TEST(MutableResponse, AddHeaderAppendsAndIgnoresEmptyNamesAndValues) {
  struct Case {
    const char* name;
    const char* value;
    bool added;
  } cases[] = {{"", "1", false}, {"X-A", "", false}, {"", "", false}, {"X-A", "1", true}};
  // Each case uses a fresh response, so the size is 1 only for the pair whose name and value are
  // both filled, and 0 otherwise.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    MutableResponse response;
    response.AddHeader(S(c.name), S(c.value));
    EXPECT_EQ(response.Headers.size(), c.added ? 1u : 0u);
  }
  MutableResponse twice;
  twice.AddHeader(S("X-A"), S("1"));
  // Another name added between the two X-A values shows that a repeated name keeps both of them,
  // in the order added.
  twice.AddHeader(S("X-B"), S("x"));
  twice.AddHeader(S("X-A"), S("2"));
  EXPECT_EQ(ValuesOf(twice.Headers, "X-A"), (std::vector<std::string>{"1", "2"}));
}

TEST(MutableResponse, SetStatusStoresAnyValueAndSetPayloadShares) {
  MutableResponse response;
  response.SetStatus(static_cast<StatusCode>(799));
  EXPECT_EQ(response.Status, 799);
  PayloadPtr payload = PayloadOf("body");
  response.SetPayload(payload);
  EXPECT_EQ(response.Payload.get(), payload.get());
  response.SetPayload(nullptr);
  EXPECT_EQ(response.Payload, nullptr);
  // Only the local pointer is left as an owner, so clearing the payload gave up the response's
  // share.
  EXPECT_EQ(payload.use_count(), 1);
}

// Gives each field the copy and move tests look at a non-default value, so an operation that skips
// one leaves a visible default behind.
MutableResponse Filled() {
  MutableResponse response;
  response.SetStatus(kHTTPStatus_Conflict);
  response.UnderlyingLibraryError = 7;
  response.AddHeader(S("X-A"), S("1"));
  response.SetPayload(PayloadOf("bytes"));
  return response;
}

TEST(MutableResponse, CopiesShareThePayloadAndCopyTheHeaders) {
  MutableResponse source = Filled();
  MutableResponse constructed(source);
  MutableResponse assigned;
  // This header must vanish: an assignment that merged instead of replacing would leave 2 headers
  // where the loop expects 1.
  assigned.AddHeader(S("X-OLD"), S("gone"));
  assigned = source;
  for (const MutableResponse* copy : {&constructed, &assigned}) {
    EXPECT_EQ(copy->Status, kHTTPStatus_Conflict);
    EXPECT_EQ(copy->UnderlyingLibraryError, 7);
    EXPECT_EQ(copy->Payload.get(), source.Payload.get());
    EXPECT_EQ(ValuesOf(copy->Headers, "X-A"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(copy->Headers.size(), 1u);
  }
  // Changing the source after the copy separates copied headers from shared ones: the source now
  // has 2 entries and the copy must still have 1.
  source.AddHeader(S("X-A"), S("2"));
  EXPECT_EQ(constructed.Headers.size(), 1u);
  // The reference makes the next line a self-assignment. Clearing the target before reading the
  // source would leave 0 headers.
  MutableResponse& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.Headers.size(), 1u);
}

TEST(MutableResponse, MovedFromKeepsStatusAndLosesHeadersAndPayload) {
  MutableResponse source = Filled();
  // Kept as a raw address because the source's pointer is null after the move; finding it again in
  // the target proves the buffer was handed over, not copied.
  const auto* bytes = source.Payload.get();
  MutableResponse constructed(std::move(source));
  EXPECT_EQ(source.Status, kHTTPStatus_Conflict);
  EXPECT_EQ(source.UnderlyingLibraryError, 7);
  EXPECT_TRUE(source.Headers.empty());
  EXPECT_EQ(source.Payload, nullptr);
  EXPECT_EQ(constructed.Payload.get(), bytes);
  EXPECT_EQ(constructed.Headers.size(), 1u);

  MutableResponse assigned;
  assigned.AddHeader(S("X-OLD"), S("gone"));
  assigned.SetPayload(PayloadOf("old"));
  // Watches the old payload without owning it. The response is its only owner, so it must expire
  // as soon as the move assignment replaces it.
  std::weak_ptr<const morva::allocator::RecycledMemory> old = assigned.Payload;
  assigned = std::move(constructed);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(assigned.Payload.get(), bytes);
  EXPECT_EQ(ValuesOf(assigned.Headers, "X-A"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(ValuesOf(assigned.Headers, "X-OLD").empty());
  EXPECT_TRUE(constructed.Headers.empty());
  EXPECT_EQ(constructed.Payload, nullptr);
  EXPECT_EQ(constructed.Status, kHTTPStatus_Conflict);
}

class Counting final : public Service {
 public:
  void FulfillResource(const boost::shared_ptr<Request>&, const boost::shared_ptr<MutableResponse>&,
                       const ServiceCompletion&) override {}
};

// The copy lives on the stack and no shared_ptr owns it, so shared_from_this must throw. In the
// other direction, assigning to the held object must leave its own self-reference intact.
TEST(Service, CopiesStartWithoutTheSourcesSelfReference) {
  auto held = boost::make_shared<Counting>();
  EXPECT_EQ(held->shared_from_this().get(), held.get());
  Counting copy(*held);
  EXPECT_THROW(copy.shared_from_this(), boost::bad_weak_ptr);
  copy = *held;
  EXPECT_THROW(copy.shared_from_this(), boost::bad_weak_ptr);
  *held = copy;
  EXPECT_EQ(held->shared_from_this().get(), held.get());
}

TEST(ServiceCompletion, CallingAnEmptyOneRaises) {
  ServiceCompletion empty;
  EXPECT_THROW(empty(boost::make_shared<MutableResponse>()), boost::bad_function_call);
}

TEST(NotFoundPage, NamesTheURLBetweenTheFixedTexts) {
  const std::string head =
      "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The URL ";
  const std::string tail = " was not found on this server.</p></body></html>";
  // Pins the lengths of the expected texts, so an accidental edit to either stops the test here;
  // an empty URL thus gives a page of 82 + 48 = 130 bytes.
  ASSERT_EQ(head.size(), 82u);
  ASSERT_EQ(tail.size(), 48u);
  // The characters & < > and both quotes become entities, while percent escapes, UTF-8 bytes and a
  // nul pass unchanged. The nul case gives its length, 9, because a plain C string would end after
  // the 4 bytes before it.
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"/plain/path?q=1", "/plain/path?q=1"},
      {"", ""},
      {"/%3Cb%3E", "/%3Cb%3E"},
      {"/a&b", "/a&amp;b"},
      {"/<script>alert(1)</script>", "/&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"/\"onmouseover='x'", "/&quot;onmouseover=&#39;x&#39;"},
      {"&&", "&amp;&amp;"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {std::string("/nul\0byte", 9), std::string("/nul\0byte", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ComposeNotFoundPage(c.url.data(), c.url.size()), head + c.shown + tail);
    PayloadPtr payload = MakeNotFoundPagePayload(c.url.data(), c.url.size());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->data), payload->size),
              head + c.shown + tail);
  }
}

// Answers only GetResource with something; the other getters return empty values, so the page can
// take its URL from nowhere else.
class FixedResource final : public Request {
 public:
  explicit FixedResource(const char* resource) : mResource(S(resource)) {}
  ImmutableString GetMethod() override { return {}; }
  ImmutableString GetHeader(const ImmutableString&) override { return {}; }
  HeaderMap GetHeaders() override { return {}; }
  bool GetArgument(const ImmutableString&, UTF8String&) override { return false; }
  UTF8String GetArgument(const ImmutableString&) override { return {}; }
  FormParts GetArguments() override { return {}; }
  PayloadPtr GetPayload() override { return nullptr; }
  ImmutableString GetResource() override { return mResource; }
  boost::optional<boost::smatch> GetRegexMatch() override { return boost::none; }

 private:
  ImmutableString mResource;
};

TEST(DefaultNotFoundService, Answers404WithThePageAndNoHeaders) {
  auto service = boost::make_shared<DefaultNotFoundService>();
  auto response = boost::make_shared<MutableResponse>();
  int calls = 0;
  boost::shared_ptr<MutableResponse> passed;
  service->FulfillResource(boost::make_shared<FixedResource>("/missing<1>"), response,
                           [&](boost::shared_ptr<MutableResponse> r) {
                             ++calls;
                             passed = r;
                           });
  // Checked right after the call with no waiting, so the service must run the completion before
  // FulfillResource returns, and exactly once.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(passed, response);
  EXPECT_EQ(response->Status, kHTTPStatus_NotFound);
  EXPECT_TRUE(response->Headers.empty());
  ASSERT_NE(response->Payload, nullptr);
  // 11 is the length of the resource, 8 for "/missing" and 3 for "<1>".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(response->Payload->data), response->Payload->size),
            ComposeNotFoundPage("/missing<1>", 11));
}

}  // namespace
}  // namespace server
}  // namespace http
}  // namespace keln
