#pragma once

#include <boost/function.hpp>
#include <cstdint>

#include "morva/Export.h"

namespace morva::debug {

struct AssertReport {
  const char* expression;
  const char* message;
  const char* file;
  int line;
  const char* function;
  bool isCheck;  // a failed check (true) or a logged error (false)
};

// Decides what an assertion site does. May set the site's once-flag to silence the
// site; returns whether the caller should break into an attached debugger.
using AssertDialogHandler = boost::function<bool(bool& onceFlag, const AssertReport& report)>;

// The assertion dialog. There is no dialog here: it calls the installed handler, by
// default one that writes one line to standard error and returns false. A site whose
// once-flag is already set shows nothing and gets false.
MORVA_API bool BreakAfterAssertDialog(bool& onceFlag, const char* expression, const char* message,
                                      const char* file, int line, const char* function, bool isCheck);
// Installs the handler (an empty one restores the default).
MORVA_API void SetAssertDialogHandler(const AssertDialogHandler& handler);

// Whether a debugger traces this process.
MORVA_API bool IsDebuggerAttached();
// Stops in the attached debugger (SIGTRAP).
MORVA_API void BreakIntoDebugger();

// Fills up to maxFrames return addresses of the calling thread, skipping the first
// skip frames above the caller; returns how many were filled.
MORVA_API std::uint32_t GenerateStackTrace(void** frames, std::uint32_t maxFrames, std::uint32_t skip);

}  // namespace morva::debug
