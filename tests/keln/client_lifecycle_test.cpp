// keln-test-label: thread
// Cancellation, shut-down and the global processor's life.
#include <gtest/gtest.h>
#include <morva/config/Initializer.h>
#include <morva/debug/DebugDatabase.h>

#include <atomic>
#include <string>
#include <vector>

#include "HttpPeer.h"
#include "keln/Client.h"
#include "keln/RequestID.h"
#include "keln/Vocabulary.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/ResponseWaiter.h"
#include "support/TraceRecorder.h"
#include "win/WinHTTP.h"

namespace keln {
namespace {

using test::ResponseWaiter;

// Drives the free request functions against a local peer and checks what cancelling and shutting
// down do to requests and to the one processor they share. Each request reports through a
// ResponseWaiter, whose Wait blocks for the answer and whose Calls counts deliveries. The debug
// entries act as a probe: making the processor removes them, so their presence tells whether one
// exists. Shutting down a live processor is final, so tests that expect GET to be accepted need a
// process in which no earlier test has done it.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

const char* const kRemovedEntries[] = {"keln.debug.DisableCertificateValidationForDebugging",
                                       "keln.debug.UseCurl", "keln.config.curl"};

// The value does not matter here: the tests ask only whether the keys are still present.
void SetRemovedEntries() {
  for (const char* key : kRemovedEntries) morva::debug::DebugDatabase::Instance().SetEntry(key, "1");
}
// True while at least one key is left, so a false result proves that all of them were removed, not
// just the first.
bool AnyRemovedEntryLeft() {
  for (const char* key : kRemovedEntries) {
    if (morva::debug::DebugDatabase::Instance().HasEntry(key)) return true;
  }
  return false;
}

TEST(GlobalProcessor, ShutdownBeforeUseCreatesNothing) {
  SetRemovedEntries();
  Shutdown();
  EXPECT_TRUE(AnyRemovedEntryLeft());  // no processor was made, so nothing was removed
  // Asking for the process ID is what makes the processor here, and making it clears the entries.
  const Guid first = GetProcessUniqueID();
  EXPECT_FALSE(AnyRemovedEntryLeft());
  EXPECT_EQ(GetProcessUniqueID(), first);
  const auto processor = http::GetGlobalRequestProcessor();
  EXPECT_EQ(processor, http::GetGlobalRequestProcessor());
  // Given the global processor, this hands back that same object, not a second one wrapped around
  // it.
  EXPECT_EQ(http::CreateProxyProcessor(processor), processor);
  // Compares addresses, not values: the free function must return a reference to the processor's
  // own ID, not to a copy.
  EXPECT_EQ(&processor->GetProcessUniqueID(), &GetProcessUniqueID());

  peers::HttpPeer peer;
  ResponseWaiter waiter;
  // The Shutdown above found no processor to stop, so it must not bar this request.
  ASSERT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), S(peer.Url("/fixed?size=5")), HeaderMap(),
                  Configuration()));
  ASSERT_NE(waiter.Wait(), nullptr);
  EXPECT_EQ(waiter.Wait()->Status, 200);
}

TEST(GlobalProcessor, MakingARequestIDCreatesTheProcessor) {
  SetRemovedEntries();
  // The header value is dropped; what counts is that building it needs the process ID and so the
  // processor.
  http::MakeRequestIDHeaderValue(Guid::CreateUnique());
  EXPECT_FALSE(AnyRemovedEntryLeft());
}

TEST(GlobalProcessor, RequestsAfterShutdownAreRefused) {
  peers::HttpPeer peer;
  // Makes the processor before the shut-down. Without this line Shutdown would find nothing to
  // stop and the requests below would be accepted, as in the first test.
  const Guid before = GetProcessUniqueID();
  Shutdown();
  ResponseWaiter waiter;
  EXPECT_FALSE(
      GET(Guid::CreateUnique(), waiter.Callback(), S(peer.Url("/fixed")), HeaderMap(), Configuration()));
  EXPECT_FALSE(POST(Guid::CreateUnique(), waiter.Callback(), S(peer.Url("/fixed")), PayloadPtr(), HeaderMap(),
                    Configuration()));
  Shutdown();  // a second shut-down is harmless
  EXPECT_EQ(GetProcessUniqueID(), before);
  // A refusal is told by the false return alone; the callback given to GET or POST is never run.
  EXPECT_EQ(waiter.Calls(), 0);
}

TEST(GlobalProcessor, TheHostsTerminationShutsTheClientDown) {
  peers::HttpPeer peer;
  ASSERT_TRUE(morva::config::InitializeLibraries());
  ResponseWaiter waiter;
  ASSERT_TRUE(
      GET(Guid::CreateUnique(), waiter.Callback(), S(peer.Url("/stall_head")), HeaderMap(), Configuration()));
  // Shutdown is not called directly here: ending the libraries must reach the client and cancel
  // the stalled request.
  morva::config::TerminateLibraries();
  ASSERT_NE(waiter.Wait(), nullptr);
  EXPECT_EQ(waiter.Wait()->Status, kHTTPStatus_Cancelled);
  EXPECT_FALSE(
      GET(Guid::CreateUnique(), waiter.Callback(), S(peer.Url("/fixed")), HeaderMap(), Configuration()));
}

class CancelTest : public ::testing::Test {
 protected:
  peers::HttpPeer mPeer;
};

TEST_F(CancelTest, CancellingInEachPhaseAnswersOnceWithCancelled) {
  // Right after sending, while the server holds back its headers, and while it holds back
  // the rest of a body.
  for (const char* path : {"/fixed?size=100", "/stall_head", "/stall?size=100000&after=50000"}) {
    SCOPED_TRACE(path);
    ResponseWaiter waiter;
    const Guid id = Guid::CreateUnique();
    ASSERT_TRUE(GET(id, waiter.Callback(), S(mPeer.Url(path)), HeaderMap(), Configuration()));
    TryToCancelRequest(id);
    // A repeated cancel of the same request must be harmless, whether the first has taken effect
    // or not.
    TryToCancelRequest(id);
    const auto response = waiter.Wait();
    ASSERT_NE(response, nullptr);
    // A request may have finished before the cancel reached it; then it keeps its answer.
    if (std::string(path) != "/fixed?size=100") {
      EXPECT_EQ(response->Status, kHTTPStatus_Cancelled);
    }
    // A cancelled response carries the duration header too, exactly once.
    EXPECT_EQ(response->Headers.count(kHEADER_XKELN_REQUEST_DURATION), 1u);
  }
  Shutdown();
}

TEST_F(CancelTest, CancellingAFinishedOrUnknownRequestDoesNothing) {
  ResponseWaiter waiter;
  const Guid id = Guid::CreateUnique();
  ASSERT_TRUE(GET(id, waiter.Callback(), S(mPeer.Url("/fixed?size=10")), HeaderMap(), Configuration()));
  // Waiting first makes sure the request has finished, so the cancel below comes too late to
  // change its answer.
  ASSERT_NE(waiter.Wait(), nullptr);
  TryToCancelRequest(id);
  TryToCancelRequest(Guid::CreateUnique());
  // Lets any stray second delivery run before the calls are counted; counting earlier could miss
  // it.
  Shutdown();
  EXPECT_EQ(waiter.Calls(), 1);
  EXPECT_EQ(waiter.Wait()->Status, 200);
}

TEST_F(CancelTest, ShutdownAnswersEveryRequestInFlight) {
  std::vector<std::unique_ptr<ResponseWaiter>> waiters;
  for (int i = 0; i < 20; ++i) {
    // Held by pointer so that each waiter keeps its address while the vector grows.
    waiters.push_back(std::make_unique<ResponseWaiter>());
    ASSERT_TRUE(GET(Guid::CreateUnique(), waiters.back()->Callback(), S(mPeer.Url("/stall_head")),
                    HeaderMap(), Configuration()));
  }
  Shutdown();
  for (const auto& waiter : waiters) {
    // Shutdown returns after every delivery has run.
    ASSERT_EQ(waiter->Calls(), 1);
    EXPECT_EQ(waiter->Wait()->Status, kHTTPStatus_Cancelled);
  }
}

TEST_F(CancelTest, ShutdownFromInsideACallbackDoesNotDeadlock) {
  std::vector<std::unique_ptr<ResponseWaiter>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(std::make_unique<ResponseWaiter>());
    ASSERT_TRUE(GET(Guid::CreateUnique(), others.back()->Callback(), S(mPeer.Url("/stall_head")), HeaderMap(),
                    Configuration()));
  }
  ResponseWaiter inner;
  const CompletionCallback innerCallback = inner.Callback();
  ASSERT_TRUE(GET(
      Guid::CreateUnique(),
      [&](const Guid& id, const boost::shared_ptr<Response>& response) {
        // Runs before the inner callback, so the wait below ends only if Shutdown returns while
        // its own caller is still being delivered.
        Shutdown();
        innerCallback(id, response);
      },
      S(mPeer.Url("/fixed?size=10")), HeaderMap(), Configuration()));
  ASSERT_NE(inner.Wait(), nullptr);
  // This response was already being delivered when Shutdown ran, so it keeps its 200, while the
  // stalled ones are cancelled.
  EXPECT_EQ(inner.Wait()->Status, 200);
  for (const auto& other : others) {
    // These are waited for, not counted at once as in the test above: the Shutdown that cancelled
    // them ran inside a callback.
    ASSERT_NE(other->Wait(), nullptr);
    EXPECT_EQ(other->Wait()->Status, kHTTPStatus_Cancelled);
  }
}

// A session handle that will not close is logged with its error code as an unsigned
// 64-bit number, and traced with it.
TEST(TransportLog, ACloseFailureRecordsItsErrorAsAnUnsigned64BitNumber) {
  test::LogRecorder logs;
  test::TraceRecorder traces("keln:4");
  HINTERNET session = WinHttpOpen(u"keln-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  ASSERT_NE(session, nullptr);
  // This first close must succeed, so that the failure recorded below can come only from the
  // second one.
  ASSERT_TRUE(WinHttpCloseHandle(session));
  win::WinHTTPProcessor::WinHttpDeleter(session);  // closed already: the close fails
  const auto records = logs.WithMessage("WinHttpCloseHandle failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0]->category, "keln");
  EXPECT_EQ(records[0]->level, 4);
  EXPECT_STREQ(records[0]->fields[0].name, "error");
  EXPECT_EQ(records[0]->fields[0].value.type(), typeid(std::uint64_t));
  // any_cast does not convert between number types: an error stored as a DWORD would throw here
  // even with the right value.
  EXPECT_EQ(boost::any_cast<std::uint64_t>(records[0]->fields[0].value), std::uint64_t{ERROR_INVALID_HANDLE});
  // ERROR_INVALID_HANDLE is 6. Only the end of the line is compared, so whatever the trace puts
  // before the message does not matter.
  EXPECT_EQ(traces.CountEndingWith("WinHttpCloseHandle failed, error: 6\r\n"), 1u);
}

}  // namespace
}  // namespace keln
