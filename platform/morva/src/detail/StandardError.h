#pragma once

#include <cstddef>

namespace morva::detail {

// Writes one line to standard error in one system call where it can, so that lines of
// different threads do not interleave; a line that does not end with "\n" gets one.
// Errors other than interruptions drop the rest of the line.
void WriteLineToStandardError(const void* data, std::size_t size) noexcept;

}  // namespace morva::detail
