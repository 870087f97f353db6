// keln-test-label: thread
// Many threads send, cancel and shut down at once: every accepted request is answered
// exactly once, every refused one never.
#include "keln/Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "HttpPeer.h"

namespace keln {
namespace {

constexpr int kThreads = 8;
constexpr int kRequests = 5000;

struct Outcome {
  std::atomic<int> callbacks{0};
  std::atomic<bool> accepted{false};
};

TEST(ClientStress, EveryAcceptedRequestIsAnsweredExactlyOnce) {
  peers::HttpPeer peer;
  std::vector<Outcome> outcomes(kRequests);
  std::vector<Guid> ids(kRequests);
  for (auto& id : ids) id = Guid::CreateUnique();
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable progressed;
  int issued = 0;

  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int index = next++; index < kRequests; index = next++) {
      const std::string path = "/slow?size=" + std::to_string(random() % 4000) + "&pieces=" +
                               std::to_string(1 + random() % 3) + "&delay_ms=" + std::to_string(random() % 15);
      Outcome& outcome = outcomes[static_cast<std::size_t>(index)];
      const bool accepted = GET(
          ids[static_cast<std::size_t>(index)],
          [&outcome](const Guid&, const boost::shared_ptr<Response>&) { ++outcome.callbacks; },
          ImmutableString::Create(peer.Url(path)), HeaderMap(), Configuration());
      outcome.accepted = accepted;
      {
        std::lock_guard<std::mutex> hold(mutex);
        ++issued;
        progressed.notify_all();
      }
      if (random() % 3 == 0) {
        // Cancel this one or an earlier one, now or after a little more work.
        const int target = index - static_cast<int>(random() % 8);
        TryToCancelRequest(ids[static_cast<std::size_t>(target < 0 ? index : target)]);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1000u + static_cast<unsigned>(t));
  // Shut down part-way; the requests after it are refused.
  {
    std::unique_lock<std::mutex> hold(mutex);
    progressed.wait(hold, [&] { return issued >= kRequests * 2 / 3; });
  }
  Shutdown();
  for (auto& thread : threads) thread.join();
  Shutdown();  // returns once every delivery has run

  int accepted = 0;
  for (int i = 0; i < kRequests; ++i) {
    const Outcome& outcome = outcomes[static_cast<std::size_t>(i)];
    if (outcome.accepted) {
      ++accepted;
      EXPECT_EQ(outcome.callbacks.load(), 1) << "request " << i;
    } else {
      EXPECT_EQ(outcome.callbacks.load(), 0) << "request " << i;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRequests);
}

}  // namespace
}  // namespace keln
