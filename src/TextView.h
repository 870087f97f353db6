#pragma once

#include <string_view>

#include "keln/HTTPTypes.h"

namespace keln {

// An interned text's bytes, read in place.
inline std::string_view TextView(const ImmutableString& text) { return {text.Text(), text.Length()}; }

}  // namespace keln
