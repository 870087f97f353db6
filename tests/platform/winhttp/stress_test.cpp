// keln-test-label: thread
// Many requests from many threads, closed at random moments: each ends exactly once,
// either finished (its last notification arrived) or closed before that, nothing starts
// after a close, and nothing is left behind.
#include <gtest/gtest.h>
#include <winhttp.h>
#include <winhttp_layer/Diagnostics.h>

#include <atomic>
#include <random>

#include "Exchange.h"
#include "HttpPeer.h"
#include "support/StressDriver.h"

namespace winhttp_test {
namespace {

// Eight threads start 2000 requests in all, end them in four ways and count how each came out.
// RunThread works in batches: it sends a whole batch before it waits on or closes any of it, so
// that up to 64 requests are in flight together. It then carries out each request's plan, closes
// it and adds the outcome to the Tally shared by the threads. The totals are read only after the
// threads have been joined.
constexpr int kThreads = 8;
constexpr int kRequestsPerThread = 250;
constexpr int kInFlightPerThread = 8;

// RunThread casts random() % 4 to this type, so the values must stay 0 to 3 without gaps, and a
// new plan needs a larger modulus there.
enum class Plan {
  kRunToTheEnd,
  kCloseInsideANotification,
  kCloseRightAfterSending,
  kCloseOnceSomethingArrived,
};

struct Target {
  const char* path;
  const char* verb;
};

const Target kTargets[] = {
    {"/fixed?size=0", "GET"},
    {"/fixed?size=1000", "GET"},
    {"/fixed?size=300000", "GET"},
    {"/chunked?size=50000&chunk=1000", "GET"},
    {"/redirect?n=2", "GET"},
    {"/slow?size=3000&pieces=3&delay_ms=5", "GET"},
    {"/stall?size=10000&after=100", "GET"},
    {"/status?code=503&retry_after=1", "GET"},
    {"/reset", "GET"},
    {"/echo", "POST"},
};

// The counters are atomic because the threads add to them without a lock.
struct Tally {
  std::atomic<int> finished{0};
  std::atomic<int> closed{0};
  std::atomic<int> neitherOrBoth{0};
  std::atomic<int> afterClose{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> notSent{0};
};

void RunThread(HINTERNET inSession, const peers::HttpPeer& inPeer, std::mt19937& random, Tally& ioTally) {
  for (int start = 0; start < kRequestsPerThread; start += kInFlightPerThread) {
    std::vector<std::unique_ptr<Exchange>> batch;
    std::vector<Plan> plans;
    // 250 is not a multiple of 8: after 31 full batches the second condition cuts the last one to
    // 2 requests.
    for (int i = 0; i < kInFlightPerThread && start + i < kRequestsPerThread; ++i) {
      const Target& target = kTargets[random() % (sizeof kTargets / sizeof kTargets[0])];
      const Plan plan = static_cast<Plan>(random() % 4);
      ExchangeOptions options;
      options.verb = target.verb;
      if (options.verb == "POST") options.body = std::string(random() % 5000, 'p');
      options.receiveTimeoutMs = 300;  // a stalled body ends with a time-out
      // Between 1 and 100000, never a read of zero bytes.
      options.readChunk = 1 + random() % 100000;
      options.keepBody = false;
      auto exchange = std::make_unique<Exchange>(inSession, inPeer.Url(target.path), std::move(options));
      // The hook is set before Send, so that it sees the first notification too.
      if (plan == Plan::kCloseInsideANotification) {
        // Closes at the n-th notification unless it is one that ends the request.
        Exchange* self = exchange.get();
        // Shared with the hook, which outlives this loop iteration. A count of 3 closes at the
        // third notification that does not end the request; a request with fewer runs to its end,
        // hence WaitDoneOrClosed below.
        auto countdown = std::make_shared<int>(1 + random() % 6);
        self->SetHook([self, countdown](DWORD inStatus) {
          if (inStatus == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ||
              inStatus == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR || --*countdown > 0) {
            return true;
          }
          self->Close();
          // False keeps the exchange from carrying on with a request that has just been closed.
          return false;
        });
      }
      if (!exchange->Send()) ++ioTally.notSent;
      batch.push_back(std::move(exchange));
      plans.push_back(plan);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Exchange& exchange = *batch[i];
      switch (plans[i]) {
        case Plan::kRunToTheEnd:
          EXPECT_TRUE(exchange.WaitDone());
          break;
        case Plan::kCloseInsideANotification:
          EXPECT_TRUE(exchange.WaitDoneOrClosed());
          break;
        case Plan::kCloseRightAfterSending:
          break;
        case Plan::kCloseOnceSomethingArrived:
          // Sets only the moment of the close; the result is unchecked, as a request may fail
          // before it gets this far.
          exchange.WaitFor(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
          break;
      }
      // Requests closed by their hook are closed a second time here, so Close has to bear being
      // repeated.
      exchange.Close();
    }
    for (const auto& exchange : batch) {
      const bool finished = exchange->Done();
      const bool closed = exchange->ClosedWithoutEnd();
      // Equal flags mean that the request ended both ways or neither. It is still added to one of
      // the two totals, so their sum alone would not show it.
      if (finished == closed) ++ioTally.neitherOrBoth;
      (finished ? ioTally.finished : ioTally.closed)++;
      ioTally.afterClose += exchange->NotificationsAfterClose();
      ioTally.overlaps += exchange->Overlaps();
    }
  }
}

TEST(StressTest, RequestsFromManyThreadsWithRandomClosesEachEndOnce) {
  peers::HttpPeer peer;
  HINTERNET session = OpenSession();
  ASSERT_NE(session, nullptr);
  Tally tally;
  keln::test::StressThreads threads(
      kThreads, 1000u, [&](std::mt19937& random, int) { RunThread(session, peer, random, tally); });
  threads.Join();
  // The session may go only once the threads using it are done.
  WinHttpCloseHandle(session);

  EXPECT_EQ(tally.notSent.load(), 0);
  EXPECT_EQ(tally.finished + tally.closed, kThreads * kRequestsPerThread);
  EXPECT_EQ(tally.neitherOrBoth.load(), 0);
  EXPECT_EQ(tally.afterClose.load(), 0);
  EXPECT_EQ(tally.overlaps.load(), 0);
  // Both outcomes must have occurred, or the checks above would say nothing about one of them.
  EXPECT_GT(tally.finished.load(), 0);
  EXPECT_GT(tally.closed.load(), 0);
  EXPECT_TRUE(winhttp_layer::WaitForNoLiveRequests(std::chrono::seconds(60)));
  // Checked after the wait, since a live request may still hold buffered data.
  EXPECT_EQ(winhttp_layer::BufferedBodyBytes(), 0u);
}

}  // namespace
}  // namespace winhttp_test
