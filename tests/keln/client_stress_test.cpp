// keln-test-label: thread
// Many threads send, cancel and shut down at once: every accepted request is answered
// exactly once, every refused one never.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "HttpPeer.h"
#include "keln/Client.h"
#include "support/StressDriver.h"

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
  test::Progress issued;

  auto worker = [&](std::mt19937& random, int) {
    for (int index = next++; index < kRequests; index = next++) {
      const std::string path = "/slow?size=" + std::to_string(random() % 4000) +
                               "&pieces=" + std::to_string(1 + random() % 3) +
                               "&delay_ms=" + std::to_string(random() % 15);
      Outcome& outcome = outcomes[static_cast<std::size_t>(index)];
      const bool accepted = GET(
          ids[static_cast<std::size_t>(index)],
          [&outcome](const Guid&, const boost::shared_ptr<Response>&) { ++outcome.callbacks; },
          ImmutableString::Create(peer.Url(path)), HeaderMap(), Configuration());
      outcome.accepted = accepted;
      issued.Advance();
      if (random() % 3 == 0) {
        // Cancel this one or an earlier one, now or after a little more work.
        const int target = index - static_cast<int>(random() % 8);
        TryToCancelRequest(ids[static_cast<std::size_t>(target < 0 ? index : target)]);
      }
    }
  };
  test::StressThreads threads(kThreads, 1000u, worker);
  // Shut down part-way; the requests after it are refused.
  EXPECT_TRUE(issued.WaitUntil(kRequests * 2 / 3));
  Shutdown();
  threads.Join();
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
