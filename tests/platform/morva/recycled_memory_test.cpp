#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "morva/allocator/RecycledMemory.h"

namespace {

using morva::allocator::RecycledMemory;

TEST(RecycledMemoryTest, CreateGivesWritableBytesOrAnEmptyBlock) {
  auto block = RecycledMemory::Create(1000);
  ASSERT_NE(block->data, nullptr);
  EXPECT_EQ(block->size, 1000u);
  EXPECT_EQ(block->Size(), 1000u);
  std::memset(block->data, 7, block->size);

  auto empty = RecycledMemory::Create(0);
  EXPECT_EQ(empty->data, nullptr);
  EXPECT_EQ(empty->Size(), 0u);
}

TEST(RecycledMemoryTest, AllocateReplacesTheContentsAndLetsTheOwnerGo) {
  auto block = RecycledMemory::Create(10);
  auto holder = std::make_shared<int>(5);
  std::weak_ptr<int> watch = holder;
  block->owner = std::move(holder);
  ASSERT_TRUE(block->Allocate(64));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(block->Size(), 64u);
  std::memset(block->data, 1, 64);
  ASSERT_TRUE(block->Allocate(0));
  EXPECT_EQ(block->data, nullptr);
  EXPECT_EQ(block->Size(), 0u);
}

// Adopted bytes stay alive as long as the block, through its owner, and are never
// freed by the block (AddressSanitizer would report a bad free).
TEST(RecycledMemoryTest, AdoptedBytesLiveThroughTheOwnerAndAreNeverFreedByTheBlock) {
  std::weak_ptr<std::vector<unsigned char>> watch;
  std::shared_ptr<const RecycledMemory> payload;
  {
    auto bytes = std::make_shared<std::vector<unsigned char>>(300, 0x42);
    watch = bytes;
    auto block = RecycledMemory::Create(0);
    block->Free();
    block->data = bytes->data();
    block->size = bytes->size();
    block->owner = bytes;
    payload = block;
  }
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(payload->Size(), 300u);
  EXPECT_EQ(payload->data[299], 0x42);
  payload.reset();
  EXPECT_TRUE(watch.expired());
}

// A block that points at foreign bytes without Free first still gives back its own
// allocation (no leak under LeakSanitizer) and leaves the foreign bytes alone.
TEST(RecycledMemoryTest, PointingAtForeignBytesWithoutFreeStillRecyclesTheOwnAllocation) {
  std::vector<unsigned char> foreign(16, 9);
  {
    auto block = RecycledMemory::Create(128);
    block->data = foreign.data();
    block->size = foreign.size();
  }
  auto block = RecycledMemory::Create(128);
  block->data = foreign.data();
  block->Free();
  block->Free();
  EXPECT_EQ(block->data, nullptr);
  EXPECT_EQ(foreign[15], 9);
}

}  // namespace
