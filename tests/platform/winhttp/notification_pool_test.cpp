#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "NotificationPool.h"

namespace {

struct Delivery {
  std::promise<std::thread::id> ranOn;
};

void CALLBACK RecordThread(HINTERNET, DWORD_PTR inContext, DWORD, LPVOID, DWORD) {
  reinterpret_cast<Delivery*>(inContext)->ranOn.set_value(std::this_thread::get_id());
}

// The I/O thread posts its notifications in bursts. Were a burst's callbacks run there,
// one that takes long would hold up every other transfer of that thread, so they always
// go to the pool, whether or not a pool thread is awake to take them.
TEST(NotificationPoolTest, ABurstsCallbacksNeverRunOnTheThreadThatPostedThem) {
  winhttp::NotificationPool pool(2);
  std::atomic<int> ranWherePosted{0};
  std::atomic<int> undelivered{0};
  std::thread poster([&] {
    winhttp::NotificationPool::DeferWakesOnThisThread();
    for (int round = 0; round < 200; ++round) {
      Delivery delivery;
      auto strand =
          std::make_shared<winhttp::Strand>(pool, &RecordThread, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS);
      strand->SetTarget(nullptr, reinterpret_cast<DWORD_PTR>(&delivery));
      winhttp::Notification notification;
      notification.status = WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE;
      strand->Post(std::move(notification));
      pool.EndBurst();
      std::future<std::thread::id> ran = delivery.ranOn.get_future();
      if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ++undelivered;
        strand->Close();
        break;
      }
      if (ran.get() == std::this_thread::get_id()) ++ranWherePosted;
    }
  });
  poster.join();
  EXPECT_EQ(undelivered.load(), 0);
  EXPECT_EQ(ranWherePosted.load(), 0);
}

}  // namespace
