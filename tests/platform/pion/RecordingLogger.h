/*
 * Keeps log messages in one shared, mutex-guarded list that tests can copy, count by prefix, wait
 * on and clear. Adding a line wakes the waiting threads, which then count again.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace pion_test {

struct LogLine {
  int level;
  std::string name;
  std::string message;
};

class LogBook {
 public:
  static LogBook& Instance();
  void Add(int level, const std::string& name, const std::string& message);
  std::vector<LogLine> Lines() const;
  // Lines whose message starts with the prefix.
  std::size_t Count(const std::string& prefix) const;
  bool WaitFor(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) const;
  void Clear();

 private:
  // Mutable, as is the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<LogLine> mLines;
};

}  // namespace pion_test
