// The logger that the layer's servers, connections and parsers log through. Its log()
// is supplied by the program that links the layer (keln routes it into its own logging).
#pragma once

#include <morva/logging/Log.h>

#include <sstream>
#include <string>

namespace pion {

struct logger {
  logger() : m_name("pion") {}
  explicit logger(int) {}
  logger(const std::string& name) : m_name(name) {}  // NOLINT: pion code converts implicitly
  logger(const logger& other) : m_name(other.m_name) {}
  logger& operator=(const logger& other) {
    if (this != &other) m_name = other.m_name;
    return *this;
  }
  ~logger() = default;

  // Every logger is always ready; nothing is filtered before log().
  operator bool() const { return true; }
  static void shutdown() {}

  void log(morva::logging::LogLevel level, const std::string& message) const;

  std::string m_name;
};

}  // namespace pion

#define PION_LOG_AT_LEVEL(LOG, LEVEL, MSG)   \
  do {                                       \
    std::ostringstream pion_log_stream;      \
    pion_log_stream << MSG;                  \
    (LOG).log(LEVEL, pion_log_stream.str()); \
  } while (0)

#define PION_LOG_DEBUG(LOG, MSG) PION_LOG_AT_LEVEL(LOG, ::morva::logging::kLogLevel_Debug, MSG)
#define PION_LOG_INFO(LOG, MSG) PION_LOG_AT_LEVEL(LOG, ::morva::logging::kLogLevel_Information, MSG)
#define PION_LOG_WARN(LOG, MSG) PION_LOG_AT_LEVEL(LOG, ::morva::logging::kLogLevel_Warning, MSG)
#define PION_LOG_ERROR(LOG, MSG) PION_LOG_AT_LEVEL(LOG, ::morva::logging::kLogLevel_Error, MSG)
#define PION_LOG_FATAL(LOG, MSG) PION_LOG_AT_LEVEL(LOG, ::morva::logging::kLogLevel_Fatal, MSG)
