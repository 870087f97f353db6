#pragma once

#include <morva/string/Strings.h>
#include <morva/utility/Guid.h>
#include <morva/utility/ImmutableString.h>

#include <atomic>
#include <boost/any.hpp>
#include <cstdint>
#include <initializer_list>
#include <locale>
#include <sstream>
#include <string>

#include "keln/Export.h"

// The one way keln reports: a structured log record, its trace mirror and, at some
// sites, the assertion dialog; or a plain trace line. Sites use the macros at the end,
// which give each site its own trace gate and dialog flag.
namespace keln {

KELN_API boost::any MakeLogFieldValue(const morva::utility::Guid& value);
KELN_API boost::any MakeLogFieldValue(const morva::utility::ImmutableString& value);
KELN_API boost::any MakeLogFieldValue(const morva::UTF8String& value);
KELN_API boost::any MakeLogFieldValue(const std::string& value);
KELN_API boost::any MakeLogFieldValue(const char* value);
KELN_API boost::any MakeLogFieldValue(std::uint32_t value);
KELN_API boost::any MakeLogFieldValue(std::uint64_t value);
KELN_API boost::any MakeLogFieldValue(std::int64_t value);
KELN_API boost::any MakeLogFieldValue(double value);

namespace report {

struct LogField {
  const char* name;
  boost::any value;
};
using LogFields = std::initializer_list<LogField>;

// Per-site cache of TraceEnabled, asked again only after the trace settings changed.
class TraceGate {
 public:
  bool IsOpen(const char* category, int level);

 private:
  std::atomic<std::int32_t> mChangeCount{-1};
  std::atomic<bool> mEnabled{false};
};

struct RecordSite {
  const char* category;
  int level;
  const char* file;
  int line;
  const char* function;
  const char* message;
  bool stackTrace;  // only records of level 3 and lower get one
};

// The record (when logging is enabled) and its trace mirror (when the gate is open).
KELN_API void LogRecord(const RecordSite& site, TraceGate& gate, LogFields fields);
// The same, then the "Logged an error." / "Logged a critical error." dialog unless the
// site's flag is set; breaks into an attached debugger when breakIfAsked and the dialog asks.
KELN_API void LogRecordWithDialog(const RecordSite& site, TraceGate& gate, bool& dialogFlag,
                                  bool breakIfAsked, LogFields fields);
// The dialog of a failed check, unless the site's flag is set.
KELN_API void FailedCheckDialog(bool& dialogFlag, const char* expression, const std::string& message,
                                const char* file, int line, const char* function, bool breakIfAsked);
// A trace line without a record; the text gets its "\r\n" here.
KELN_API void PlainTrace(int level, const char* category, const std::string& text);

// The mirror text of a record: message, ", name: json" per field, "\r\n".
KELN_API std::string ComposeMirrorText(const char* message, LogFields fields);

}  // namespace report
}  // namespace keln

#define KELN_LOG_RECORD(category, level, function, message, stackTrace, ...)                        \
  do {                                                                                              \
    static ::keln::report::TraceGate kelnSiteGate;                                                  \
    ::keln::report::LogRecord({category, level, __FILE__, __LINE__, function, message, stackTrace}, \
                              kelnSiteGate, {__VA_ARGS__});                                         \
  } while (0)

// The same with a field list built beforehand (a report::LogFields).
#define KELN_LOG_RECORD_FIELDS(category, level, function, message, stackTrace, fields)              \
  do {                                                                                              \
    static ::keln::report::TraceGate kelnSiteGate;                                                  \
    ::keln::report::LogRecord({category, level, __FILE__, __LINE__, function, message, stackTrace}, \
                              kelnSiteGate, fields);                                                \
  } while (0)

#define KELN_LOG_RECORD_WITH_DIALOG(category, level, function, message, breakIfAsked, ...)              \
  do {                                                                                                  \
    static ::keln::report::TraceGate kelnSiteGate;                                                      \
    static bool kelnSiteDialogFlag = false;                                                             \
    ::keln::report::LogRecordWithDialog({category, level, __FILE__, __LINE__, function, message, true}, \
                                        kelnSiteGate, kelnSiteDialogFlag, breakIfAsked, {__VA_ARGS__}); \
  } while (0)

#define KELN_FAILED_CHECK_DIALOG(expression, message, function, breakIfAsked)                                \
  do {                                                                                                       \
    static bool kelnSiteDialogFlag = false;                                                                  \
    ::keln::report::FailedCheckDialog(kelnSiteDialogFlag, expression, message, __FILE__, __LINE__, function, \
                                      breakIfAsked);                                                         \
  } while (0)

// The text is built only when the site's gate is open; `stream` names the stream in
// the composing statement: KELN_PLAIN_TRACE("keln", 9, stream << "value " << v);
#define KELN_PLAIN_TRACE(category, level, compose)                                         \
  do {                                                                                     \
    static ::keln::report::TraceGate kelnSiteGate;                                         \
    if (kelnSiteGate.IsOpen(category, level)) {                                            \
      std::ostringstream stream;                                                           \
      stream.imbue(std::locale::classic()); /* no digit grouping from the host's locale */ \
      compose;                                                                             \
      ::keln::report::PlainTrace(level, category, stream.str());                           \
    }                                                                                      \
  } while (0)
