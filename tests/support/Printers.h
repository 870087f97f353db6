#pragma once

#include <morva/utility/Guid.h>
#include <morva/utility/ImmutableString.h>

#include <ostream>

// How GoogleTest shows the core library's values in failure messages.
namespace morva::utility {
inline void PrintTo(const ImmutableString& text, std::ostream* out) {
  *out << '"' << text.ToNarrowString() << '"';
}
}  // namespace morva::utility
