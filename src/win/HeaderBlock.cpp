#include "win/HeaderBlock.h"

#include <morva/string/Conversion.h>

#include "TextView.h"

namespace keln::win {
namespace {

constexpr DWORD kAddOrReplace = WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;
constexpr std::u16string_view kLineEnd = u"\r\n";
constexpr std::size_t kUsualLineLength = 64;

}  // namespace

void AppendUTF8AsUTF16(morva::UTF16String& out, std::string_view utf8) {
  std::size_t ascii = 0;
  while (ascii < utf8.size() && static_cast<unsigned char>(utf8[ascii]) < 0x80) ++ascii;
  const std::size_t start = out.size();
  out.resize(start + ascii);
  for (std::size_t i = 0; i < ascii; ++i) out[start + i] = static_cast<char16_t>(utf8[i]);
  // An ASCII byte is a whole character, so the rest converts as it would within the whole.
  if (ascii < utf8.size()) out += morva::string::UTF8to16(utf8.data() + ascii, utf8.size() - ascii);
}

HeaderBlock::HeaderBlock(std::size_t expectedLines) {
  mText.reserve(expectedLines * kUsualLineLength);
  mStarts.reserve(expectedLines);
}

void HeaderBlock::Add(std::u16string_view line) {
  mStarts.push_back(mText.size());
  mText += line;
  EndLine();
}

void HeaderBlock::AddLine(const ImmutableString& name, std::string_view value) {
  mStarts.push_back(mText.size());
  AppendUTF8AsUTF16(mText, TextView(name));
  mText += u':';
  if (!value.empty()) {
    mText += u' ';
    AppendUTF8AsUTF16(mText, value);
  }
  EndLine();
}

void HeaderBlock::EndLine() { mText += kLineEnd; }

void HeaderBlock::AddTo(HINTERNET request) const {
  if (mStarts.empty()) return;
  // The length is given, so that a NUL inside a line makes the layer refuse the block
  // instead of cutting off the lines after it.
  const bool fits = mText.size() < static_cast<DWORD>(-1);
  if (fits &&
      WinHttpAddRequestHeaders(request, mText.c_str(), static_cast<DWORD>(mText.size()), kAddOrReplace))
    return;
  for (std::size_t i = 0; i < mStarts.size(); ++i) {
    const std::size_t end = (i + 1 < mStarts.size() ? mStarts[i + 1] : mText.size()) - kLineEnd.size();
    const morva::UTF16String line = mText.substr(mStarts[i], end - mStarts[i]);
    WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(-1), kAddOrReplace);
  }
}

}  // namespace keln::win
