// pion's logger: every message of the server layer becomes a keln record and trace
// mirror, and errors raise the assertion dialog.
#include <pion/logger.hpp>

#include "Reporting.h"

namespace pion {
namespace {

constexpr const char* kFile = "include/pion/logger";
constexpr int kLine = 278;
constexpr const char* kFunction = "pion::logger::log";

// The trace gate caches one (category, level) answer, so each level gets its own.
keln::report::TraceGate& GateFor(morva::logging::LogLevel level) {
  static keln::report::TraceGate gates[8];
  const auto index = static_cast<std::size_t>(level);
  return gates[index < 8 ? index : 7];
}

}  // namespace

void logger::log(morva::logging::LogLevel level, const std::string& message) const {
  const bool severe = level <= morva::logging::kLogLevel_Error;
  const keln::report::RecordSite site{"keln", level, kFile, kLine, kFunction, "server", severe};
  const keln::report::LogFields fields{{"name", keln::MakeLogFieldValue(m_name)},
                                       {"msg", keln::MakeLogFieldValue(message)}};
  if (!severe) {
    keln::report::LogRecord(site, GateFor(level), fields);
  } else if (level <= morva::logging::kLogLevel_Fatal) {
    static bool criticalDialogShown = false;
    keln::report::LogRecordWithDialog(site, GateFor(level), criticalDialogShown, true, fields);
  } else {
    static bool errorDialogShown = false;
    keln::report::LogRecordWithDialog(site, GateFor(level), errorDialogShown, true, fields);
  }
}

}  // namespace pion
