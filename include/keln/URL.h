#pragma once

#include <boost/optional.hpp>
#include <cstdint>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

namespace keln {

// Splits a URL around its first "://" by plain text search; nothing is decoded or
// normalised. Each output is written only when its part is found (callers pass empty
// ones); a URL without "://", or with it at the very start, writes nothing. A port that
// does not convert to an unsigned 32-bit number is left unset.
KELN_API void DisassembleURL(const ImmutableString& url, ImmutableString& scheme, ImmutableString& host,
                             boost::optional<std::uint32_t>& port, boost::optional<ImmutableString>& path);

// True for a URL with text before and after its first "://" whose scheme is the given
// one (any scheme when the argument is empty).
KELN_API bool IsValidURL(const ImmutableString& url, const ImmutableString& scheme);

}  // namespace keln
