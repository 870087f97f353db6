#pragma once

#include "detail/QuiescentSlot.h"

namespace morva::debug::detail {

// Moves the trace change count, so that every site asks TraceEnabled again.
void MoveTraceChangeCount() noexcept;

// Holds the master TraceHandler*.
morva::detail::QuiescentSlot& MasterTraceSlot();

// Hands a trace call to the master handler.
void DispatchTrace(int level, const char* category, const char* text);

}  // namespace morva::debug::detail
