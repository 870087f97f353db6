// The settings a request inherits from its session when it is opened, and the options
// that sessions and requests both take.
#pragma once

#include <winhttp.h>

#include <string>

#include "ProxyDecision.h"

namespace winhttp {

// Milliseconds; 0 means no limit.
struct Timeouts {
  DWORD resolveMs = 0;
  DWORD connectMs = 60000;
  DWORD sendMs = 30000;
  DWORD receiveMs = 30000;
  DWORD receiveResponseMs = 90000;
};

struct RequestDefaults {
  std::string agent;
  ProxyConfig proxy;
  Timeouts timeouts;
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD mask = 0;
};

// WinHttpSetTimeouts' values: 0 and -1 mean no limit, other negative values are refused.
DWORD ApplyTimeouts(Timeouts& ioTimeouts, int inResolve, int inConnect, int inSend, int inReceive);

// The receive timeouts and the proxy. Returns ERROR_WINHTTP_INVALID_OPTION for any
// other option.
DWORD ApplySharedOption(Timeouts& ioTimeouts, ProxyConfig& ioProxy, DWORD inOption, LPVOID inBuffer,
                        DWORD inLength);

// A DWORD option's value, or ERROR_INVALID_PARAMETER when the buffer is not one.
DWORD ReadDwordOption(LPVOID inBuffer, DWORD inLength, DWORD* outValue);

}  // namespace winhttp
