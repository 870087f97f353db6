#pragma once

#include <morva/debug/TraceHandler.h>
#include <morva/string/Strings.h>
#include <morva/threads/AsyncExecutor.h>
#include <morva/utility/ImmutableString.h>

#include <atomic>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "QueueOnlyOnce.h"
#include "debug/PendingTraceQueue.h"

namespace keln::debug {

// The NILVALUE of a syslog message's fields.
extern const morva::UTF8String kSyslogNilValue;
// The MSGID of the last message sent by any handler of the process.
extern std::atomic<std::uint64_t> SyslogMessageCounter;

// The moment as "2026-01-02T03:04:05.678901Z"; without the fraction on a whole second.
morva::UTF8String FormatTimestamp(const boost::posix_time::ptime& universalTime);
// The current UTC time in that form.
morva::UTF8String GetCurrentTimestamp();

// Forwards every trace line to a syslog collector, one RFC 5424 message per UDP
// datagram, and hands it on to the handler it replaces. The tracing thread only queues
// the line; formatting and sending happen one line at a time on the handler's own
// serial executor.
class SyslogTraceHandler : public morva::debug::TraceHandler,
                           public boost::enable_shared_from_this<SyslogTraceHandler> {
 public:
  // The largest part of a message sent when the whole does not fit in a datagram.
  static constexpr std::size_t kTruncatedLength = 4096;

  // An empty host sends nothing. The base handler must not be null.
  SyslogTraceHandler(const morva::utility::ImmutableString& host, std::uint16_t port,
                     morva::debug::TraceHandler* baseHandler);
  ~SyslogTraceHandler() override;
  SyslogTraceHandler(const SyslogTraceHandler&) = delete;
  SyslogTraceHandler& operator=(const SyslogTraceHandler&) = delete;

  using morva::debug::TraceHandler::HandleTrace;
  void HandleTrace(const morva::UTF8String& line) override;

  morva::debug::TraceHandler* GetBaseTraceHandler() const { return mBaseHandler; }

 private:
  friend class SyslogTraceHandlerTestAccess;  // reaches the executor in tests

  void ServicePending();
  void HandleTraceOnSeparateThread(const morva::UTF8String& line);
  void Send(const morva::UTF8String& message);

  morva::debug::TraceHandler* mBaseHandler;
  boost::shared_ptr<morva::threads::AsyncThreadedSubExecutor> mExecutor;
  PendingTraceQueue mPending;
  boost::shared_ptr<morva::threads::QueueOnlyOnce> mScheduler;
  morva::utility::ImmutableString mHost;
  morva::UTF8String mHostName;
  morva::UTF8String mAppName;
  morva::UTF8String mProcID;
  morva::UTF8String mStructuredData;
  char mPortText[12];
};

}  // namespace keln::debug
