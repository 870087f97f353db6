#pragma once

#include <cstdint>
#include <string>

namespace keln::test {

// The parts of an RFC 5424 message as the syslog handler writes it: seven header
// fields separated by single spaces, then the byte-order mark and the line.
struct SyslogMessage {
  std::string priorityAndVersion;
  std::string timestamp;
  std::string hostName;
  std::string appName;
  std::string procID;
  std::string messageID;
  std::string structuredData;
  std::string bomAndLine;

  // The header fields hold no space; what follows the seventh is taken whole.
  static bool Parse(const std::string& bytes, SyslogMessage& out) {
    std::string* fields[] = {
        &out.priorityAndVersion, &out.timestamp,     &out.hostName, &out.appName, &out.procID,
        &out.messageID,          &out.structuredData};
    std::size_t at = 0;
    for (std::string* field : fields) {
      const std::size_t space = bytes.find(' ', at);
      if (space == std::string::npos) return false;
      *field = bytes.substr(at, space - at);
      at = space + 1;
    }
    out.bomAndLine = bytes.substr(at);
    return true;
  }

  std::uint64_t MessageIDNumber() const { return std::stoull(messageID); }
  // The line without the byte-order mark, or the whole rest when the mark is missing.
  std::string Line() const {
    return bomAndLine.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bomAndLine.substr(3) : bomAndLine;
  }
};

}  // namespace keln::test
