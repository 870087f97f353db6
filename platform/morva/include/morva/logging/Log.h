#pragma once

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>

#include "morva/Export.h"

namespace morva::logging {

enum LogLevel : std::int32_t {
  kLogLevel_Fatal = 2,
  kLogLevel_Error = 3,
  kLogLevel_Warning = 4,
  kLogLevel_Notice = 5,
  kLogLevel_Information = 6,
  kLogLevel_Debug = 7,
};

// One structured log record. Texts are fixed-size and null-terminated; a new record
// is zero-filled (empty texts, empty field values).
struct LogMessage {
  static constexpr std::size_t kStackFrames = 10;
  static constexpr std::size_t kFileSize = 256;
  static constexpr std::size_t kFunctionSize = 512;
  static constexpr std::size_t kCategorySize = 64;
  static constexpr std::size_t kFieldCount = 16;
  static constexpr std::size_t kFieldNameSize = 32;
  static constexpr std::size_t kMessageSize = 128;

  struct Field {
    char name[kFieldNameSize] = {};
    boost::any value;
  };

  std::int32_t level = 0;
  void* stackTrace[kStackFrames] = {};
  std::uint32_t stackTraceDepth = 0;
  std::uint32_t line = 0;
  char file[kFileSize] = {};
  char function[kFunctionSize] = {};
  char category[kCategorySize] = {};
  std::uint64_t timeMicrosUTC = 0;  // microseconds since 1970-01-01T00:00:00Z
  std::uint32_t thread = 0;
  Field fields[kFieldCount];
  char message[kMessageSize] = {};
};

// Receives every record handed to Log, on the thread that logs.
class MORVA_API LogSink {
 public:
  virtual ~LogSink();
  virtual void Write(const boost::shared_ptr<LogMessage>& record) = 0;
};

// True while a sink is installed.
MORVA_API bool LoggingIsEnabled() noexcept;
// Hands the record to the installed sink; without one the record is dropped.
MORVA_API void Log(const boost::shared_ptr<LogMessage>& record);
// Installs the host's sink (null removes it). No record reaches the previous sink once
// this returns.
MORVA_API void InstallLogSink(const boost::shared_ptr<LogSink>& sink);

// Copies text into a fixed-size field, cut to its size less the terminating zero.
MORVA_API void CopyLogText(char* destination, std::size_t destinationSize, const char* text) noexcept;

}  // namespace morva::logging
