// Any UTF-16 text as a URL for WinHttpCrackUrl: it must fail cleanly or give parts that
// lie inside the URL, in order, with a scheme it knows.
#include <winhttp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void CheckInside(const char16_t* inUrl, std::size_t inLength, const char16_t* inPart, DWORD inPartLength) {
  if (inPart == nullptr) {
    if (inPartLength != 0) std::abort();
    return;
  }
  if (inPart < inUrl || inPart + inPartLength > inUrl + inLength) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the length is given; the rest is UTF-16, two bytes a unit.
  const bool nullTerminated = (data[0] & 1) != 0;
  std::u16string url((size - 1) / 2, u'\0');
  if (!url.empty()) std::memcpy(&url[0], data + 1, url.size() * sizeof(char16_t));
  if (nullTerminated) url = url.substr(0, url.find(u'\0'));
  if (url.empty() && !nullTerminated) return 0;

  URL_COMPONENTS parts;
  std::memset(&parts, 0, sizeof parts);
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  const DWORD length = nullTerminated ? 0 : static_cast<DWORD>(url.size());
  if (!WinHttpCrackUrl(url.c_str(), length, 0, &parts)) {
    const DWORD error = GetLastError();
    if (error != ERROR_WINHTTP_INVALID_URL && error != ERROR_WINHTTP_UNRECOGNIZED_SCHEME) std::abort();
    return 0;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) std::abort();
  const char16_t* begin = url.c_str();
  CheckInside(begin, url.size(), parts.lpszScheme, parts.dwSchemeLength);
  CheckInside(begin, url.size(), parts.lpszHostName, parts.dwHostNameLength);
  CheckInside(begin, url.size(), parts.lpszUserName, parts.dwUserNameLength);
  CheckInside(begin, url.size(), parts.lpszPassword, parts.dwPasswordLength);
  CheckInside(begin, url.size(), parts.lpszUrlPath, parts.dwUrlPathLength);
  CheckInside(begin, url.size(), parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The scheme opens the URL; the host comes after it, the path after the host.
  if (parts.lpszScheme != begin) std::abort();
  if (parts.lpszHostName != nullptr && parts.lpszHostName < begin + parts.dwSchemeLength) std::abort();
  if (parts.lpszUrlPath != nullptr && parts.lpszHostName != nullptr && parts.dwUrlPathLength != 0 &&
      parts.lpszUrlPath < parts.lpszHostName + parts.dwHostNameLength)
    std::abort();
  return 0;
}
