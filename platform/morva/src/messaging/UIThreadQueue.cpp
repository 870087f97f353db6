/*
 * Queues message deliveries posted from other threads and runs them on whichever thread calls
 * RunUIThreadLoop or PumpUIThreadMessages. Tasks leave the queue under its mutex but run outside
 * it, so a delivery may post again or request a stop. An exception from a task is reported on
 * standard error and does not end the loop or the pump.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "Stations.h"
#include "morva/messaging/Messaging.h"

namespace morva::messaging {
namespace {

using Task = boost::function<void()>;

class UIThreadQueue {
 public:
  static UIThreadQueue& Instance() {
    // Never destroyed: other libraries may post while the process exits.
    static UIThreadQueue* queue = new UIThreadQueue;
    return *queue;
  }

  void Push(Task task) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mTasks.push_back(std::move(task));
    }
    // Wakes all waiters, since the loop and a pump wait for different conditions and a single
    // wake-up could reach one that goes back to sleep.
    mChanged.notify_all();
  }

  void RequestStop() {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mStopRequested = true;
    }
    mChanged.notify_all();
  }

  // The next task, or none once a stop was requested (the request is then used up).
  bool WaitForTaskOrStop(Task& task) {
    std::unique_lock<std::mutex> hold(mMutex);
    mChanged.wait(hold, [this] { return mStopRequested || !mTasks.empty(); });
    // A stop goes ahead of queued tasks, which stay for a later loop or pump. A stop requested
    // before the loop starts ends it at once.
    if (mStopRequested) {
      mStopRequested = false;
      return false;
    }
    task = std::move(mTasks.front());
    mTasks.pop_front();
    return true;
  }

  std::deque<Task> TakeAll(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(mMutex);
    if (mTasks.empty() && timeoutMs != 0) {
      // A stop request does not end this wait; only a task or the timeout does.
      mChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !mTasks.empty(); });
    }
    std::deque<Task> taken;
    taken.swap(mTasks);
    return taken;
  }

 private:
  UIThreadQueue() = default;

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Task> mTasks;  // guarded by mMutex
  bool mStopRequested = false;
};

void RunTask(const Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "morva: a UI-thread message delivery failed: %s\n", failure.what());
  } catch (...) {
    std::fprintf(stderr, "morva: a UI-thread message delivery failed\n");
  }
}

Task FirstSubscriberDelivery(const utility::ImmutableString& station, const Message& message) {
  // The task may run after the caller's message is gone, so it owns a clone, shared by copies of
  // the task.
  std::shared_ptr<const Message> copy(message.Clone());
  return [station, copy] { detail::DeliverToFirstSubscriber(station, *copy); };
}

}  // namespace

bool PostMessageToUIThread(const utility::ImmutableString& station, const Message& message, bool broadcast) {
  // Checked only at posting. If the station is disposed of before the task runs,
  // DeliverToFirstSubscriber finds nothing and returns.
  if (!detail::StationExists(station)) return false;
  UIThreadQueue::Instance().Push(broadcast ? message.MakeBroadcast(station)
                                           : FirstSubscriberDelivery(station, message));
  return true;
}

void RunUIThreadLoop() {
  UIThreadQueue& queue = UIThreadQueue::Instance();
  Task task;
  while (queue.WaitForTaskOrStop(task)) {
    RunTask(task);
    // Releases what the task captured now, rather than holding it while the loop waits for the
    // next one.
    task.clear();
  }
}

void StopUIThreadLoop() { UIThreadQueue::Instance().RequestStop(); }

std::size_t PumpUIThreadMessages(std::uint32_t timeoutMs) {
  std::deque<Task> tasks = UIThreadQueue::Instance().TakeAll(timeoutMs);
  // Tasks posted while these run go into the emptied queue and wait for the next call.
  for (const Task& task : tasks) RunTask(task);
  return tasks.size();
}

}  // namespace morva::messaging
