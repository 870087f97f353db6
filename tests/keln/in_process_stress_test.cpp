// keln-test-label: thread
// Many threads send while services answer at once, later or by raising, while patterns
// come and go and the server is stopped part way: every request that FulfillResource
// accepted is answered exactly once, and no other one is.
#include <gtest/gtest.h>
#include <morva/debug/Assert.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keln/Vocabulary.h"
#include "keln/server/InProcessServer.h"
#include "support/RegexUnderThreadSanitizer.h"
#include "support/ServiceDoubles.h"

namespace keln {
namespace {

using http::server::InProcessServer;
using http::server::MutableResponse;
using http::server::Request;
using http::server::ServiceCompletion;

constexpr int kThreads = 8;
constexpr int kRequests = 100000;
// 100000 * 2 / 3 gives 66666 in whole numbers, so about two thirds of the requests are sent before
// the server is stopped.
constexpr int kStopAt = kRequests * 2 / 3;

// Answers handed-over requests on threads of its own, in arrival order.
class LaterAnswers {
 public:
  // The threads start in the constructor's body, when all members are initialised, so Run finds
  // the mutex and the queue ready.
  explicit LaterAnswers(int threads) {
    for (int i = 0; i < threads; ++i) mThreads.emplace_back([this] { Run(); });
  }
  // The flag is set under the mutex, so a thread cannot miss it between testing its condition and
  // going to sleep. Joining returns only when the queue has been emptied.
  ~LaterAnswers() {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mClosing = true;
    }
    mWake.notify_all();
    for (auto& thread : mThreads) thread.join();
  }
  void Add(const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& completion) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mQueue.emplace_back(response, completion);
    }
    mWake.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mMutex);
    for (;;) {
      mWake.wait(hold, [this] { return mClosing || !mQueue.empty(); });
      // Closing alone does not end the loop. A thread leaves only when nothing is queued, so a
      // request handed over before closing is still answered.
      if (mQueue.empty()) return;
      auto item = std::move(mQueue.front());
      mQueue.pop_front();
      // Released while answering, because the completion runs the caller's callback; Add and the
      // other thread can go on meanwhile.
      hold.unlock();
      item.first->SetStatus(kHTTPStatus_Accepted);
      item.second(item.first);
      hold.lock();
    }
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::pair<boost::shared_ptr<MutableResponse>, ServiceCompletion>> mQueue;
  bool mClosing = false;
  std::vector<std::thread> mThreads;
};

// The tally of one request. The members are atomic because the callback may run on another thread
// than the one that sent the request.
struct Outcome {
  std::atomic<int> callbacks{0};
  std::atomic<bool> accepted{false};
  std::atomic<bool> wrongID{false};
};

TEST(InProcessStress, EveryAcceptedRequestIsAnsweredExactlyOnceAndNoOtherIs) {
  std::atomic<int> dialogs{0};
  morva::debug::SetAssertDialogHandler([&](bool&, const morva::debug::AssertReport&) {
    ++dialogs;
    return false;
  });
  // Declared before the server and so destroyed after it: a service that is still running while
  // the server goes away can hand its request over.
  LaterAnswers later(2);
  auto now = test::MakeService(test::AnswerWith(kHTTPStatus_OK, "now"));
  auto deferred = test::MakeService(
      [&later](const boost::shared_ptr<Request>&, const boost::shared_ptr<MutableResponse>& response,
               const ServiceCompletion& completion) { later.Add(response, completion); });
  auto raising = test::MakeService([](auto&, auto&, auto&) -> void { throw std::runtime_error("raised"); });

  InProcessServer server;
  boost::regex nowPattern("/now/[0-9]+");
  boost::regex laterPattern("/later/[0-9]+");
  boost::regex raisePattern("/raise/[0-9]+");
  ASSERT_TRUE(server.RegisterService(nowPattern, now));
  ASSERT_TRUE(server.RegisterService(laterPattern, deferred));
  ASSERT_TRUE(server.RegisterService(raisePattern, raising));

  // Made at full size at once and never resized. Atomics cannot be moved, and the callbacks keep
  // references to the elements.
  std::vector<Outcome> outcomes(kRequests);
  std::vector<Guid> ids(kRequests);
  for (auto& id : ids) id = Guid::CreateUnique();
  std::atomic<int> answered{0};
  std::mutex answeredMutex;
  std::condition_variable answeredMore;
  std::atomic<int> next{0};
  std::atomic<bool> sending{true};

  // Patterns come and go while requests are matched against them, also after Stop.
  std::thread churn([&] {
    // The third pattern equals nowPattern, so the churn also removes the service registered above
    // and may put the deferred one in its place.
    const boost::regex patterns[] = {boost::regex("/churn/[a-z]+"), boost::regex("/churn/.*"),
                                     boost::regex("/now/[0-9]+")};
    // A fixed seed repeats the choices from run to run, though not how the threads interleave.
    std::mt19937 random(7);
    while (sending) {
      const boost::regex& pattern = patterns[random() % 3];
      auto service = random() % 2 ? now : deferred;
      if (random() % 2) {
        server.RegisterService(pattern, service);
      } else {
        server.UnregisterService(pattern);
      }
      std::this_thread::yield();
    }
  });

  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    const char* const kinds[] = {"now", "later", "raise", "churn", "none", "after"};
    // The shared counter gives each index to one worker. So each slot has a single sender, and
    // exactly one worker reaches kStopAt.
    for (int index = next++; index < kRequests; index = next++) {
      // The other workers keep sending while this one stops the server, so requests meet Stop at
      // any stage.
      if (index == kStopAt) {
        server.Stop();
        // Found from now on, but the executor refuses its requests.
        boost::regex afterStop("/after/[0-9]+");
        server.RegisterService(afterStop, now);
      }
      const auto slot = static_cast<std::size_t>(index);
      // A URL of kind "none" matches no pattern and gets the 404 page, before and after Stop. The
      // same holds for "after" until its pattern is registered.
      const std::string url =
          std::string("http://host/") + kinds[random() % 6] + "/" + std::to_string(random() % 1000) + "?i=1";
      Outcome& outcome = outcomes[slot];
      const Guid& id = ids[slot];
      // The callback may run before this call returns or long after this iteration. It therefore
      // refers to the outcome in the vector, which outlives the loop, and holds its own copy of
      // the id.
      const bool accepted = server.FulfillResource(
          kMETHOD_GET, id,
          [&, id](const Guid& answeredID, const boost::shared_ptr<Response>&) {
            if (answeredID != id) outcome.wrongID = true;
            ++outcome.callbacks;
            ++answered;
            // Taken after the count has been raised. The waiting thread then either sees the new
            // count or is already asleep when notified, so the last wake-up cannot be lost.
            std::lock_guard<std::mutex> hold(answeredMutex);
            answeredMore.notify_all();
          },
          ImmutableString::Create(url), nullptr, FormParts(), HeaderMap(), Configuration());
      outcome.accepted = accepted;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < kThreads; ++i) workers.emplace_back(worker, 100u + static_cast<unsigned>(i));
  for (auto& thread : workers) thread.join();
  sending = false;
  churn.join();

  // Final at this point, since all senders have been joined. Answers to deferred requests may
  // still be missing.
  int accepted = 0;
  for (const auto& outcome : outcomes) accepted += outcome.accepted ? 1 : 0;
  {
    std::unique_lock<std::mutex> hold(answeredMutex);
    // Waits for at least the accepted number, so surplus answers do not make it time out; the
    // exact comparison follows further down.
    EXPECT_TRUE(
        answeredMore.wait_for(hold, std::chrono::seconds(120), [&] { return answered.load() >= accepted; }))
        << answered.load() << " answers for " << accepted << " accepted requests";
  }
  // Needed a second time before the tallies are read, so that no service is still at work when
  // they are judged.
  server.Stop();  // nothing the server holds is still running

  int doubled = 0;
  int unanswered = 0;
  int unexpected = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome.wrongID);
    if (outcome.accepted && outcome.callbacks == 0) ++unanswered;
    if (outcome.accepted && outcome.callbacks > 1) ++doubled;
    if (!outcome.accepted && outcome.callbacks != 0) ++unexpected;
  }
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(answered.load(), accepted);
  // The run reached both sides of Stop: refusals after it, and raising services before it.
  EXPECT_LT(accepted, kRequests);
  EXPECT_GT(dialogs.load(), 0);
  // Put back before dialogs goes out of scope, because the handler refers to it.
  morva::debug::SetAssertDialogHandler(morva::debug::AssertDialogHandler());
}

}  // namespace
}  // namespace keln
