// keln-test-label: thread
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morva/allocator/MemoryRecycler.h"

namespace {

using morva::allocator::MemoryRecycler;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPassThrough = true;  // every block comes from the system allocator
#else
constexpr bool kPassThrough = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(MemoryRecyclerTest, BlocksHoldAtLeastWhatWasAskedAndTheirWholeActualSize) {
  for (std::size_t n : {0, 1, 15, 16, 17, 20, 21, 33, 100, 1000, 4097, 65535, 65536, 65537, 1 << 20}) {
    std::size_t actual = 0;
    void* block = MemoryRecycler::Allocate(n, actual);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(actual, n);
    EXPECT_LE(actual, n + n / 4 + 16) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
    std::memset(block, 0xA5, actual);
    MemoryRecycler::Recycle(block, n);
  }
  MemoryRecycler::Recycle(nullptr, 10);
}

TEST(MemoryRecyclerTest, ARecycledBlockIsHandedOutAgainForItsSizeClass) {
  if (kPassThrough) GTEST_SKIP() << "no recycling under AddressSanitizer";
  std::size_t actual = 0;
  void* first = MemoryRecycler::Allocate(100, actual);
  MemoryRecycler::Recycle(first, actual);  // the actual size is accepted as well as the asked one
  std::size_t again = 0;
  void* second = MemoryRecycler::Allocate(actual - 3, again);
  EXPECT_EQ(second, first);
  EXPECT_EQ(again, actual);
  MemoryRecycler::Recycle(second, actual - 3);
}

// Blocks made on one thread and given back on others travel through the shared depot;
// the contents of live blocks are never disturbed.
TEST(MemoryRecyclerTest, BlocksMovingBetweenThreadsKeepTheirContents) {
  constexpr int kThreads = 6;
  constexpr int kBlocks = 20000;
  std::vector<std::vector<std::pair<unsigned char*, std::size_t>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t n = 8 + static_cast<std::size_t>((i * 37 + t) % 700);
        std::size_t actual = 0;
        auto* block = static_cast<unsigned char*>(MemoryRecycler::Allocate(n, actual));
        std::memset(block, t * 31 + i % 200, n);
        made[t].emplace_back(block, n);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  int damaged = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t gives back what thread t + 1 made, and allocates more while doing so.
    threads.emplace_back([&, t] {
      auto& blocks = made[(t + 1) % kThreads];
      const int maker = (t + 1) % kThreads;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto [block, n] = blocks[i];
        const auto expected = static_cast<unsigned char>(maker * 31 + i % 200);
        if (block[0] != expected || block[n - 1] != expected) ++damaged;
        MemoryRecycler::Recycle(block, n);
        std::size_t actual = 0;
        void* scratch = MemoryRecycler::Allocate(n, actual);
        std::memset(scratch, 0, actual);
        MemoryRecycler::Recycle(scratch, actual);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged, 0);
}

// One thread allocates, another frees, round after round, so that the blocks travel
// between the threads through the depot: no block is ever handed out twice while held.
TEST(MemoryRecyclerTest, BlocksFreedOnAnotherThreadAreHandedOutOnceEach) {
  constexpr int kRounds = 20;
  constexpr std::size_t kBlocks = 3000;
  std::size_t duplicates = 0;
  std::vector<void*> held;
  for (int round = 0; round < kRounds; ++round) {
    std::thread maker([&] {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        std::size_t actual = 0;
        held.push_back(MemoryRecycler::Allocate(64, actual));
      }
    });
    maker.join();
    std::set<void*> distinct(held.begin(), held.end());
    duplicates += held.size() - distinct.size();
    // Half of them are freed here and half on a thread of their own.
    std::thread freer([&] {
      for (std::size_t i = 0; i < held.size(); i += 2) MemoryRecycler::Recycle(held[i], 64);
    });
    freer.join();
    for (std::size_t i = 1; i < held.size(); i += 2) MemoryRecycler::Recycle(held[i], 64);
    held.clear();
  }
  EXPECT_EQ(duplicates, 0u);
}

// What the caches and the depot keep is bounded: a burst of blocks given back returns
// nearly all of its memory to the system allocator.
TEST(MemoryRecyclerTest, ABurstOfFreedBlocksDoesNotStayCached) {
  if (kSanitized) GTEST_SKIP() << "heap figures are the sanitizer's own";
  const std::size_t before = mallinfo2().uordblks;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (int i = 0; i < 100000; ++i) {
        std::size_t actual = 0;
        blocks.push_back(MemoryRecycler::Allocate(48 + (i % 3) * 200, actual));
      }
      for (std::size_t i = 0; i < blocks.size(); ++i) MemoryRecycler::Recycle(blocks[i], 48 + (i % 3) * 200);
    });
  }
  for (auto& thread : threads) thread.join();
  // 400000 blocks, about 100 MB, were live; a few megabytes at most stay cached.
  EXPECT_LT(mallinfo2().uordblks, before + 4u * 1000 * 1000);
}

TEST(MemoryRecyclerTest, ContainersRunOnTheAllocator) {
  using Key = std::basic_string<char, std::char_traits<char>, morva::allocator::STLAllocator<char>>;
  std::map<Key, int, std::less<Key>, morva::allocator::STLAllocator<std::pair<const Key, int>>> map;
  for (int i = 0; i < 1000; ++i)
    map.emplace(Key(100, static_cast<char>('a' + i % 26)) + std::to_string(i).c_str(), i);
  EXPECT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.begin()->second, 0);
  map.clear();
}

struct Counted : morva::allocator::Allocated<Counted> {
  char payload[40];
};

TEST(MemoryRecyclerTest, AllocatedClassesUseTheSmallBlockAllocator) {
  if (kPassThrough) GTEST_SKIP() << "no recycling under AddressSanitizer";
  auto* first = new Counted;
  delete first;
  auto* second = new Counted;
  EXPECT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  delete second;
}

}  // namespace
