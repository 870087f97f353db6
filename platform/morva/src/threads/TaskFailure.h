#pragma once

namespace morva::threads::detail {

// Reports a task that left by an exception; the thread that ran it goes on.
void ReportTaskFailure(const char* what) noexcept;

}  // namespace morva::threads::detail
