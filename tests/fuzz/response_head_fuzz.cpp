// Any bytes as response header lines, fed one line at a time as libcurl hands them over:
// the reader must never crash, and every head it finishes is one well-formed block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ResponseHead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  winhttp::HeadReader reader;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
    const std::string_view line = input.substr(0, length);
    input.remove_prefix(length);

    const int status = winhttp::ParseStatusLine(line);
    if (status < 0 || status > 999) std::abort();
    if (status != 0 && line.compare(0, 5, "HTTP/") != 0) std::abort();

    const winhttp::ResponseHeadPtr head = reader.AddLine(line);
    if (!head) continue;
    const std::string& raw = head->Raw();
    // At least a status line and the blank line, and it ends the block exactly once.
    if (raw.size() < 4 || raw.compare(raw.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
    if (raw.find("\r\n\r\n") != raw.size() - 4) std::abort();
    const std::string_view first(raw.data(), raw.find("\r\n"));
    if (head->Status() != winhttp::ParseStatusLine(first)) std::abort();
    if (head->LocationIsPlainHttp() && !head->HasLocation()) std::abort();
    if (head->RawText().size() > raw.size()) std::abort();
  }
  return 0;
}
