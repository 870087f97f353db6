/*
 * Checks proxy settings once, then picks a route from them for a single host. MakeProxyConfig
 * reduces the proxy text to one normalised URL but keeps the bypass text unparsed;
 * DecideProxyRoute has BypassListMatches split that text again on each call for a named proxy.
 * Nothing is shared between calls.
 */
#include "ProxyDecision.h"

#include <winhttp.h>

#include <cctype>

#include "RequestHeaders.h"
#include "Utf16.h"

namespace winhttp {
namespace {

bool IsListSeparator(char inChar) {
  // The cast matters: isspace is undefined for negative values, which UTF-8 bytes can be where
  // char is signed.
  return inChar == ';' || inChar == ',' || std::isspace(static_cast<unsigned char>(inChar));
}

// Later entries are ignored: " a:1;b:2" gives "a:1", and a list of separators alone gives an empty
// string.
std::string FirstEntry(const std::string& inList) {
  std::size_t begin = 0;
  while (begin < inList.size() && IsListSeparator(inList[begin])) ++begin;
  std::size_t end = begin;
  while (end < inList.size() && !IsListSeparator(inList[end])) ++end;
  return inList.substr(begin, end - begin);
}

bool GlobMatches(const char* inPattern, const char* inText) {
  if (*inPattern == 0) return *inText == 0;
  if (*inPattern == '*') {
    // The star tries each remaining suffix, the empty one included, so "*.a.com" matches "x.a.com"
    // but not "a.com".
    for (const char* rest = inText;; ++rest) {
      if (GlobMatches(inPattern + 1, rest)) return true;
      if (*rest == 0) return false;
    }
  }
  return *inText != 0 && *inPattern == *inText && GlobMatches(inPattern + 1, inText + 1);
}

// IPv6 literals have no dot to tell them from local names; dotted IPv4 addresses already fail the
// caller's dot test.
bool IsAddressLiteral(const std::string& inHost) {
  return inHost.find(':') != std::string::npos || (!inHost.empty() && inHost[0] == '[');
}

}  // namespace

// Writes outConfig only on success; the proxy and bypass texts are read for a named proxy alone.
DWORD MakeProxyConfig(DWORD inAccessType, LPCWSTR inProxy, LPCWSTR inBypass, ProxyConfig* outConfig) {
  ProxyConfig config;
  config.accessType = inAccessType;
  switch (inAccessType) {
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
    case WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY:
      *outConfig = config;
      return ERROR_SUCCESS;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  std::string proxy = FirstEntry(ToUtf8(inProxy));
  const std::string lowered = AsciiLowered(proxy);
  if (lowered.compare(0, 7, "http://") == 0) {
    proxy.erase(0, 7);
  } else if (lowered.find("://") != std::string::npos) {
    return ERROR_INVALID_PARAMETER;
  }
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  // Also refuses user info ("user@host") and per-scheme entries ("http=host").
  if (proxy.empty() || proxy.find_first_of("/?#@=") != std::string::npos) return ERROR_INVALID_PARAMETER;
  // A proxy without a port listens on the HTTP port.
  const std::size_t closeBracket = proxy.rfind(']');
  const std::size_t colon = proxy.rfind(':');
  const bool hasPort =
      colon != std::string::npos && (closeBracket == std::string::npos || colon > closeBracket);
  config.proxyUrl = "http://" + proxy + (hasPort ? "" : ":80");
  config.bypass = ToUtf8(inBypass);
  *outConfig = std::move(config);
  return ERROR_SUCCESS;
}

ProxyRoute DecideProxyRoute(const ProxyConfig& inConfig, const std::string& inHost) {
  switch (inConfig.accessType) {
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
      return ProxyRoute::kDirect;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      return BypassListMatches(inConfig.bypass, inHost) ? ProxyRoute::kDirect : ProxyRoute::kNamed;
    default:
      return ProxyRoute::kEnvironment;
  }
}

bool BypassListMatches(const std::string& inList, const std::string& inHost) {
  const std::string host = AsciiLowered(inHost);
  std::size_t position = 0;
  while (position < inList.size()) {
    while (position < inList.size() && IsListSeparator(inList[position])) ++position;
    std::size_t end = position;
    while (end < inList.size() && !IsListSeparator(inList[end])) ++end;
    const std::string entry = AsciiLowered(inList.substr(position, end - position));
    position = end;
    // Reached when separators end the list.
    if (entry.empty()) continue;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && !IsAddressLiteral(host)) return true;
    } else if (GlobMatches(entry.c_str(), host.c_str())) {
      return true;
    }
  }
  return false;
}

}  // namespace winhttp
