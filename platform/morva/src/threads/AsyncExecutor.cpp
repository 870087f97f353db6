/*
 * Defines the destructors of the three executor types out of line, with default behaviour.
 */
#include "morva/threads/AsyncExecutor.h"

namespace morva::threads {

AsyncExecutor::~AsyncExecutor() = default;
AsyncThreadedExecutor::~AsyncThreadedExecutor() = default;
AsyncThreadedSubExecutor::~AsyncThreadedSubExecutor() = default;

}  // namespace morva::threads
