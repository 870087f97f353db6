// The request header lines a caller adds, in order, with add and replace rules.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace winhttp {

struct HeaderField {
  std::string name;
  std::string value;
};

class HeaderList {
 public:
  // Lines are "Name: value", separated by CRLF or LF. With WINHTTP_ADDREQ_FLAG_REPLACE a
  // header already present (names compared without case) takes the new value, or is
  // removed when the value is empty; with WINHTTP_ADDREQ_FLAG_ADD as well, an absent one
  // is appended. Without REPLACE every line is appended. The call applies all lines or,
  // when one is malformed, none.
  DWORD Apply(std::string_view inLines, DWORD inModifiers);

  bool Contains(std::string_view inName) const;
  const std::vector<HeaderField>& Fields() const { return mFields; }

 private:
  void Append(std::string_view inName, std::string_view inValue);

  std::vector<HeaderField> mFields;
};

// Header names, schemes and codings compare in ASCII, whatever the process's locale.
inline char AsciiLower(char inChar) {
  return inChar >= 'A' && inChar <= 'Z' ? static_cast<char>(inChar - 'A' + 'a') : inChar;
}

inline std::string AsciiLowered(std::string inText) {
  for (char& c : inText) c = AsciiLower(c);
  return inText;
}

bool EqualsIgnoringCase(std::string_view inLeft, std::string_view inRight);

// A header name or a verb: one or more visible ASCII characters, none of them a separator.
bool IsToken(std::string_view inText);

}  // namespace winhttp
