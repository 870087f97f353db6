#pragma once

#include <boost/asio/io_context.hpp>

#include "morva/threads/AsyncExecutor.h"

namespace morva::threads::detail {

// What a sub-executor needs of its parent beyond the public contract. Every executor
// of this library is one.
class ExecutorNode {
 public:
  // Runs the task on one of the executor's threads as one of its tasks, whether or not
  // the executor is stopped: a sub-executor uses it for work it has already accepted,
  // which must not be lost to a parent that stopped in the meantime.
  virtual void Dispatch(InlineTask task) = 0;
  // The context whose threads serve the timers of delayed tasks.
  virtual boost::asio::io_context& TimerContext() noexcept = 0;

 protected:
  ~ExecutorNode() = default;
};

}  // namespace morva::threads::detail
