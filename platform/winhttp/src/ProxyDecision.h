// Which proxy, if any, carries a request to a given host.
#pragma once

#include <windows.h>

#include <string>

namespace winhttp {

struct ProxyConfig {
  DWORD accessType = 0;
  std::string proxyUrl;  // "http://host:port" for a named proxy
  std::string bypass;    // the bypass list as given
};

enum class ProxyRoute {
  kEnvironment,  // the http_proxy, https_proxy and no_proxy convention
  kDirect,
  kNamed,
};

// Validates an access type with its proxy text ("host:port", optionally "http://") and
// bypass list. Returns ERROR_SUCCESS or ERROR_INVALID_PARAMETER.
DWORD MakeProxyConfig(DWORD inAccessType, LPCWSTR inProxy, LPCWSTR inBypass, ProxyConfig* outConfig);

// Decided per request and per redirect hop, from the host that hop goes to.
ProxyRoute DecideProxyRoute(const ProxyConfig& inConfig, const std::string& inHost);

// "<local>" matches host names without a dot; any other entry is a host pattern in which
// '*' stands for any run of characters, compared without case.
bool BypassListMatches(const std::string& inList, const std::string& inHost);

}  // namespace winhttp
