#include "debug/SyslogTraceHandler.h"

#include <morva/config/ClientIdentity.h>
#include <morva/debug/DebugDatabase.h>
#include <morva/string/Conversion.h>
#include <morva/string/UTF8StringStream.h>
#include <morva/utility/Guid.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>

#include "Reporting.h"
#include "keln/debug/TraceHandlerInstaller.h"
#include "keln/utility/LocalHostIPAddress.h"

namespace keln::debug {

const morva::UTF8String kSyslogNilValue = morva::ToUTF8String(std::string("-"));
std::atomic<std::uint64_t> SyslogMessageCounter{0};

namespace {

// PRI 150 (facility local2, severity informational) and VERSION 1.
constexpr const char* kMessageHead = "<150>1 ";
constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
constexpr const char* kTruncatedMark = "[Truncated]";

constexpr const char* kReportCategory = "SyslogTraceHandler";
constexpr int kReportLevel = 1;

// The debug-database entry that bounds each handler's queue: a decimal count of lines.
constexpr const char* kQueueLimitEntry = "TraceSyslogQueueLimit";

// The entry's value: digits only, saturating; anything else, or 0, leaves the default.
std::size_t QueueLimitOf(const morva::UTF8String& value) {
  if (value.empty()) return SyslogTraceHandler::kDefaultQueueLimit;
  std::size_t limit = 0;
  for (const unsigned char byte : value) {
    if (byte < '0' || byte > '9') return SyslogTraceHandler::kDefaultQueueLimit;
    const std::size_t digit = byte - static_cast<unsigned char>('0');
    limit = limit > (SIZE_MAX - digit) / 10 ? SIZE_MAX : limit * 10 + digit;
  }
  return limit == 0 ? SyslogTraceHandler::kDefaultQueueLimit : limit;
}

}  // namespace

morva::UTF8String SyslogHeaderField(const morva::UTF8String& value, std::size_t maxLength) {
  morva::UTF8String field;
  field.reserve(std::min(value.size(), maxLength));
  for (const unsigned char byte : value) {
    if (field.size() == maxLength) break;
    if (byte >= 33 && byte <= 126) field.push_back(byte);
  }
  return field.empty() ? kSyslogNilValue : field;
}

morva::UTF8String FormatTimestamp(const boost::posix_time::ptime& universalTime) {
  // The extended ISO form leaves the fraction out when it is 0.
  const std::string text = boost::posix_time::to_iso_extended_string(universalTime) + "Z";
  return morva::ToUTF8String(text);
}

morva::UTF8String GetCurrentTimestamp() {
  return FormatTimestamp(boost::posix_time::microsec_clock::universal_time());
}

SyslogTraceHandler::SyslogTraceHandler(const morva::utility::ImmutableString& host, std::uint16_t port,
                                       morva::debug::TraceHandler* baseHandler, std::size_t queueLimit)
    : mBaseHandler(baseHandler),
      mExecutor(morva::threads::CreateSubExecutor(morva::threads::CreateIOBoundExecutor(), 1)),
      mPending(queueLimit) {
  // The scheduler's function needs no reference: the destructor releases the scheduler
  // and waits out a running drain before the handler's fields go.
  mScheduler =
      boost::make_shared<morva::threads::QueueOnlyOnce>([this] { ServicePending(); }, mExecutor, 0, 0);
  mHostName = SyslogHeaderField(utility::LocalHostIPAddress::getAddress(), kSyslogHostNameLength);
  mHost = host;
  mAppName = SyslogHeaderField(morva::string::UTF16to8(morva::config::GetClientName()), kSyslogAppNameLength);
  mProcID = SyslogHeaderField(morva::utility::Guid::CreateUnique().AsUTF8String(), kSyslogProcIDLength);
  mStructuredData = kSyslogNilValue;
  std::snprintf(mPortText, sizeof mPortText, "%d", static_cast<int>(port));
  KELN_PLAIN_TRACE(kReportCategory, 0, stream << "Syslog PROCID is " << morva::ToNarrowString(mProcID));
}

SyslogTraceHandler::SyslogTraceHandler(const morva::utility::ImmutableString& host, std::uint16_t port,
                                       std::shared_ptr<morva::debug::TraceHandler> baseHandler,
                                       std::size_t queueLimit)
    : SyslogTraceHandler(host, port, baseHandler.get(), queueLimit) {
  mBaseShare = std::move(baseHandler);
}

SyslogTraceHandler::~SyslogTraceHandler() {
  // A run still pending then finds no scheduler; one already running is waited for.
  mScheduler.reset();
  if (!mExecutor->Query()) mExecutor->Wait();
  ReportDropped();  // lines still pending are not counted: they were never tried
}

void SyslogTraceHandler::HandleTrace(const morva::UTF8String& line) {
  // A line traced on the handler's own executor comes from its sending, such as a
  // report of the executor's: forwarded, a send that fails could report and fail again
  // for ever. The base handler still gets it; so does every line past the queue's limit.
  if (mSending.load() && !mExecutor->Query()) {
    if (mPending.Push(line)) {
      mScheduler->Queue();
    } else {
      mDropped.fetch_add(1);
    }
  }
  mBaseHandler->HandleTrace(line);
}

// One run serves every line that arrived before it swapped; lines pushed after the swap
// wait for the run that their own HandleTrace scheduled.
void SyslogTraceHandler::ServicePending() {
  morva::UTF8String line;
  while (mPending.ReadCount() != 0) {
    mPending.TakeNext(line);
    HandleTraceOnSeparateThread(line);
  }
  if (mPending.Pop(line, true)) {
    HandleTraceOnSeparateThread(line);
    while (mPending.ReadCount() != 0) {
      mPending.TakeNext(line);
      HandleTraceOnSeparateThread(line);
    }
  }
  if (!mFailing) ReportDropped();
}

void SyslogTraceHandler::HandleTraceOnSeparateThread(const morva::UTF8String& line) {
  if (mHost.Length() == 0) return;
  const std::uint64_t messageID = SyslogMessageCounter.fetch_add(1) + 1;
  // MSGID is the message's number: at most 20 digits, always within its field's grammar.
  morva::oUTF8StringStream message;
  message << kMessageHead << GetCurrentTimestamp() << " " << mHostName << " " << mAppName << " " << mProcID
          << " " << messageID << " " << mStructuredData << " ";
  message.write(reinterpret_cast<const char*>(kByteOrderMark), sizeof kByteOrderMark);
  message << line;
  if (Send(message.str())) {
    mFailing = false;
  } else {
    mDropped.fetch_add(1);
  }
}

// False when the message could not be sent. The first failure after a success says why.
bool SyslogTraceHandler::Send(const morva::UTF8String& message) {
  using boost::asio::ip::udp;
  boost::asio::io_context service;
  udp::resolver resolver(service);
  boost::system::error_code error;
  const char* step = "resolve";
  const auto endpoints = resolver.resolve(udp::v4(), std::string(mHost.Text()), mPortText,
                                          udp::resolver::address_configured, error);
  udp::socket socket(service);
  if (!error) {
    const udp::endpoint endpoint = endpoints.begin()->endpoint();
    step = "open";
    socket.open(udp::v4(), error);
    if (!error) {
      step = "send_to";
      socket.send_to(boost::asio::buffer(message.data(), message.size()), endpoint, 0, error);
    }
    if (error == boost::system::errc::message_size) {
      morva::UTF8String cut(message, 0, kTruncatedLength);
      cut.append(reinterpret_cast<const unsigned char*>(kTruncatedMark), std::strlen(kTruncatedMark));
      socket.send_to(boost::asio::buffer(cut.data(), cut.size()), endpoint, 0, error);
    }
  }
  if (!error) return true;
  if (!mFailing) {
    mFailing = true;
    ReportToBase(std::string("Syslog messages to ") + mHost.Text() + " cannot be sent (" + step + ": " +
                 error.message() + "); lines are dropped until sending works again");
  }
  return false;
}

void SyslogTraceHandler::ReportToBase(const std::string& text) {
  mBaseHandler->HandleTrace(kReportLevel, kReportCategory, (text + "\r\n").c_str());
}

void SyslogTraceHandler::ReportDropped() {
  const std::uint64_t dropped = mDropped.exchange(0);
  if (dropped == 0) return;
  ReportToBase(std::to_string(dropped) + (dropped == 1 ? " trace line was" : " trace lines were") +
               " dropped, not sent to the syslog collector " + mHost.Text());
}

// The act of putting the syslog handler in front: undone once, when the last copy of
// the installer that made it goes. Only this handler is taken out, whatever was installed
// after it; the core library keeps it, sending nothing, while a later handler still
// forwards to it.
struct TraceHandlerInstaller::Installation {
  explicit Installation(const boost::shared_ptr<SyslogTraceHandler>& handler) : mHandler(handler.get()) {
    morva::debug::InstallMasterTraceHandler(std::shared_ptr<morva::debug::TraceHandler>(
        handler.get(), [kept = handler](morva::debug::TraceHandler*) mutable { kept.reset(); }));
  }
  ~Installation() {
    mHandler->StopSending();
    morva::debug::RemoveMasterTraceHandler(mHandler);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

 private:
  SyslogTraceHandler* const mHandler;
};

TraceHandlerInstaller::TraceHandlerInstaller() {
  const morva::debug::DebugDatabase& database = morva::debug::DebugDatabase::Instance();
  const morva::UTF8String value = database.GetEntry("TraceSyslog", "");
  if (!value.empty()) {
    mSyslogHandler = boost::make_shared<SyslogTraceHandler>(
        morva::utility::ImmutableString::Create(value), kSyslogPort, morva::debug::ShareMasterTraceHandler(),
        QueueLimitOf(database.GetEntry(kQueueLimitEntry, "")));
    mInstallation = boost::make_shared<Installation>(mSyslogHandler);
  }
  mCoreInstaller = boost::make_shared<morva::debug::TraceHandlerInstaller>();
}

TraceHandlerInstaller::TraceHandlerInstaller(const TraceHandlerInstaller& other) = default;

// Installs nothing; the share of the installation this object held is given up, which
// takes the handler out when it was the last one.
TraceHandlerInstaller& TraceHandlerInstaller::operator=(const TraceHandlerInstaller& other) {
  TraceHandlerInstaller copy(other);
  mInstallation = std::move(copy.mInstallation);
  mCoreInstaller = std::move(copy.mCoreInstaller);
  mSyslogHandler = std::move(copy.mSyslogHandler);
  return *this;
}

TraceHandlerInstaller::~TraceHandlerInstaller() {
  // The handler leaves the master's place before it can be destroyed.
  mInstallation.reset();
  mCoreInstaller.reset();
  mSyslogHandler.reset();
}

}  // namespace keln::debug
