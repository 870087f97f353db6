#include "threads/DelayedTasks.h"

#include <memory>

namespace morva::threads::detail {

DelayedTasks::~DelayedTasks() {
  // Every entry holds the owner alive until its timer completes, so none is left here.
  mWaiting.clear();
}

void DelayedTasks::Add(boost::asio::io_context& context, std::uint32_t delayMs, InlineTask task,
                       boost::shared_ptr<void> keepAlive) {
  auto entry = std::make_unique<Entry>(context, std::move(task), std::move(keepAlive));
  std::lock_guard<std::mutex> lock(mMutex);
  const auto delay = mFlushed ? Clock::duration::zero() : Clock::duration(std::chrono::milliseconds(delayMs));
  entry->due = Clock::now() + delay;
  entry->timer.expires_at(entry->due);
  // Started under the lock, so that Flush never meets a timer whose wait has not begun.
  Entry* raw = entry.get();
  raw->timer.async_wait([this, raw](const boost::system::error_code&) { OnTimer(raw); });
  mWaiting.push_back(*entry.release());
}

void DelayedTasks::Flush() {
  std::lock_guard<std::mutex> lock(mMutex);
  mFlushed = true;
  for (Entry& entry : mWaiting) entry.timer.cancel();
}

void DelayedTasks::TakeDue(Clock::time_point now, TaskQueue& into) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (auto it = mWaiting.begin(); it != mWaiting.end();) {
    Entry& entry = *it;
    if (entry.due > now) {
      ++it;
      continue;
    }
    it = mWaiting.erase(it);
    into.PushBack(std::move(entry.task));
    // The timer still completes; OnTimer then finds the entry taken and only frees it.
  }
}

std::optional<DelayedTasks::Clock::time_point> DelayedTasks::NextDue() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::optional<Clock::time_point> next;
  for (const Entry& entry : mWaiting) {
    if (!next || entry.due < *next) next = entry.due;
  }
  return next;
}

void DelayedTasks::OnTimer(Entry* raw) noexcept {
  std::unique_ptr<Entry> entry(raw);
  bool taken;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    taken = !entry->is_linked();
    if (!taken) mWaiting.erase(mWaiting.iterator_to(*entry));
  }
  if (!taken) mSink.OnTaskDue(std::move(entry->task));
  // The entry goes first, then what it kept alive (which may own this object).
  boost::shared_ptr<void> keepAlive = std::move(entry->keepAlive);
  entry.reset();
}

}  // namespace morva::threads::detail
