#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace keln::test {

// A size from /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 when it cannot be read.
inline std::size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    return static_cast<std::size_t>(std::strtoull(line.c_str() + prefix.size(), nullptr, 10)) * 1024;
  }
  return 0;
}

// How far the process's resident memory rose above what it was when this was made.
class PeakResidentGrowth {
 public:
  // The kernel's peak restarts from what is resident now.
  PeakResidentGrowth() : mStarted(Restart()), mBase(StatusBytes("VmRSS")) {}
  // False where the peak could not be restarted: Bytes() then means nothing.
  bool Usable() const { return mStarted && mBase != 0; }
  std::size_t Bytes() const {
    const std::size_t peak = StatusBytes("VmHWM");
    return peak > mBase ? peak - mBase : 0;
  }

 private:
  static bool Restart() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
  }

  bool mStarted;
  std::size_t mBase;
};

}  // namespace keln::test
