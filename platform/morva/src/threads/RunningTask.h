#pragma once

#include "morva/threads/AsyncExecutor.h"

namespace morva::threads::detail {

// Marks the calling thread as running a task of an executor for as long as it lives.
// Scopes nest: a sub-executor's task runs inside a task of its parent, so the thread
// is then running a task of both.
class RunningTaskScope {
 public:
  explicit RunningTaskScope(const void* executor) noexcept;
  ~RunningTaskScope();
  RunningTaskScope(const RunningTaskScope&) = delete;
  RunningTaskScope& operator=(const RunningTaskScope&) = delete;

  // Whether the calling thread is inside a scope of the executor.
  static bool IsRunning(const void* executor) noexcept;

 private:
  const void* mExecutor;
  const RunningTaskScope* mOuter;
};

// Runs a task of the executor inside its scope; an exception that leaves the task is
// reported and goes no further.
void RunTask(const void* executor, InlineTask& task) noexcept;

}  // namespace morva::threads::detail
