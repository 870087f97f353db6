// keln-test-label: thread
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "SharedSpinLock.h"

namespace keln {
namespace {

// Mutex and condition variable that count what the lock does with them.
struct Observed {
  // Static because the lock builds its mutexes itself and a test has no handle on them. The count
  // therefore covers the writer mutex and the wait mutex together.
  static std::atomic<int> lockAttempts;
  static std::atomic<int> notifications;
  static std::mutex threadsMutex;
  static std::set<std::thread::id> lockingThreads;
  // The counters outlive a single lock, so the fixture calls this before each test; otherwise
  // attempts from an earlier test would be counted again.
  static void Reset() {
    lockAttempts = 0;
    notifications = 0;
    std::lock_guard<std::mutex> hold(threadsMutex);
    lockingThreads.clear();
  }
  static bool HasLocked(std::thread::id thread) {
    std::lock_guard<std::mutex> hold(threadsMutex);
    return lockingThreads.count(thread) != 0;
  }
};
std::atomic<int> Observed::lockAttempts{0};
std::atomic<int> Observed::notifications{0};
std::mutex Observed::threadsMutex;
std::set<std::thread::id> Observed::lockingThreads;

class CountingMutex {
 public:
  // Records the attempt before blocking on the real mutex. The tests rely on this order to see a
  // thread that has arrived but is still stuck; recorded afterwards, the late reader would not
  // show up until the writer let go.
  void lock() {
    ++Observed::lockAttempts;
    {
      std::lock_guard<std::mutex> hold(Observed::threadsMutex);
      Observed::lockingThreads.insert(std::this_thread::get_id());
    }
    mMutex.lock();
  }
  void unlock() { mMutex.unlock(); }

 private:
  std::mutex mMutex;
};

class CountingCondition {
 public:
  template <class Lock>
  void wait(Lock& lock) {
    mCondition.wait(lock);
  }
  void notify_one() {
    ++Observed::notifications;
    mCondition.notify_one();
  }

 private:
  // The _any variant is needed because the lock waits with a CountingMutex, which
  // std::condition_variable does not accept.
  std::condition_variable_any mCondition;
};

using ObservedLock = BasicSharedSpinLock<CountingMutex, CountingCondition>;

// Waits, with a bound, until the predicate holds.
template <class Predicate>
bool Eventually(Predicate predicate) {
  // The deadline turns a thread that never gets there into a failed assertion instead of an
  // endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class SharedSpinLockTest : public ::testing::Test {
 protected:
  void SetUp() override { Observed::Reset(); }
  ObservedLock mLock;
};

// With no exclusive holder about, 8 threads make 160000 acquisitions without one mutex attempt.
// The state word must end at 0, since a single lost or doubled release would leave it off.
TEST_F(SharedSpinLockTest, SharedHoldersNeverTouchAMutex) {
  std::vector<std::thread> threads;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        BasicSharedHold<ObservedLock> hold(mLock);
        const int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Observed::lockAttempts.load(), 0);
  EXPECT_EQ(mLock.StateWord(), 0u);
}

TEST_F(SharedSpinLockTest, NewReadersQueueBehindAnAnnouncedWriter) {
  std::atomic<int> sequence{0};
  std::atomic<int> writerReleasedAt{-1};
  std::atomic<int> lateReaderAt{-1};

  mLock.LockShared();  // the early reader
  std::thread writer([&] {
    mLock.LockExclusive();
    writerReleasedAt = ++sequence;
    mLock.UnlockExclusive();
  });
  // The late reader may start only after the writer's unit is in the state word; started sooner,
  // it could enter as another early reader and prove nothing.
  ASSERT_TRUE(Eventually([&] { return mLock.StateWord() >= ObservedLock::kExclusiveUnit; }));

  // Hands over the thread's id before it tries to lock, because the main thread needs the id while
  // that thread is blocked.
  std::promise<std::thread::id> lateThread;
  std::thread lateReader([&] {
    lateThread.set_value(std::this_thread::get_id());
    mLock.LockShared();
    lateReaderAt = ++sequence;
    mLock.UnlockShared();
  });
  const std::thread::id lateID = lateThread.get_future().get();
  // The late reader met the announcement and went to the writer mutex.
  ASSERT_TRUE(Eventually([&] { return Observed::HasLocked(lateID); }));
  EXPECT_EQ(lateReaderAt.load(), -1);

  mLock.UnlockShared();
  writer.join();
  lateReader.join();
  // The writer takes its number while still holding the lock, so a reader admitted by its release
  // draws a higher one: 1 for the writer, then 2 for the late reader.
  EXPECT_GT(lateReaderAt.load(), writerReleasedAt.load());
  EXPECT_EQ(mLock.StateWord(), 0u);
}

TEST_F(SharedSpinLockTest, OnlyTheLastReaderWakesTheWriter) {
  mLock.LockShared();
  mLock.LockShared();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    mLock.LockExclusive();
    writerIn = true;
    mLock.UnlockExclusive();
  });
  // The writer waits on the condition once it holds the writer mutex and the wait mutex.
  ASSERT_TRUE(Eventually([&] { return Observed::lockAttempts.load() >= 2; }));
  // One of two shared holds remains after this, so there must be no notification and the writer
  // must still be outside.
  mLock.UnlockShared();
  EXPECT_EQ(Observed::notifications.load(), 0);
  EXPECT_FALSE(writerIn.load());
  mLock.UnlockShared();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  // An upper bound, because attempts are counted before the mutex is taken: at 2 the writer may
  // still be on its way to the wait and need no wake-up.
  EXPECT_LE(Observed::notifications.load(), 1);
}

TEST_F(SharedSpinLockTest, ExclusiveHoldersRunOneAtATimeAndAlone) {
  // The value is a plain long, so only the lock protects it. Four writers adding 1 two thousand
  // times must give 8000; overlapping writers could lose updates.
  SharedSpinGuarded<long, ObservedLock> guarded{0, {}};
  std::atomic<int> readersInsideDuringWrite{0};
  std::atomic<bool> writing{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ExclusiveHold<long, ObservedLock> hold(guarded);
        writing = true;
        *hold += 1;
        writing = false;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        BasicSharedHold<ObservedLock> hold(guarded.Guard);
        // The flag is true only inside an exclusive hold, so a reader that sees it set was inside
        // together with a writer.
        if (writing.load()) ++readersInsideDuringWrite;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(guarded.Value, 8000);
  EXPECT_EQ(readersInsideDuringWrite.load(), 0);
  EXPECT_EQ(guarded.Guard.StateWord(), 0u);
}

// A mutex whose lock fails while told to: a shared holder that meets an announced
// exclusive holder and cannot pass the writer mutex has not completed its acquisition.
class FailingMutex {
 public:
  static std::atomic<bool> failing;
  void lock() {
    // Throws before the inner mutex is taken, so a failed lock leaves nothing to unlock.
    if (failing) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    mMutex.lock();
  }
  void unlock() { mMutex.unlock(); }

 private:
  std::mutex mMutex;
};
std::atomic<bool> FailingMutex::failing{false};

TEST(SharedHold, IncompleteAcquisitionReleasesNothing) {
  using Lock = BasicSharedSpinLock<FailingMutex, std::condition_variable_any>;
  Lock lock;
  lock.LockExclusive();
  // Switched on only after LockExclusive, which may need the mutex itself. The exclusive hold then
  // forces the shared attempt onto the failing mutex.
  FailingMutex::failing = true;
  EXPECT_THROW(BasicSharedHold<Lock> hold(lock), std::system_error);
  FailingMutex::failing = false;
  // A shared count taken before the failure, or one given back for it, would show here.
  EXPECT_EQ(lock.StateWord(), Lock::kExclusiveUnit);
  lock.UnlockExclusive();
  EXPECT_EQ(lock.StateWord(), 0u);
  {
    // After the failure the lock must still work normally: the count is 1 while held and 0 once
    // the hold ends.
    BasicSharedHold<Lock> hold(lock);
    EXPECT_EQ(lock.StateWord(), 1u);
  }
  EXPECT_EQ(lock.StateWord(), 0u);
}

}  // namespace
}  // namespace keln
