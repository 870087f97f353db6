#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "keln/HTTPTypes.h"

namespace keln::win {

// A request's header lines, handed to WinHTTP in one call rather than one call per line.
// The layer applies the lines of one call in order, as separate calls would; a call it
// refuses changes nothing, and then the lines go one by one, so that a line it refuses
// is the only one lost, as it would be with a call per line.
//
// The block is written in UTF-16 as it is built, the fixed lines straight from UTF-16
// text: no UTF-8 copy of the whole block is made and converted afterwards.
class HeaderBlock {
 public:
  // Room for this many lines of a usual length, so that building the block seldom
  // allocates more than once.
  explicit HeaderBlock(std::size_t expectedLines);
  // A whole line without its line end.
  void Add(std::u16string_view line);
  // "name:" and, when the value is not empty, a blank and the value (UTF-8).
  void AddLine(const ImmutableString& name, std::string_view value);
  // With WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE; results are not reported.
  void AddTo(HINTERNET request) const;

 private:
  void EndLine();

  morva::UTF16String mText;                                  // the lines, each ended by CR LF
  std::vector<std::size_t, Allocator<std::size_t>> mStarts;  // where each line begins in mText
};

// Appends UTF-8 text as UTF-16, as morva::string::UTF8to16 converts it; its ASCII run is
// widened in place.
void AppendUTF8AsUTF16(morva::UTF16String& out, std::string_view utf8);

}  // namespace keln::win
