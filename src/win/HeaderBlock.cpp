#include "win/HeaderBlock.h"

#include <morva/string/Conversion.h>

#include "TextView.h"

namespace keln::win {
namespace {

constexpr DWORD kAddOrReplace = WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kUsualLineLength = 64;

}  // namespace

void FormatHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ':';
  if (!value.empty()) {
    out += ' ';
    out += value;
  }
}

HeaderBlock::HeaderBlock(std::size_t expectedLines) {
  mText.reserve(expectedLines * kUsualLineLength);
  mStarts.reserve(expectedLines);
}

void HeaderBlock::Add(std::string_view line) {
  mStarts.push_back(mText.size());
  mText += line;
  mText += kLineEnd;
}

void HeaderBlock::AddLine(const ImmutableString& name, std::string_view value) {
  mStarts.push_back(mText.size());
  FormatHeaderLine(mText, TextView(name), value);
  mText += kLineEnd;
}

void HeaderBlock::AddTo(HINTERNET request) const {
  if (mStarts.empty()) return;
  // The length is given, so that a NUL inside a line makes the layer refuse the block
  // instead of cutting off the lines after it.
  const morva::UTF16String block = morva::string::UTF8to16(mText.data(), mText.size());
  const bool fits = block.size() < static_cast<DWORD>(-1);
  if (fits &&
      WinHttpAddRequestHeaders(request, block.c_str(), static_cast<DWORD>(block.size()), kAddOrReplace))
    return;
  for (std::size_t i = 0; i < mStarts.size(); ++i) {
    const std::size_t end = (i + 1 < mStarts.size() ? mStarts[i + 1] : mText.size()) - kLineEnd.size();
    const morva::UTF16String line = morva::string::UTF8to16(mText.data() + mStarts[i], end - mStarts[i]);
    WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1), kAddOrReplace);
  }
}

}  // namespace keln::win
