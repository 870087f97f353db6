// Header lines in libcurl's list form, owned. A plain list, not a libcurl handle: it may
// be built on any thread and handed to the I/O thread. The lines share one block and the
// list's links another, instead of two allocations for every line.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace winhttp {

class CurlHeaderList {
 public:
  // A move keeps both blocks where they are, and so every link valid.
  CurlHeaderList() = default;
  CurlHeaderList(CurlHeaderList&&) noexcept = default;
  CurlHeaderList& operator=(CurlHeaderList&&) noexcept = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  // Room for this many lines of this many bytes in all, so that appending them moves nothing.
  void Reserve(std::size_t inLines, std::size_t inBytes);
  // A line as libcurl takes it; like a C string, it ends at a null.
  void Append(std::string_view inLine);
  // "Name: value", or "Name;" for an empty value: libcurl sends "Name;" as an empty
  // header, while "Name:" would remove one of its own.
  void AppendField(std::string_view inName, std::string_view inValue);
  // Null while the list is empty.
  curl_slist* Get() const { return mLinks.empty() ? nullptr : const_cast<curl_slist*>(mLinks.data()); }

 private:
  struct Blocks {
    const char* text;
    const curl_slist* links;
  };
  Blocks Where() const { return Blocks{mText.data(), mLinks.data()}; }
  // Room for this many more bytes at the end of mText.
  char* Extend(std::size_t inBytes);
  // Ends the line that starts at inStart of mText with its null and links it; inBefore is
  // where the blocks were before its bytes went in.
  void EndLine(std::size_t inStart, Blocks inBefore);
  // Points every link at its line and at the next link again, after either block moved.
  void Relink();

  std::vector<char> mText;  // the lines, each ending in a null
  std::vector<curl_slist> mLinks;
};

}  // namespace winhttp
