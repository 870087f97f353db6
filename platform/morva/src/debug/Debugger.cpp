#include <execinfo.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "morva/debug/Assert.h"

namespace morva::debug {

bool IsDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  static constexpr char kTracer[] = "TracerPid:";
  while (std::getline(status, line)) {
    if (line.compare(0, sizeof kTracer - 1, kTracer) != 0) continue;
    return std::strtol(line.c_str() + sizeof kTracer - 1, nullptr, 10) != 0;
  }
  return false;
}

void BreakIntoDebugger() { std::raise(SIGTRAP); }

__attribute__((noinline)) std::uint32_t GenerateStackTrace(void** frames, std::uint32_t maxFrames,
                                                           std::uint32_t skip) {
  if (frames == nullptr || maxFrames == 0) return 0;
  // The trace starts with frames of its own (this function, and a sanitizer's wrapper of
  // backtrace when there is one): the caller's frame is the one this function returns to.
  constexpr std::size_t kOwnFramesAtMost = 8;
  constexpr std::size_t kLimit = 256;
  void* buffer[kLimit];
  const std::size_t wanted = std::min<std::size_t>(std::size_t{maxFrames} + skip + kOwnFramesAtMost, kLimit);
  const int got = ::backtrace(buffer, static_cast<int>(wanted));
  if (got <= 0) return 0;
  const std::size_t count = static_cast<std::size_t>(got);
  void* const caller = __builtin_return_address(0);
  std::size_t first = 0;
  while (first < count && buffer[first] != caller) ++first;
  if (first == count) first = 1;  // not found: assume one frame of our own
  first += skip;
  if (first >= count) return 0;
  const std::size_t filled = std::min<std::size_t>(count - first, maxFrames);
  std::copy(buffer + first, buffer + first + filled, frames);
  return static_cast<std::uint32_t>(filled);
}

}  // namespace morva::debug
