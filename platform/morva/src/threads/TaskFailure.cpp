/*
 * Turns the exception that ended a task into a log record, a trace line or both, depending on what
 * is enabled, and falls back to standard error when neither is. ReportTaskFailure makes one
 * description and shares it between the outputs, with WriteRecord filling in the log record.
 * Whatever throws on the way ends in a fixed line on standard error.
 */
#include "threads/TaskFailure.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "morva/debug/Trace.h"
#include "morva/logging/Log.h"
#include "morva/threads/RecursiveMutex.h"

namespace morva::threads::detail {
namespace {

constexpr const char* kCategory = "morva.threads";
constexpr const char* kMessage = "An executor task ended by an exception";

void WriteRecord(const std::string& what) {
  auto record = boost::make_shared<logging::LogMessage>();
  record->level = logging::kLogLevel_Error;
  // File and line point at this function, not at the task that failed.
  record->line = static_cast<std::uint32_t>(__LINE__);
  logging::CopyLogText(record->file, logging::LogMessage::kFileSize, __FILE__);
  logging::CopyLogText(record->function, logging::LogMessage::kFunctionSize,
                       "morva::threads::ReportTaskFailure");
  logging::CopyLogText(record->category, logging::LogMessage::kCategorySize, kCategory);
  record->timeMicrosUTC = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
  // RunTask reports from its catch handlers, so this is the thread that ran the task.
  record->thread = GetCurrentThreadID();
  logging::CopyLogText(record->fields[0].name, logging::LogMessage::kFieldNameSize, "exception");
  record->fields[0].value = what;
  logging::CopyLogText(record->message, logging::LogMessage::kMessageSize, kMessage);
  logging::Log(record);
}

}  // namespace

void ReportTaskFailure(const char* what) noexcept {
  try {
    // Constructing a std::string from a null pointer is undefined, hence the substitute text.
    const std::string description = what != nullptr ? what : "(no description)";
    bool reported = false;
    if (logging::LoggingIsEnabled()) {
      WriteRecord(description);
      reported = true;
    }
    if (debug::TraceEnabled(kCategory, logging::kLogLevel_Error, true)) {
      debug::Trace(logging::kLogLevel_Error, kCategory,
                   (std::string(kMessage) + ": " + description + "\r\n").c_str());
      reported = true;
    }
    // Never silent: without a sink or a trace, standard error gets one line.
    if (!reported) {
      const std::string line = std::string("morva: ") + kMessage + ": " + description + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  } catch (...) {
    // Building the strings or the record can throw, and an exception leaving a noexcept function
    // would terminate the process. This literal needs no allocation.
    std::fputs("morva: an executor task ended by an exception\n", stderr);
  }
}

}  // namespace morva::threads::detail
