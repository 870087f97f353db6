// keln-test-label: thread
// The retrying and throttling processors over the real transport and the scripted peer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "HttpPeer.h"
#include "keln/Client.h"
#include "keln/RecoverableErrorProcessor.h"
#include "keln/ThrottlingProcessors.h"
#include "keln/Vocabulary.h"
#include "support/Printers.h"
#include "support/ResponseWaiter.h"

namespace keln::http {
namespace {

using test::ResponseWaiter;

// Sends HTTP requests through the retrying processor and the global processor to a peer whose
// behaviour is scripted by the query string of each URL. Two tests send single requests and block
// on a ResponseWaiter, then read the X-ATTEMPT header to learn how many tries the peer saw. The
// third puts a read throttle in the chain and lets eight threads send and cancel at random,
// counting callbacks per request. There the order matters: join the senders, wait for the answers,
// shut the chain down, then check the counts.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// A fresh key per request keeps the scripted failures of one request apart from those of another
// on the same peer.
std::string Key() { return morva::ToNarrowString(Guid::CreateUnique().AsUTF8String()); }

class RetryOverTransport : public ::testing::Test {
 protected:
  // Declared before the processor, so the peer is destroyed after the fixture has let go of its
  // chain.
  peers::HttpPeer mPeer;
  boost::shared_ptr<RecoverableErrorProcessor> mRetrying = RecoverableErrorProcessor::Create(
      RecoverableErrorProcessor::HealthCallback(), GetGlobalRequestProcessor());
};

TEST_F(RetryOverTransport, UnavailableWithRetryAfterIsRetriedOnceThenSucceeds) {
  for (const char* code : {"503", "429"}) {
    SCOPED_TRACE(code);
    ResponseWaiter waiter;
    // With failures=1 the first attempt gets the code and the second gets 200. One callback with
    // X-ATTEMPT 2 therefore shows that the failed attempt was kept from the caller.
    const std::string url = mPeer.Url("/flaky?key=" + Key() + "&failures=1&code=" + code + "&retry_after=1");
    ASSERT_TRUE(
        mRetrying->GET(Guid::CreateUnique(), waiter.Callback(), S(url), HeaderMap(), Configuration()));
    const auto response = waiter.Wait();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Status, 200);
    EXPECT_EQ(response->GetHeaderValue(S("X-ATTEMPT")), S("2"));
    EXPECT_EQ(waiter.Calls(), 1);
  }
}

TEST_F(RetryOverTransport, AFailureThatIsNotRetriedArrivesAtOnce) {
  ResponseWaiter waiter;
  // A second attempt would have succeeded, so a 404 with X-ATTEMPT 1 proves that none was made.
  const std::string url = mPeer.Url("/flaky?key=" + Key() + "&failures=1&code=404");
  ASSERT_TRUE(mRetrying->GET(Guid::CreateUnique(), waiter.Callback(), S(url), HeaderMap(), Configuration()));
  const auto response = waiter.Wait();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Status, 404);
  EXPECT_EQ(response->GetHeaderValue(S("X-ATTEMPT")), S("1"));
}

// Retrying over a read throttle over the global processor, from many threads with random
// cancellations: every accepted request is answered exactly once.
TEST_F(RetryOverTransport, AStackedChainAnswersEveryAcceptedRequestOnce) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 2000;
  auto chain =
      RecoverableErrorProcessor::Create(RecoverableErrorProcessor::HealthCallback(),
                                        ThrottlingReadProcessor::Create(8, GetGlobalRequestProcessor()));
  // Both members are atomic because callbacks arrive on other threads, possibly before GET has
  // returned its result.
  struct Outcome {
    std::atomic<int> callbacks{0};
    std::atomic<bool> accepted{false};
  };
  // Sized once and never grown: atomics can be neither copied nor moved, and the callbacks keep
  // references to the elements.
  std::vector<Outcome> outcomes(kRequests);
  std::vector<Guid> ids(kRequests);
  // The ids are complete before the threads start, so a worker can read another worker's id
  // without a lock.
  for (auto& id : ids) id = Guid::CreateUnique();
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable anyAnswered;
  int answered = 0;

  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int index = next++; index < kRequests; index = next++) {
      // Most succeed at once; some fail once and are retried after a second.
      const bool flaky = random() % 20 == 0;
      const std::string path = flaky ? "/flaky?key=" + Key() + "&failures=1&code=503&retry_after=1"
                                     : "/slow?size=" + std::to_string(random() % 2000) +
                                           "&delay_ms=" + std::to_string(random() % 5) + "&pieces=2";
      Outcome& outcome = outcomes[static_cast<std::size_t>(index)];
      outcome.accepted = chain->GET(
          ids[static_cast<std::size_t>(index)],
          [&](const Guid&, const boost::shared_ptr<Response>&) {
            // Counted before answered is raised under the mutex, so a waiter that sees the total
            // also sees this increment.
            ++outcome.callbacks;
            std::lock_guard<std::mutex> hold(mutex);
            ++answered;
            anyAnswered.notify_all();
          },
          S(mPeer.Url(path)), HeaderMap(), Configuration());
      if (random() % 4 == 0) {
        // Picks this request or one up to 15 places earlier, which may be finished or not yet
        // sent. Near the start the result can be negative, for example 3 - 10 = -7, and then the
        // request cancels itself.
        const int target = index - static_cast<int>(random() % 16);
        chain->TryToCancelRequest(ids[static_cast<std::size_t>(target < 0 ? index : target)]);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 77u + static_cast<unsigned>(t));
  for (auto& thread : threads) thread.join();

  int accepted = 0;
  for (const auto& outcome : outcomes) accepted += outcome.accepted ? 1 : 0;
  // Everything accepted is answered in the end (the slowest wait out one retry).
  {
    std::unique_lock<std::mutex> hold(mutex);
    // The limit turns a lost answer into a failure instead of a hang. A doubled answer could
    // satisfy this total early, which is why the counts are also compared per request below.
    EXPECT_TRUE(anyAnswered.wait_for(hold, std::chrono::seconds(120), [&] { return answered >= accepted; }));
  }
  chain->Shutdown();
  for (int i = 0; i < kRequests; ++i) {
    const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(outcome.callbacks.load(), outcome.accepted ? 1 : 0) << "request " << i;
  }
  // Without this the loop above would also pass if requests were refused and never called back.
  EXPECT_EQ(accepted, kRequests);
}

}  // namespace
}  // namespace keln::http
