#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "morva/threads/AsyncExecutor.h"
#include "threads/TaskQueue.h"

namespace morva::threads::detail {

// Receives each delayed task when it falls due.
class DueTaskSink {
 public:
  virtual void OnTaskDue(InlineTask task) = 0;

 protected:
  ~DueTaskSink() = default;
};

// The delayed tasks of one executor, each waiting on a timer of its own. When a timer
// expires, or at once after Flush, the task goes to the sink on a thread of the timer
// context. TakeDue lets a thread that keeps the context's threads busy take the tasks
// whose time has come itself. Each task is handed over exactly once.
class DelayedTasks {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayedTasks(DueTaskSink& sink) noexcept : mSink(sink) {}
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // Starts the wait of an accepted task. keepAlive holds the sink's owner until the
  // timer has completed. After Flush the task falls due at once.
  void Add(boost::asio::io_context& context, std::uint32_t delayMs, InlineTask task,
           boost::shared_ptr<void> keepAlive);
  // Every task added so far falls due now, and every later one as soon as it is added.
  void Flush();

  // Moves each task whose time has passed to the back of `into`, in the order added.
  void TakeDue(Clock::time_point now, TaskQueue& into);
  // When the next task falls due, if one is waiting.
  std::optional<Clock::time_point> NextDue();

 private:
  struct Entry : boost::intrusive::list_base_hook<> {
    Entry(boost::asio::io_context& context, InlineTask&& inTask, boost::shared_ptr<void>&& inKeepAlive)
        : timer(context), task(std::move(inTask)), keepAlive(std::move(inKeepAlive)) {}
    boost::asio::steady_timer timer;
    InlineTask task;
    Clock::time_point due;
    boost::shared_ptr<void> keepAlive;
  };

  void OnTimer(Entry* entry) noexcept;

  DueTaskSink& mSink;
  std::mutex mMutex;
  boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> mWaiting;  // mMutex
  bool mFlushed = false;                                                                // guarded by mMutex
};

}  // namespace morva::threads::detail
