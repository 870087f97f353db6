#pragma once

#include "morva/Export.h"
#include "morva/string/Strings.h"

namespace morva::debug {

// Receives trace lines, on the tracing thread. The first form composes the line of a
// trace call, "<UTC time> [<thread>] <category>(<level>): " followed by the text
// unchanged (the time as 2026-01-02T03:04:05.678901Z, the thread as the system's
// thread id), and hands it to the second; a handler that forwards lines overrides the
// second.
class MORVA_API TraceHandler {
 public:
  virtual ~TraceHandler();
  virtual void HandleTrace(int level, const char* category, const char* text);
  virtual void HandleTrace(const UTF8String& line) = 0;
};

// The handler that tracing hands every line to. The default one writes to standard error.
MORVA_API TraceHandler* GetMasterTraceHandler();
// Makes the handler the master (null is ignored); the previous master is remembered.
// The handler is not owned. Moves the trace change count.
MORVA_API void InstallMasterTraceHandler(TraceHandler* handler);
// Restores the master that was in place before the last install still in force (with
// none, the default stays). Returns once no other thread is still inside the removed
// handler, so its owner may destroy it; it may be called from inside a handler. Moves
// the trace change count.
MORVA_API void RemoveMasterTraceHandler();

// The core library's own installer: while one lives, the trace settings of the
// debug-database entry "TraceSettings" (same form as MORVA_TRACE) are in force when
// the entry is set at construction; the settings before it come back when the last
// such installer goes.
class MORVA_API TraceHandlerInstaller {
 public:
  TraceHandlerInstaller();
  ~TraceHandlerInstaller();
  TraceHandlerInstaller(const TraceHandlerInstaller&) = delete;
  TraceHandlerInstaller& operator=(const TraceHandlerInstaller&) = delete;
};

}  // namespace morva::debug
