#pragma once

#include <cstdint>
#include <string>

#include "morva/Export.h"

namespace morva::debug {

// Tracing: a line is written when its category is traced at its level or above
// (settings map a category, or a prefix pattern ending in "*", to the highest level
// traced: "keln:6" lets lines of levels 0 to 6 through). Settings come from the
// environment variable MORVA_TRACE at start-up, for example
// "keln:6,RecoverableErrorProcessor.*:10", and from SetTraceSettings. An exact setting
// wins over the patterns, a longer pattern over a shorter one, and of two entries for
// one category the last; entries without a category or a decimal level are ignored.

// Moves every time the trace settings (or the master handler) change; sites cache
// their TraceEnabled answer until it moves.
MORVA_API std::int32_t TraceChangeCount() noexcept;
// Whether a line of this category and level would be written. With useWildcards false
// only a setting for exactly this category counts.
MORVA_API bool TraceEnabled(const char* category, int level, bool useWildcards);
// Hands the text to the master trace handler when the category is traced at the level.
MORVA_API void Trace(int level, const char* category, const char* text);
MORVA_API void Trace(int level, const std::string& category, const std::string& text);

// Replaces the settings ("" traces nothing) and moves the change count.
MORVA_API void SetTraceSettings(const std::string& settings);
// The settings in force, as the accepted entries in the form SetTraceSettings reads.
MORVA_API std::string GetTraceSettings();

}  // namespace morva::debug
