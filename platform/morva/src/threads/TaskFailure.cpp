#include "threads/TaskFailure.h"

#include <cstdio>
#include <string>

namespace morva::threads::detail {

void ReportTaskFailure(const char* what) noexcept {
  try {
    // One write per report, so that reports of concurrent tasks do not interleave.
    std::string line = "morva: an executor task ended by an exception: ";
    line += what != nullptr ? what : "(no description)";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fputs("morva: an executor task ended by an exception\n", stderr);
  }
}

}  // namespace morva::threads::detail
