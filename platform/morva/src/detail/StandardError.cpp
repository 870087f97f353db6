/*
 * Hands the caller's bytes and, if they lack one, a newline to writev as two parts, so no joined
 * copy is built, and repeats until both are written.
 */
#include "detail/StandardError.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace morva::detail {

void WriteLineToStandardError(const void* data, std::size_t size) noexcept {
  const bool ended = size != 0 && static_cast<const char*>(data)[size - 1] == '\n';
  char newline = '\n';
  iovec parts[2] = {{const_cast<void*>(data), size}, {&newline, ended ? 0u : 1u}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t written = ::writev(STDERR_FILENO, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::size_t left = static_cast<std::size_t>(written);
    // A short write may stop inside a part. Finished parts, including a zero-length one, are
    // stepped over, and the current part is cut to its unwritten rest.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

}  // namespace morva::detail
