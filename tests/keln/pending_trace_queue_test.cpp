// keln-test-label: thread
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "debug/PendingTraceQueue.h"

namespace keln::debug {
namespace {

morva::UTF8String Line(const std::string& text) { return morva::ToUTF8String(text); }

std::vector<std::string> DrainWithSwap(PendingTraceQueue& queue) {
  std::vector<std::string> lines;
  morva::UTF8String line;
  while (queue.Pop(line, true)) lines.push_back(morva::ToNarrowString(line));
  return lines;
}

TEST(PendingTraceQueue, LinesBeyondOneChunkLeaveInOrderAndChunksAreReused) {
  PendingTraceQueue queue;
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // More than two chunks on the first round; the chain is walked again on the next.
    const std::size_t count = 2 * PendingTraceQueue::kChunkSlots + 17 - round * 100;
    std::vector<std::string> pushed;
    for (std::size_t i = 0; i < count; ++i) {
      pushed.push_back(std::to_string(round) + ":" + std::to_string(i));
      queue.Push(Line(pushed.back()));
    }
    EXPECT_EQ(DrainWithSwap(queue), pushed);
    morva::UTF8String line;
    EXPECT_FALSE(queue.Pop(line, true));
  }
}

TEST(PendingTraceQueue, LinesPushedWhileTheReadBufferDrainsWaitForTheNextSwap) {
  PendingTraceQueue queue;
  morva::UTF8String line;
  EXPECT_FALSE(queue.Pop(line, false));  // nothing in the read buffer, and no swap
  queue.Push(Line("a"));
  queue.Push(Line("b"));
  EXPECT_FALSE(queue.Pop(line, false));  // still in the write buffer
  ASSERT_TRUE(queue.Pop(line, true));
  EXPECT_EQ(morva::ToNarrowString(line), "a");
  queue.Push(Line("c"));
  EXPECT_EQ(queue.ReadCount(), 1u);
  ASSERT_TRUE(queue.Pop(line, true));  // the read buffer is not empty: no swap
  EXPECT_EQ(morva::ToNarrowString(line), "b");
  EXPECT_EQ(queue.ReadCount(), 0u);
  EXPECT_FALSE(queue.Pop(line, false));
  ASSERT_TRUE(queue.Pop(line, true));
  EXPECT_EQ(morva::ToNarrowString(line), "c");
}

// Pushes race with the swaps and with pushes that grow the same chain: no line is lost
// or doubled and each producer's lines keep their order.
TEST(PendingTraceQueue, ConcurrentProducersAndOneConsumer) {
  constexpr int kProducers = 8;
  constexpr int kLinesEach = 20000;
  PendingTraceQueue queue(kProducers * kLinesEach);  // room for every line: the consumer may fall behind
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLinesEach; ++i) queue.Push(Line(std::to_string(p) + " " + std::to_string(i)));
      running.fetch_sub(1);
    });
  }
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  morva::UTF8String line;
  bool ordered = true;
  for (;;) {
    const bool producing = running.load() != 0;
    if (!queue.Pop(line, true)) {
      if (!producing) break;
      std::this_thread::yield();
      continue;
    }
    int p = -1;
    int i = -1;
    std::sscanf(morva::ToNarrowString(line).c_str(), "%d %d", &p, &i);
    ASSERT_TRUE(p >= 0 && p < kProducers);
    ordered = ordered && i == next[static_cast<std::size_t>(p)];
    ++next[static_cast<std::size_t>(p)];
    ++taken;
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(taken, kProducers * kLinesEach);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], kLinesEach);
}

// The limit counts the lines of both buffers; a push past it queues nothing, and the
// room a taken line leaves can be used again.
TEST(PendingTraceQueue, APushPastTheLimitQueuesNothing) {
  EXPECT_EQ(PendingTraceQueue().Limit(), 10000u);
  PendingTraceQueue queue(3);
  EXPECT_TRUE(queue.Push(Line("a")));
  EXPECT_TRUE(queue.Push(Line("b")));
  morva::UTF8String line;
  ASSERT_TRUE(queue.Pop(line, true));  // "b" is now in the read buffer, the write buffer is empty
  EXPECT_TRUE(queue.Push(Line("c")));
  EXPECT_TRUE(queue.Push(Line("d")));
  EXPECT_FALSE(queue.Push(Line("e")));  // b, c and d fill it
  ASSERT_TRUE(queue.Pop(line, true));
  EXPECT_EQ(morva::ToNarrowString(line), "b");
  EXPECT_TRUE(queue.Push(Line("f")));
  EXPECT_FALSE(queue.Push(Line("g")));
  EXPECT_EQ(DrainWithSwap(queue), (std::vector<std::string>{"c", "d", "f"}));
}

}  // namespace
}  // namespace keln::debug
