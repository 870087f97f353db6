/*
 * Turns a reporting site's data into a log record, a trace line and, where asked, an assertion
 * dialog. Field values first pass through MakeLogFieldValue into boost::any; WriteRecord then
 * copies them into a LogMessage, while ComposeMirrorText renders the same fields as JSON for the
 * trace. The site's TraceGate decides whether the trace text is built, and its dialog flag whether
 * the dialog appears. Both belong to the site and are shared by the threads that reach it.
 */
#include "Reporting.h"

#include <morva/debug/Assert.h>
#include <morva/debug/Trace.h>
#include <morva/logging/Log.h>
#include <morva/serialization/JSON.h>
#include <morva/threads/RecursiveMutex.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

namespace keln {

boost::any MakeLogFieldValue(const morva::utility::Guid& value) { return value.AsUTF8String(); }
boost::any MakeLogFieldValue(const morva::utility::ImmutableString& value) { return value.ToUTF8String(); }
boost::any MakeLogFieldValue(const morva::UTF8String& value) { return value; }
boost::any MakeLogFieldValue(const std::string& value) { return morva::ToUTF8String(value); }
boost::any MakeLogFieldValue(const char* value) {
  // A null pointer becomes an empty text, since building a std::string from null is undefined.
  return morva::ToUTF8String(value ? std::string(value) : std::string());
}
// Widened so that both unsigned overloads store the same type: boost::any gives a value back only
// under its exact type.
boost::any MakeLogFieldValue(std::uint32_t value) { return static_cast<std::uint64_t>(value); }
boost::any MakeLogFieldValue(std::uint64_t value) { return value; }
boost::any MakeLogFieldValue(std::int64_t value) { return value; }
boost::any MakeLogFieldValue(double value) { return value; }

namespace report {
namespace {

// Wall clock time, so it can jump when the system clock is set. One second after the epoch gives
// 1000000.
std::uint64_t MicrosecondsSinceEpochUTC() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<std::uint64_t>(
      (boost::posix_time::microsec_clock::universal_time() - kEpoch).total_microseconds());
}

// A site's flag is shared by every thread that reaches the site, and a dialog handler on
// one of them may set it while another reads it.
bool DialogSilenced(bool& dialogFlag) { return __atomic_load_n(&dialogFlag, __ATOMIC_ACQUIRE); }

void WriteRecord(const RecordSite& site, LogFields fields) {
  using morva::logging::CopyLogText;
  using morva::logging::LogMessage;
  auto record = boost::make_shared<LogMessage>();
  record->level = site.level;
  record->line = static_cast<std::uint32_t>(site.line);
  CopyLogText(record->category, LogMessage::kCategorySize, site.category);
  record->timeMicrosUTC = MicrosecondsSinceEpochUTC();
  record->thread = morva::threads::GetCurrentThreadID();
  std::size_t slot = 0;
  for (const LogField& field : fields) {
    // A record has a fixed number of slots, and fields beyond it are dropped here; the trace
    // mirror still prints them.
    if (slot == LogMessage::kFieldCount) break;
    CopyLogText(record->fields[slot].name, LogMessage::kFieldNameSize, field.name);
    record->fields[slot].value = field.value;
    ++slot;
  }
  CopyLogText(record->message, LogMessage::kMessageSize, site.message);
  // Lower numbers are more severe, so a site that asks for a stack trace gets one at the error
  // level and below in number, not for milder records.
  if (site.stackTrace && site.level <= morva::logging::kLogLevel_Error) {
    record->stackTraceDepth =
        morva::debug::GenerateStackTrace(record->stackTrace, LogMessage::kStackFrames, 0);
  }
  CopyLogText(record->file, LogMessage::kFileSize, site.file);
  CopyLogText(record->function, LogMessage::kFunctionSize, site.function);
  morva::logging::Log(record);
}

}  // namespace

// Compares the global change count with the one seen last and asks TraceEnabled again when they
// differ. The cached answer is not keyed by category or level, so a gate must serve one fixed
// pair, which the macros ensure with a static gate per site.
bool TraceGate::IsOpen(const char* category, int level) {
  const std::int32_t count = morva::debug::TraceChangeCount();
  if (mChangeCount.exchange(count) != count) {
    const bool enabled = morva::debug::TraceEnabled(category, level, true);
    mEnabled.exchange(enabled);
    return enabled;
  }
  return mEnabled.load();
}

// With message "Done" and a field count of 3 the text is "Done, count: 3" and the line end.
std::string ComposeMirrorText(const char* message, LogFields fields) {
  std::string text(message);
  for (const LogField& field : fields) {
    text += ", ";
    text += field.name;
    text += ": ";
    text += morva::ToNarrowString(morva::serialization::GetJSONUTF8String(field.value, false));
  }
  text += "\r\n";
  return text;
}

// The two outputs are independent: with logging disabled an open gate still gets its trace line.
void LogRecord(const RecordSite& site, TraceGate& gate, LogFields fields) {
  if (morva::logging::LoggingIsEnabled()) WriteRecord(site, fields);
  if (gate.IsOpen(site.category, site.level)) {
    // Calls Trace directly because the mirror text already ends its line; PlainTrace would add a
    // second line end.
    morva::debug::Trace(site.level, site.category, ComposeMirrorText(site.message, fields).c_str());
  }
}

void LogRecordWithDialog(const RecordSite& site, TraceGate& gate, bool& dialogFlag, bool breakIfAsked,
                         LogFields fields) {
  // The record is written before the dialog, so it does not depend on the dialog's outcome and is
  // also made when the dialog is silenced.
  LogRecord(site, gate, fields);
  if (DialogSilenced(dialogFlag)) return;
  const char* expression =
      site.level <= morva::logging::kLogLevel_Fatal ? "Logged a critical error." : "Logged an error.";
  const std::string message = std::string(site.message) + "\r\n";
  const bool askedToBreak = morva::debug::BreakAfterAssertDialog(dialogFlag, expression, message.c_str(),
                                                                 site.file, site.line, site.function, false);
  // With breakIfAsked false the dialog still appears, but its answer has no effect. The debugger
  // check keeps the break from being raised with no debugger there to take it.
  if (askedToBreak && breakIfAsked && morva::debug::IsDebuggerAttached()) morva::debug::BreakIntoDebugger();
}

// Shows the dialog without writing a record or trace line; a site that wants those has to report
// them separately.
void FailedCheckDialog(bool& dialogFlag, const char* expression, const std::string& message, const char* file,
                       int line, const char* function, bool breakIfAsked) {
  if (DialogSilenced(dialogFlag)) return;
  const bool askedToBreak = morva::debug::BreakAfterAssertDialog(dialogFlag, expression, message.c_str(),
                                                                 file, line, function, true);
  if (askedToBreak && breakIfAsked && morva::debug::IsDebuggerAttached()) morva::debug::BreakIntoDebugger();
}

// Does not consult a gate. KELN_PLAIN_TRACE does so beforehand, which also saves composing the
// text.
void PlainTrace(int level, const char* category, const std::string& text) {
  morva::debug::Trace(level, category, (text + "\r\n").c_str());
}

}  // namespace report
}  // namespace keln
