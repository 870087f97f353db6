#include <sys/syscall.h>
#include <unistd.h>

#include "morva/threads/RecursiveMutex.h"

namespace morva::threads {

std::uint32_t GetCurrentThreadID() noexcept {
  // The kernel's thread id: unique among the live threads of the process.
  static thread_local const std::uint32_t tId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return tId;
}

}  // namespace morva::threads
