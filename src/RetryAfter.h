#pragma once

#include <morva/utility/ImmutableString.h>

namespace keln::http {

// A Retry-After value as a number of seconds: a signed 32-bit decimal as strtol reads it
// (leading white space, an optional sign, the digits up to the first other byte; 0 when
// there are none), saturating at the ends of the range. A date reads as 0.
int ParseRetryAfterSeconds(const morva::utility::ImmutableString& value);

}  // namespace keln::http
