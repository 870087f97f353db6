#include "threads/RunningTask.h"

#include <exception>

#include "threads/TaskFailure.h"

namespace morva::threads::detail {
namespace {

thread_local const RunningTaskScope* tInnermostScope = nullptr;

}  // namespace

RunningTaskScope::RunningTaskScope(const void* executor) noexcept
    : mExecutor(executor), mOuter(tInnermostScope) {
  tInnermostScope = this;
}

// Scopes must end in reverse order of their creation, on the thread that made them, or the list
// would keep a pointer to a dead scope.
RunningTaskScope::~RunningTaskScope() { tInnermostScope = mOuter; }

bool RunningTaskScope::IsRunning(const void* executor) noexcept {
  for (const RunningTaskScope* scope = tInnermostScope; scope != nullptr; scope = scope->mOuter) {
    if (scope->mExecutor == executor) return true;
  }
  return false;
}

void RunTask(const void* executor, InlineTask& task) noexcept {
  RunningTaskScope scope(executor);
  try {
    task();
  } catch (const std::exception& e) {
    ReportTaskFailure(e.what());
  } catch (...) {
    ReportTaskFailure("an exception of unknown type");
  }
}

}  // namespace morva::threads::detail
