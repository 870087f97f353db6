#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "keln/HTTPTypes.h"

namespace keln::win {

// "name:" and, when the value is not empty, a blank and the value: a request header line.
void FormatHeaderLine(std::string& out, std::string_view name, std::string_view value);

// A request's header lines, handed to WinHTTP in one call rather than one call per line.
// The layer applies the lines of one call in order, as separate calls would; a call it
// refuses changes nothing, and then the lines go one by one, so that a line it refuses
// is the only one lost, as it would be with a call per line.
class HeaderBlock {
 public:
  // Room for this many lines of a usual length, so that building the block seldom
  // allocates more than once.
  explicit HeaderBlock(std::size_t expectedLines);
  void Add(std::string_view line);
  void AddLine(const ImmutableString& name, std::string_view value);
  // With WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE; results are not reported.
  void AddTo(HINTERNET request) const;

 private:
  std::string mText;                 // the lines, each ended by CR LF
  std::vector<std::size_t> mStarts;  // where each line begins in mText
};

}  // namespace keln::win
