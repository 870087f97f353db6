#include "morva/threads/AsyncExecutor.h"

#include <boost/make_shared.hpp>

namespace morva::threads {

AsyncExecutor::~AsyncExecutor() = default;

bool AsyncExecutor::Post(InlineTask&& task, std::uint32_t delayMs) {
  // A Task must be copyable; the one object is shared by its copies and runs once.
  auto held = boost::make_shared<InlineTask>(std::move(task));
  return Post(Task([held] { (*held)(); }), delayMs);
}

void AsyncExecutor::ExpectTask() noexcept {}

AsyncThreadedExecutor::~AsyncThreadedExecutor() = default;
AsyncThreadedSubExecutor::~AsyncThreadedSubExecutor() = default;

}  // namespace morva::threads
