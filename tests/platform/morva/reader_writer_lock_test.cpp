// keln-test-label: thread
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "utility/ReaderWriterLock.h"

namespace {

using morva::utility::detail::ReaderWriterLock;

template <class Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Readers share, writers exclude everyone; enough threads that some spin and some
// sleep. The plain counter is written only by writers, so a reader overlapping a
// writer shows as a torn pair (and as a race under the thread sanitizer).
TEST(ReaderWriterLockTest, WritersExcludeEveryoneAndReadersShare) {
  ReaderWriterLock lock;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> maxReadersInside{0};
  std::atomic<int> faults{0};
  long first = 0;
  long second = 0;
  constexpr unsigned kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if ((round + static_cast<int>(t)) % 8 == 0) {
          std::unique_lock<ReaderWriterLock> hold(lock);
          if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) ++faults;
          ++first;
          ++second;
          writersInside.fetch_sub(1);
        } else {
          std::shared_lock<ReaderWriterLock> hold(lock);
          const int inside = readersInside.fetch_add(1) + 1;
          int seen = maxReadersInside.load();
          while (inside > seen && !maxReadersInside.compare_exchange_weak(seen, inside)) {
          }
          if (writersInside.load() != 0 || first != second) ++faults;
          readersInside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(first, static_cast<long>(kThreads) * kRounds / 8);
  EXPECT_EQ(second, first);
  EXPECT_GE(maxReadersInside.load(), 1);
  // Free again for both kinds.
  EXPECT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
}

// A writer that waits for a reader keeps new readers out, gets in once the reader
// leaves, and lets the readers that queued behind it in when it leaves.
TEST(ReaderWriterLockTest, AWaitingWriterGoesBeforeNewReaders) {
  ReaderWriterLock lock;
  lock.lock_shared();

  std::atomic<bool> writerIn{false};
  std::atomic<bool> writerMayLeave{false};
  std::thread writer([&] {
    lock.lock();
    writerIn = true;
    WaitUntil([&] { return writerMayLeave.load(); });
    lock.unlock();
  });
  // Readers are admitted until the writer has announced itself.
  ASSERT_TRUE(WaitUntil([&] {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(writerIn.load());

  std::atomic<int> laterReaders{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<ReaderWriterLock> hold(lock);
      ++laterReaders;
    });
  }
  lock.unlock_shared();
  ASSERT_TRUE(WaitUntil([&] { return writerIn.load(); }));
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());

  writerMayLeave = true;
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(laterReaders.load(), 3);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Writers queued behind a writer all get in, one at a time, and readers that waited
// behind them get in afterwards.
TEST(ReaderWriterLockTest, QueuedWritersAndReadersAllGetIn) {
  ReaderWriterLock lock;
  lock.lock();
  std::atomic<int> writersDone{0};
  std::atomic<int> readersDone{0};
  std::atomic<int> writersInside{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<ReaderWriterLock> hold(lock);
      if (writersInside.fetch_add(1) != 0) ++faults;
      writersInside.fetch_sub(1);
      ++writersDone;
    });
    threads.emplace_back([&] {
      std::shared_lock<ReaderWriterLock> hold(lock);
      if (writersInside.load() != 0) ++faults;
      ++readersDone;
    });
  }
  // Held exclusively: nobody can have got in.
  EXPECT_EQ(writersDone.load() + readersDone.load(), 0);
  lock.unlock();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(writersDone.load(), 4);
  EXPECT_EQ(readersDone.load(), 4);
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
