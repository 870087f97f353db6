#pragma once

#include <cctype>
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

// Whether the text has the shape: '9' stands for a decimal digit, 'x' for a hex digit,
// any other character for itself.
inline bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool fits = shape[i] == '9'   ? std::isdigit(c) != 0
                      : shape[i] == 'x' ? std::isxdigit(c) != 0
                                        : c == shape[i];
    if (!fits) return false;
  }
  return true;
}

// A timestamp of the handler: the fraction only when the second is not whole.
inline bool IsSyslogTimestamp(const std::string& text) {
  return HasShape(text, "9999-99-99T99:99:99Z") || HasShape(text, "9999-99-99T99:99:99.999999Z");
}

inline bool IsGuidText(const std::string& text) {
  return HasShape(text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
}

}  // namespace keln::test
