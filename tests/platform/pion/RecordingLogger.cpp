// The layer's tests stand in for keln's logging: every message is kept for inspection.
#include "RecordingLogger.h"

#include <pion/logger.hpp>

namespace pion_test {

LogBook& LogBook::Instance() {
  static LogBook* book = new LogBook;  // outlives servers torn down at exit
  return *book;
}

void LogBook::Add(int level, const std::string& name, const std::string& message) {
  {
    // The lock ends with this block, before the notification, so a woken waiter does not run
    // straight into a held mutex.
    std::lock_guard<std::mutex> hold(mMutex);
    mLines.push_back({level, name, message});
  }
  mChanged.notify_all();
}

std::vector<LogLine> LogBook::Lines() const {
  // The copy is made under the lock, so the caller can walk it while other threads go on adding.
  std::lock_guard<std::mutex> hold(mMutex);
  return mLines;
}

std::size_t LogBook::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> hold(mMutex);
  std::size_t n = 0;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  for (const LogLine& line : mLines) n += line.message.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool LogBook::WaitFor(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(mMutex);
  // Lines already in the book count, since the condition is tested before waiting. Calling Count
  // here would lock the held mutex again.
  return mChanged.wait_for(hold, limit, [&] {
    std::size_t n = 0;
    for (const LogLine& line : mLines) n += line.message.rfind(prefix, 0) == 0 ? 1 : 0;
    return n >= count;
  });
}

void LogBook::Clear() {
  std::lock_guard<std::mutex> hold(mMutex);
  mLines.clear();
}

}  // namespace pion_test

void pion::logger::log(morva::logging::LogLevel level, const std::string& message) const {
  pion_test::LogBook::Instance().Add(level, m_name, message);
}
