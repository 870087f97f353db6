#include "RequestHeaders.h"

#include <winhttp.h>

#include <algorithm>
#include <cctype>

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

bool ParseLine(std::string_view inLine, HeaderField* outField) {
  const std::size_t colon = inLine.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = Trimmed(inLine.substr(0, colon));
  const std::string_view value = Trimmed(inLine.substr(colon + 1));
  if (!IsToken(name)) return false;
  if (!std::all_of(value.begin(), value.end(), IsValueCharacter)) return false;
  outField->name.assign(name);
  outField->value.assign(value);
  return true;
}

}  // namespace

bool IsToken(std::string_view inText) {
  const auto isTokenCharacter = [](char inChar) {
    const auto c = static_cast<unsigned char>(inChar);
    return c > 0x20 && c < 0x7F &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(inChar) == std::string_view::npos;
  };
  return !inText.empty() && std::all_of(inText.begin(), inText.end(), isTokenCharacter);
}

bool EqualsIgnoringCase(std::string_view inLeft, std::string_view inRight) {
  return inLeft.size() == inRight.size() &&
         std::equal(inLeft.begin(), inLeft.end(), inRight.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

DWORD HeaderList::Apply(std::string_view inLines, DWORD inModifiers) {
  if ((inModifiers & ~DWORD{WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE}) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<HeaderField> parsed;
  while (!inLines.empty()) {
    std::size_t end = inLines.find('\n');
    std::string_view line = inLines.substr(0, end);
    inLines.remove_prefix(end == std::string_view::npos ? inLines.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trimmed(line).empty()) continue;
    HeaderField field;
    if (!ParseLine(line, &field)) return ERROR_INVALID_PARAMETER;
    parsed.push_back(std::move(field));
  }
  if (parsed.empty()) return ERROR_INVALID_PARAMETER;

  const bool replace = (inModifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0;
  const bool add = (inModifiers & WINHTTP_ADDREQ_FLAG_ADD) != 0;
  if (replace && !add) {
    for (const HeaderField& field : parsed) {
      if (!Contains(field.name)) return ERROR_WINHTTP_HEADER_NOT_FOUND;
    }
  }
  for (HeaderField& field : parsed) {
    if (!replace) {
      mFields.push_back(std::move(field));
      continue;
    }
    const std::string name = field.name;
    auto same = [&name](const HeaderField& existing) { return EqualsIgnoringCase(existing.name, name); };
    auto first = std::find_if(mFields.begin(), mFields.end(), same);
    if (first == mFields.end()) {
      // Add-and-replace adds a header that is not there, an empty one included.
      mFields.push_back(std::move(field));
      continue;
    }
    const bool remove = field.value.empty();
    if (!remove) *first = std::move(field);
    const auto keep = remove ? first : first + 1;
    mFields.erase(std::remove_if(keep, mFields.end(), same), mFields.end());
  }
  return ERROR_SUCCESS;
}

bool HeaderList::Contains(std::string_view inName) const {
  return std::any_of(mFields.begin(), mFields.end(),
                     [inName](const HeaderField& field) { return EqualsIgnoringCase(field.name, inName); });
}

}  // namespace winhttp
