#pragma once

#include <boost/shared_ptr.hpp>

#include "keln/Export.h"

namespace morva::debug {
class TraceHandlerInstaller;
}

namespace keln::debug {

class SyslogTraceHandler;

// Turns syslog forwarding on for as long as it lives: when the debug-database entry
// "TraceSyslog" names a collector (a host name or an address) at construction, every
// trace line goes to UDP port 514 of that host as well as to the handler that was
// master before. At most "TraceSyslogQueueLimit" lines (a decimal entry, 10000 when
// absent or not a number above 0) wait to be sent; lines past it are dropped and
// counted. It also keeps one of the core library's own trace-handler installers.
// Copies share one installation: the syslog handler is taken out when the last of them
// goes, in whatever order installers go, and once every installer is gone the master is
// the one that was in place before the first.
class TraceHandlerInstaller {
 public:
  static constexpr unsigned short kSyslogPort = 514;

  KELN_API TraceHandlerInstaller();
  KELN_API TraceHandlerInstaller(const TraceHandlerInstaller& other);
  KELN_API TraceHandlerInstaller& operator=(const TraceHandlerInstaller& other);
  KELN_API ~TraceHandlerInstaller();

 private:
  struct Installation;

  boost::shared_ptr<SyslogTraceHandler> mSyslogHandler;  // empty when no collector is named
  boost::shared_ptr<morva::debug::TraceHandlerInstaller> mCoreInstaller;
  boost::shared_ptr<Installation> mInstallation;  // shared by the copies of an installer that installed
};

}  // namespace keln::debug
