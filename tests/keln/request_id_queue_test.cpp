/*
 * Drives a RequestIDQueue through pushes, removals, pops, copies and moves, and checks what Front,
 * Size and Empty answer in between. Each test takes its GUIDs from a fresh Ids and starts with an
 * empty queue, so the tests share no state. Size counts distinct GUIDs while the order can hold
 * one twice, which is why the two can disagree.
 */
#include <gtest/gtest.h>

#include "keln/RequestIDQueue.h"
#include "support/Printers.h"

namespace keln::http {
namespace {

struct Ids {
  Guid a = Guid::CreateUnique();
  Guid b = Guid::CreateUnique();
  Guid c = Guid::CreateUnique();
};

TEST(RequestIDQueue, FirstInFirstOutWithRemovalFromTheMiddle) {
  const Ids id;
  RequestIDQueue queue;
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_FALSE(queue.Remove(id.a));
  queue.PushBack(id.a);
  queue.PushBack(id.b);
  queue.PushBack(id.c);
  EXPECT_EQ(queue.Front(), id.a);
  EXPECT_TRUE(queue.Remove(id.b));
  EXPECT_FALSE(queue.Remove(id.b));
  EXPECT_EQ(queue.Size(), 2u);
  queue.PopFront();
  EXPECT_EQ(queue.Front(), id.c);
  queue.PopFront();
  EXPECT_TRUE(queue.Empty());
}

TEST(RequestIDQueue, AGuidPushedTwiceStandsTwiceInTheOrder) {
  const Ids id;
  RequestIDQueue queue;
  queue.PushBack(id.a);
  queue.PushBack(id.a);
  EXPECT_EQ(queue.Size(), 1u);
  queue.PopFront();
  EXPECT_TRUE(queue.Empty());  // although the second entry is still in the order
  queue.PushBack(id.b);
  // The leftover entry for a comes up ahead of b, although a was popped before. One more PopFront
  // drops it and leaves b alone with a size of 1.
  EXPECT_EQ(queue.Front(), id.a);
  queue.PopFront();
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Front(), id.b);

  RequestIDQueue twice;
  twice.PushBack(id.c);
  twice.PushBack(id.c);
  EXPECT_TRUE(twice.Remove(id.c));
  EXPECT_TRUE(twice.Empty());
}

TEST(RequestIDQueue, CopiesAreIndependentAndMovesLeaveAnEmptyQueue) {
  const Ids id;
  RequestIDQueue original;
  original.PushBack(id.a);
  RequestIDQueue copy = original;
  copy.PushBack(id.b);
  EXPECT_EQ(original.Size(), 1u);
  EXPECT_EQ(copy.Size(), 2u);

  RequestIDQueue moved = std::move(copy);
  EXPECT_EQ(moved.Size(), 2u);
  EXPECT_TRUE(copy.Empty());  // NOLINT(bugprone-use-after-move): the source stays usable
  copy.PushBack(id.c);
  EXPECT_EQ(copy.Front(), id.c);

  // Moving a queue onto itself must not empty it: both entries stay.
  moved = std::move(moved);
  EXPECT_EQ(moved.Size(), 2u);
  original = moved;
  EXPECT_EQ(original.Size(), 2u);
  EXPECT_EQ(original.Front(), id.a);
}

}  // namespace
}  // namespace keln::http
