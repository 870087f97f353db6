// The I/O thread's deadlines, kept lazily: an entry may be earlier than its transfer's
// real deadline (activity since moved it on); when it comes due the transfer is asked
// again and, if still running, scheduled anew. Whoever makes a deadline earlier
// schedules an entry for it.
#pragma once

#include <chrono>
#include <optional>
#include <queue>
#include <vector>

namespace winhttp {

class Request;

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // The time as of the latest Tick: transfers stamp their activity with it instead of
  // reading the clock on every callback. The I/O thread ticks after every wait.
  Clock::time_point Now() const { return mNow; }
  Clock::time_point Tick() { return mNow = Clock::now(); }

  void Schedule(Clock::time_point inWhen, const Request* inKey) { mEntries.push(Entry{inWhen, inKey}); }

  // The key of an entry due at inNow, taken out; false when none is due.
  bool PopDue(Clock::time_point inNow, const Request** outKey) {
    if (mEntries.empty() || mEntries.top().when > inNow) return false;
    *outKey = mEntries.top().key;
    mEntries.pop();
    return true;
  }

  std::optional<Clock::time_point> Next() const {
    if (mEntries.empty()) return std::nullopt;
    return mEntries.top().when;
  }

 private:
  struct Entry {
    Clock::time_point when;
    const Request* key;
    bool operator>(const Entry& inOther) const { return when > inOther.when; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> mEntries;
  Clock::time_point mNow = Clock::now();
};

}  // namespace winhttp
