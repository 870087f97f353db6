// WinHttpCrackUrl: splits an http or https URL into its parts.
#include <winhttp.h>

#include <string_view>

namespace {

// Offsets into the URL instead of pointers, so Crack needs only a view; Deliver adds them to the
// caller's pointer. The default is an empty part at the URL's start.
struct Part {
  std::size_t begin = 0;
  std::size_t length = 0;
};

struct CrackedUrl {
  Part scheme, user, password, host, path, extra;
  INTERNET_SCHEME kind = 0;
  INTERNET_PORT port = 0;
};

bool IsAsciiLetter(char16_t inChar) {
  return (inChar >= u'a' && inChar <= u'z') || (inChar >= u'A' && inChar <= u'Z');
}
bool IsDigit(char16_t inChar) { return inChar >= u'0' && inChar <= u'9'; }

// Only ASCII letters of inText are folded, so inLower must already be lower case.
bool EqualsIgnoringCase(std::u16string_view inText, std::u16string_view inLower) {
  if (inText.size() != inLower.size()) return false;
  for (std::size_t i = 0; i < inText.size(); ++i) {
    char16_t c = inText[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != inLower[i]) return false;
  }
  return true;
}

// Code units above 0x7F pass, so a host need not be ASCII.
bool IsHostCharacter(char16_t inChar) {
  return inChar > u' ' && inChar != 0x7F && inChar != u'/' && inChar != u'\\' && inChar != u'@' &&
         inChar != u'?' && inChar != u'#';
}

// Returns ERROR_SUCCESS or the code to fail with.
DWORD Crack(std::u16string_view inUrl, bool inSplitExtra, CrackedUrl* out) {
  const std::size_t colon = inUrl.find(u':');
  // Near the end of the URL substr returns fewer than three characters, so "http:/" fails the
  // comparison without reading past the end.
  if (colon == std::u16string_view::npos || colon == 0 || inUrl.substr(colon, 3) != u"://") {
    return ERROR_WINHTTP_INVALID_URL;
  }
  const std::u16string_view scheme = inUrl.substr(0, colon);
  if (!IsAsciiLetter(scheme[0])) return ERROR_WINHTTP_INVALID_URL;
  for (char16_t c : scheme) {
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != u'+' && c != u'-' && c != u'.')
      return ERROR_WINHTTP_INVALID_URL;
  }
  out->scheme = {0, colon};
  if (EqualsIgnoringCase(scheme, u"http")) {
    out->kind = INTERNET_SCHEME_HTTP;
  } else if (EqualsIgnoringCase(scheme, u"https")) {
    out->kind = INTERNET_SCHEME_HTTPS;
  } else {
    // A well-formed scheme such as "ftp" gets this code, while a malformed one has already failed
    // as an invalid URL.
    return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
  }

  const std::size_t authorityBegin = colon + 3;
  std::size_t authorityEnd = inUrl.find_first_of(u"/?#", authorityBegin);
  if (authorityEnd == std::u16string_view::npos) authorityEnd = inUrl.size();

  std::size_t hostBegin = authorityBegin;
  // The last @ inside the authority ends the credentials, so a user name may itself contain one.
  // An @ in the path or query is outside the searched range.
  const std::size_t at = inUrl.substr(0, authorityEnd).rfind(u'@');
  if (at != std::u16string_view::npos && at >= authorityBegin) {
    const std::size_t userColon = inUrl.substr(0, at).find(u':', authorityBegin);
    if (userColon != std::u16string_view::npos) {
      out->user = {authorityBegin, userColon - authorityBegin};
      out->password = {userColon + 1, at - userColon - 1};
    } else {
      out->user = {authorityBegin, at - authorityBegin};
      out->password = {at, 0};
    }
    hostBegin = at + 1;
  }

  std::size_t hostEnd = authorityEnd;
  std::size_t portBegin = authorityEnd;
  // A bracketed host contains colons of its own, so the port can only start after the closing
  // bracket. The brackets stay part of the host.
  if (hostBegin < authorityEnd && inUrl[hostBegin] == u'[') {
    const std::size_t close = inUrl.substr(0, authorityEnd).find(u']', hostBegin);
    if (close == std::u16string_view::npos) return ERROR_WINHTTP_INVALID_URL;
    hostEnd = close + 1;
    if (hostEnd < authorityEnd) {
      if (inUrl[hostEnd] != u':') return ERROR_WINHTTP_INVALID_URL;
      portBegin = hostEnd + 1;
    }
  } else {
    // With a second colon, the port would start after the first, and the digit check below refuses
    // the other.
    const std::size_t portColon = inUrl.substr(0, authorityEnd).find(u':', hostBegin);
    if (portColon != std::u16string_view::npos) {
      hostEnd = portColon;
      portBegin = portColon + 1;
    }
    for (std::size_t i = hostBegin; i < hostEnd; ++i) {
      if (!IsHostCharacter(inUrl[i])) return ERROR_WINHTTP_INVALID_URL;
    }
  }
  if (hostEnd == hostBegin) return ERROR_WINHTTP_INVALID_URL;
  out->host = {hostBegin, hostEnd - hostBegin};

  out->port = out->kind == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (portBegin < authorityEnd) {
    unsigned long port = 0;
    for (std::size_t i = portBegin; i < authorityEnd; ++i) {
      if (!IsDigit(inUrl[i])) return ERROR_WINHTTP_INVALID_URL;
      port = port * 10 + (inUrl[i] - u'0');
      // Checking after each digit keeps the number at 655359 or less, so a long run of digits
      // cannot overflow it.
      if (port > 65535) return ERROR_WINHTTP_INVALID_URL;
    }
    if (port == 0) return ERROR_WINHTTP_INVALID_URL;
    out->port = static_cast<INTERNET_PORT>(port);
  }

  std::size_t pathEnd = inUrl.size();
  if (inSplitExtra) {
    pathEnd = inUrl.find_first_of(u"?#", authorityEnd);
    if (pathEnd == std::u16string_view::npos) pathEnd = inUrl.size();
  }
  out->path = {authorityEnd, pathEnd - authorityEnd};
  out->extra = {pathEnd, inUrl.size() - pathEnd};
  return ERROR_SUCCESS;
}

bool IsRequested(LPWSTR inPointer, DWORD inLength) { return inPointer != nullptr || inLength != 0; }

// A part asked for with a null pointer comes back pointing into the URL; one asked for
// with a buffer is copied into it with a terminator.
DWORD Deliver(LPCWSTR inUrl, const Part& inPart, LPWSTR& ioPointer, DWORD& ioLength) {
  if (!IsRequested(ioPointer, ioLength)) return ERROR_SUCCESS;
  // The result has no terminator of its own, so the caller must use the length, and it is valid
  // only as long as the URL's memory.
  if (ioPointer == nullptr) {
    ioPointer = const_cast<LPWSTR>(inUrl + inPart.begin);
    ioLength = static_cast<DWORD>(inPart.length);
    return ERROR_SUCCESS;
  }
  // The two lengths differ: a host of 4 characters needs 5 with its terminator, and 5 is reported
  // when the buffer is too small, but 4 after a successful copy.
  if (ioLength < inPart.length + 1) {
    ioLength = static_cast<DWORD>(inPart.length + 1);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  for (std::size_t i = 0; i < inPart.length; ++i) ioPointer[i] = inUrl[inPart.begin + i];
  ioPointer[inPart.length] = 0;
  ioLength = static_cast<DWORD>(inPart.length);
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" BOOL WinHttpCrackUrl(LPCWSTR inUrl, DWORD inUrlLength, DWORD inFlags,
                                LPURL_COMPONENTS ioComponents) {
  if (inUrl == nullptr || ioComponents == nullptr || ioComponents->dwStructSize != sizeof(URL_COMPONENTS) ||
      inFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::size_t length = inUrlLength;
  // Zero means the URL is null-terminated; any other length is taken as given and no terminator is
  // looked for.
  if (length == 0) {
    while (inUrl[length] != 0) ++length;
  }
  URL_COMPONENTS& parts = *ioComponents;
  // A caller that does not ask for the extra part gets it as the end of the path instead.
  const bool splitExtra = IsRequested(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  CrackedUrl cracked;
  DWORD error = Crack(std::u16string_view(inUrl, length), splitExtra, &cracked);
  if (error == ERROR_SUCCESS) {
    // The members are references, so Deliver updates the caller's own pointers and lengths.
    const struct {
      const Part& part;
      LPWSTR& pointer;
      DWORD& length;
    } deliveries[] = {
        {cracked.scheme, parts.lpszScheme, parts.dwSchemeLength},
        {cracked.host, parts.lpszHostName, parts.dwHostNameLength},
        {cracked.user, parts.lpszUserName, parts.dwUserNameLength},
        {cracked.password, parts.lpszPassword, parts.dwPasswordLength},
        {cracked.path, parts.lpszUrlPath, parts.dwUrlPathLength},
        {cracked.extra, parts.lpszExtraInfo, parts.dwExtraInfoLength},
    };
    // The loop goes on after a failure, so one call reports the needed size for every buffer that
    // is too small. Parts that fit are already written even though the call then fails.
    for (const auto& delivery : deliveries) {
      const DWORD partError = Deliver(inUrl, delivery.part, delivery.pointer, delivery.length);
      if (partError != ERROR_SUCCESS) error = partError;
    }
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Scheme and port are stored only when every requested part was delivered.
  parts.nScheme = cracked.kind;
  parts.nPort = cracked.port;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
