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
#include <boost/system/system_error.hpp>
#include <cctype>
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

// The client name without white space. A name that leaves nothing gives the NILVALUE:
// an empty field would shift every later field of the header for the collector.
morva::UTF8String AppNameOf(const morva::UTF8String& clientName) {
  morva::UTF8String name;
  name.reserve(clientName.size());
  for (const unsigned char byte : clientName) {
    if (!std::isspace(byte)) name.push_back(byte);
  }
  return name.empty() ? kSyslogNilValue : name;
}

}  // namespace

morva::UTF8String FormatTimestamp(const boost::posix_time::ptime& universalTime) {
  // The extended ISO form leaves the fraction out when it is 0.
  const std::string text = boost::posix_time::to_iso_extended_string(universalTime) + "Z";
  return morva::ToUTF8String(text);
}

morva::UTF8String GetCurrentTimestamp() {
  return FormatTimestamp(boost::posix_time::microsec_clock::universal_time());
}

SyslogTraceHandler::SyslogTraceHandler(const morva::utility::ImmutableString& host, std::uint16_t port,
                                       morva::debug::TraceHandler* baseHandler)
    : mBaseHandler(baseHandler),
      mExecutor(morva::threads::CreateSubExecutor(morva::threads::CreateIOBoundExecutor(), 1)) {
  // The scheduler's function needs no reference: the destructor releases the scheduler
  // and waits out a running drain before the handler's fields go.
  mScheduler =
      boost::make_shared<morva::threads::QueueOnlyOnce>([this] { ServicePending(); }, mExecutor, 0, 0);
  mHostName = utility::LocalHostIPAddress::getAddress();
  mHost = host;
  mAppName = AppNameOf(morva::string::UTF16to8(morva::config::GetClientName()));
  mProcID = morva::utility::Guid::CreateUnique().AsUTF8String();
  mStructuredData = kSyslogNilValue;
  std::snprintf(mPortText, sizeof mPortText, "%d", static_cast<int>(port));
  KELN_PLAIN_TRACE("SyslogTraceHandler", 0, stream << "Syslog PROCID is " << morva::ToNarrowString(mProcID));
}

SyslogTraceHandler::~SyslogTraceHandler() {
  // A run still pending then finds no scheduler; one already running is waited for.
  mScheduler.reset();
  if (!mExecutor->Query()) mExecutor->Wait();
}

void SyslogTraceHandler::HandleTrace(const morva::UTF8String& line) {
  // A line traced on the handler's own executor comes from its sending, such as the
  // executor's report of a failed lookup: forwarded, it would fail again and report
  // again, for ever. The base handler still gets it.
  if (!mExecutor->Query()) {
    mPending.Push(line);
    mScheduler->Queue();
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
  if (!mPending.Pop(line, true)) return;
  HandleTraceOnSeparateThread(line);
  while (mPending.ReadCount() != 0) {
    mPending.TakeNext(line);
    HandleTraceOnSeparateThread(line);
  }
}

void SyslogTraceHandler::HandleTraceOnSeparateThread(const morva::UTF8String& line) {
  if (mHost.Length() == 0) return;
  const std::uint64_t messageID = SyslogMessageCounter.fetch_add(1) + 1;
  morva::oUTF8StringStream message;
  message << kMessageHead << GetCurrentTimestamp() << " " << mHostName << " " << mAppName << " " << mProcID
          << " " << messageID << " " << mStructuredData << " ";
  message.write(reinterpret_cast<const char*>(kByteOrderMark), sizeof kByteOrderMark);
  message << line;
  Send(message.str());
}

void SyslogTraceHandler::Send(const morva::UTF8String& message) {
  using boost::asio::ip::udp;
  boost::asio::io_context service;
  udp::resolver resolver(service);
  boost::system::error_code error;
  const auto endpoints = resolver.resolve(udp::v4(), std::string(mHost.Text()), mPortText,
                                          udp::resolver::address_configured, error);
  if (error) throw boost::system::system_error(error, "resolve");
  const udp::endpoint endpoint = endpoints.begin()->endpoint();
  udp::socket socket(service);
  socket.open(udp::v4(), error);
  if (error) throw boost::system::system_error(error, "open");
  socket.send_to(boost::asio::buffer(message.data(), message.size()), endpoint, 0, error);
  if (error == boost::system::errc::message_size) {
    morva::UTF8String cut(message, 0, kTruncatedLength);
    cut.append(reinterpret_cast<const unsigned char*>(kTruncatedMark), std::strlen(kTruncatedMark));
    socket.send_to(boost::asio::buffer(cut.data(), cut.size()), endpoint, 0, error);
    if (error) throw boost::system::system_error(error, "send_to");
  }
  // Any other send error loses the line without a report.
  socket.close(error);
}

// The act of putting the syslog handler in front: undone once, when the last copy of
// the installer that made it goes.
struct TraceHandlerInstaller::Installation {
  explicit Installation(morva::debug::TraceHandler* handler) {
    morva::debug::InstallMasterTraceHandler(handler);
  }
  ~Installation() { morva::debug::RemoveMasterTraceHandler(); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
};

TraceHandlerInstaller::TraceHandlerInstaller() {
  const morva::UTF8String value = morva::debug::DebugDatabase::Instance().GetEntry("TraceSyslog", "");
  if (!value.empty()) {
    mSyslogHandler = boost::make_shared<SyslogTraceHandler>(
        morva::utility::ImmutableString::Create(value), kSyslogPort, morva::debug::GetMasterTraceHandler());
    mInstallation = boost::make_shared<Installation>(mSyslogHandler.get());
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
