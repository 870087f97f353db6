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
#include <memory>
#include <string>

#include "QueueOnlyOnce.h"
#include "debug/PendingTraceQueue.h"

namespace keln::debug {

// The NILVALUE of a syslog message's fields.
extern const morva::UTF8String kSyslogNilValue;
// The MSGID of the last message sent by any handler of the process.
extern std::atomic<std::uint64_t> SyslogMessageCounter;

// Longest HOSTNAME, APP-NAME, PROCID and MSGID of a message header.
constexpr std::size_t kSyslogHostNameLength = 255;
constexpr std::size_t kSyslogAppNameLength = 48;
constexpr std::size_t kSyslogProcIDLength = 128;
constexpr std::size_t kSyslogMsgIDLength = 32;

// A header field as a collector that holds to the grammar takes it: only printable
// US-ASCII (33-126), at most the length, the NILVALUE when nothing is left.
morva::UTF8String SyslogHeaderField(const morva::UTF8String& value, std::size_t maxLength);

// The moment as "2026-01-02T03:04:05.678901Z"; without the fraction on a whole second.
morva::UTF8String FormatTimestamp(const boost::posix_time::ptime& universalTime);
// The current UTC time in that form.
morva::UTF8String GetCurrentTimestamp();

// Forwards every trace line to a syslog collector, one RFC 5424 message per UDP
// datagram, and hands it on to the handler it replaces. The tracing thread only queues
// the line; formatting and sending happen one line at a time on the handler's own
// serial executor. At most the queue limit of lines wait; a line past it, or one that
// cannot be sent, is dropped and counted, and the base handler is told how many once
// sending works again or when the handler goes.
class SyslogTraceHandler : public morva::debug::TraceHandler,
                           public boost::enable_shared_from_this<SyslogTraceHandler> {
 public:
  // The largest part of a message sent when the whole does not fit in a datagram.
  static constexpr std::size_t kTruncatedLength = 4096;

  static constexpr std::size_t kDefaultQueueLimit = PendingTraceQueue::kDefaultLimit;

  // An empty host sends nothing. The base handler must not be null.
  SyslogTraceHandler(const morva::utility::ImmutableString& host, std::uint16_t port,
                     morva::debug::TraceHandler* baseHandler, std::size_t queueLimit = kDefaultQueueLimit);
  // The same, keeping a share of the base handler for as long as it lives.
  SyslogTraceHandler(const morva::utility::ImmutableString& host, std::uint16_t port,
                     std::shared_ptr<morva::debug::TraceHandler> baseHandler,
                     std::size_t queueLimit = kDefaultQueueLimit);
  ~SyslogTraceHandler() override;
  SyslogTraceHandler(const SyslogTraceHandler&) = delete;
  SyslogTraceHandler& operator=(const SyslogTraceHandler&) = delete;

  using morva::debug::TraceHandler::HandleTrace;
  void HandleTrace(const morva::UTF8String& line) override;

  morva::debug::TraceHandler* GetBaseTraceHandler() const { return mBaseHandler; }
  std::size_t GetQueueLimit() const { return mPending.Limit(); }

  // From now on lines only go on to the base handler: for a handler whose installation
  // is gone while a later handler still forwards to it.
  void StopSending() { mSending.store(false); }

 private:
  friend class SyslogTraceHandlerTestAccess;  // reaches the executor and the host in tests

  void ServicePending();
  void HandleTraceOnSeparateThread(const morva::UTF8String& line);
  bool Send(const morva::UTF8String& message);
  void ReportToBase(const std::string& text);
  void ReportDropped();

  std::shared_ptr<morva::debug::TraceHandler> mBaseShare;  // empty, or the share that keeps the base alive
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
  std::atomic<bool> mSending{true};
  std::atomic<std::uint64_t> mDropped{0};  // lines dropped and not yet reported
  bool mFailing = false;                   // drain only: the last send failed
};

}  // namespace keln::debug
