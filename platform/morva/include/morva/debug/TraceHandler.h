#pragma once

#include <memory>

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
// The master, sharing its ownership when it was installed so: a handler made to forward
// to it keeps this for as long as it lives, so that what it forwards to cannot go first,
// even when taken out before the new handler is installed. The default master and one
// installed by pointer come without ownership.
MORVA_API std::shared_ptr<TraceHandler> ShareMasterTraceHandler();
// Makes the handler the master (null is ignored); the previous master is remembered.
// The handler is not owned. Moves the trace change count.
MORVA_API void InstallMasterTraceHandler(TraceHandler* handler);
// The same, sharing the handler's ownership: the core library lets go of it once it has
// been removed, no other thread is inside it, and no handler installed after it (which
// forwards to it) is left. A handler installed so forwards to the master that was in
// place when it was made, and keeps a share of it (ShareMasterTraceHandler).
MORVA_API void InstallMasterTraceHandler(const std::shared_ptr<TraceHandler>& handler);
// Takes out the last install still in force (with none, the default stays). Returns once
// no other thread is still inside a handler it let go of, so its owner may destroy it;
// it may be called from inside a handler. Moves the trace change count.
MORVA_API void RemoveMasterTraceHandler();
// Takes out the last install of this handler still in force, and no other. While a
// handler installed after it is left, it stays in the chain for that one to forward to;
// once none is, the master is the latest install before it still in force, or the
// default when every install is out.
MORVA_API void RemoveMasterTraceHandler(TraceHandler* handler);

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
