#include <execinfo.h>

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
  // One more frame than asked for: this function's own.
  constexpr std::uint32_t kLimit = 256;
  void* buffer[kLimit];
  const std::uint32_t wanted = maxFrames + skip + 1 < kLimit ? maxFrames + skip + 1 : kLimit;
  const int got = ::backtrace(buffer, static_cast<int>(wanted));
  const std::uint32_t first = skip + 1;
  if (got <= 0 || static_cast<std::uint32_t>(got) <= first) return 0;
  std::uint32_t count = static_cast<std::uint32_t>(got) - first;
  if (count > maxFrames) count = maxFrames;
  for (std::uint32_t i = 0; i < count; ++i) frames[i] = buffer[first + i];
  return count;
}

}  // namespace morva::debug
