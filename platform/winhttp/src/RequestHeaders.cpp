#include "RequestHeaders.h"

#include <winhttp.h>

#include <algorithm>
#include <array>

namespace winhttp {
namespace {

std::string_view Trimmed(std::string_view inText) {
  while (!inText.empty() && (inText.front() == ' ' || inText.front() == '\t')) inText.remove_prefix(1);
  while (!inText.empty() && (inText.back() == ' ' || inText.back() == '\t')) inText.remove_suffix(1);
  return inText;
}

bool IsValueCharacter(char inChar) {
  const auto c = static_cast<unsigned char>(inChar);
  return c == '\t' || c >= 0x20;
}

struct ParsedLine {
  std::string_view name;
  std::string_view value;
};

bool ParseLine(std::string_view inLine, ParsedLine* outLine) {
  const std::size_t colon = inLine.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = Trimmed(inLine.substr(0, colon));
  const std::string_view value = Trimmed(inLine.substr(colon + 1));
  if (!IsToken(name)) return false;
  if (!std::all_of(value.begin(), value.end(), IsValueCharacter)) return false;
  *outLine = ParsedLine{name, value};
  return true;
}

// The lines that are not blank, in order; false at a malformed one.
bool ParseLines(std::string_view inLines, std::vector<ParsedLine>* outLines) {
  while (!inLines.empty()) {
    const std::size_t end = inLines.find('\n');
    std::string_view line = inLines.substr(0, end);
    inLines.remove_prefix(end == std::string_view::npos ? inLines.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trimmed(line).empty()) continue;
    ParsedLine parsed;
    if (!ParseLine(line, &parsed)) return false;
    outLines->push_back(parsed);
  }
  return true;
}

// The characters of HTTP's token rule: visible ASCII other than the separators.
constexpr std::array<bool, 128> kTokenCharacters = [] {
  std::array<bool, 128> table{};
  for (std::size_t c = 0x21; c < 0x7F; ++c) table[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

}  // namespace

bool IsToken(std::string_view inText) {
  const auto isTokenCharacter = [](char inChar) {
    const auto c = static_cast<unsigned char>(inChar);
    return c < kTokenCharacters.size() && kTokenCharacters[c];
  };
  return !inText.empty() && std::all_of(inText.begin(), inText.end(), isTokenCharacter);
}

bool EqualsIgnoringCase(std::string_view inLeft, std::string_view inRight) {
  return inLeft.size() == inRight.size() &&
         std::equal(inLeft.begin(), inLeft.end(), inRight.begin(),
                    [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

DWORD HeaderList::Apply(std::string_view inLines, DWORD inModifiers) {
  if ((inModifiers & ~DWORD{WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE}) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const bool replace = (inModifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0;
  const bool add = (inModifiers & WINHTTP_ADDREQ_FLAG_ADD) != 0;
  // All lines are checked before any is applied, so that a bad one leaves the list as it
  // was. They are parsed once: the views point into the caller's text, which outlives the call.
  constexpr std::size_t kUsualLines = 8;
  std::vector<ParsedLine> lines;
  lines.reserve(kUsualLines);
  if (!ParseLines(inLines, &lines) || lines.empty()) return ERROR_INVALID_PARAMETER;
  if (replace && !add) {
    const bool allPresent = std::all_of(lines.begin(), lines.end(),
                                        [this](const ParsedLine& inLine) { return Contains(inLine.name); });
    if (!allPresent) return ERROR_WINHTTP_HEADER_NOT_FOUND;
  }

  for (const ParsedLine& line : lines) {
    if (!replace) {
      Append(line.name, line.value);
      continue;
    }
    auto same = [&line](const HeaderField& existing) { return EqualsIgnoringCase(existing.name, line.name); };
    auto first = std::find_if(mFields.begin(), mFields.end(), same);
    if (first == mFields.end()) {
      // Add-and-replace adds a header that is not there, an empty one included.
      Append(line.name, line.value);
      continue;
    }
    const bool remove = line.value.empty();
    if (!remove) {
      first->name.assign(line.name);
      first->value.assign(line.value);
    }
    const auto keep = remove ? first : first + 1;
    mFields.erase(std::remove_if(keep, mFields.end(), same), mFields.end());
  }
  return ERROR_SUCCESS;
}

void HeaderList::Append(std::string_view inName, std::string_view inValue) {
  // Requests usually carry a few headers: room for them at once, not growth from one.
  constexpr std::size_t kUsualFields = 4;
  if (mFields.empty()) mFields.reserve(kUsualFields);
  mFields.push_back(HeaderField{std::string(inName), std::string(inValue)});
}

bool HeaderList::Contains(std::string_view inName) const {
  return std::any_of(mFields.begin(), mFields.end(),
                     [inName](const HeaderField& field) { return EqualsIgnoringCase(field.name, inName); });
}

}  // namespace winhttp
