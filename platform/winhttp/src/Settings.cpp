/*
 * Validates timeout and proxy settings and stores them in the structures passed in. Timeouts are
 * written only after their checks succeed, so a refused value leaves them as they were. Proxy data
 * goes on to MakeProxyConfig, whose result is returned unchanged.
 */
#include "Settings.h"

#include <cstring>

namespace winhttp {
namespace {

// Both -1 and 0 give 0, 5000 stays 5000, and -2 returns false with outLimit untouched.
bool ToLimit(int inValue, DWORD* outLimit) {
  if (inValue < -1) return false;
  *outLimit = inValue <= 0 ? 0 : static_cast<DWORD>(inValue);
  return true;
}

}  // namespace

DWORD ApplyTimeouts(Timeouts& ioTimeouts, int inResolve, int inConnect, int inSend, int inReceive) {
  // Working on a copy makes the four values take effect together: if inReceive is -2, the three
  // already converted are dropped too. receiveResponseMs keeps its value.
  Timeouts updated = ioTimeouts;
  if (!ToLimit(inResolve, &updated.resolveMs) || !ToLimit(inConnect, &updated.connectMs) ||
      !ToLimit(inSend, &updated.sendMs) || !ToLimit(inReceive, &updated.receiveMs)) {
    return ERROR_INVALID_PARAMETER;
  }
  ioTimeouts = updated;
  return ERROR_SUCCESS;
}

DWORD ReadDwordOption(LPVOID inBuffer, DWORD inLength, DWORD* outValue) {
  if (inBuffer == nullptr || inLength != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
  // Copying the bytes avoids relying on the buffer being aligned for a DWORD.
  std::memcpy(outValue, inBuffer, sizeof(DWORD));
  return ERROR_SUCCESS;
}

DWORD ApplySharedOption(Timeouts& ioTimeouts, ProxyConfig& ioProxy, DWORD inOption, LPVOID inBuffer,
                        DWORD inLength) {
  DWORD value = 0;
  switch (inOption) {
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT: {
      const DWORD error = ReadDwordOption(inBuffer, inLength, &value);
      if (error != ERROR_SUCCESS) return error;
      // As for WinHttpSetTimeouts, 0 and the all-ones value (-1) mean no limit.
      if (value == 0xFFFFFFFF) value = 0;
      (inOption == WINHTTP_OPTION_RECEIVE_TIMEOUT ? ioTimeouts.receiveMs : ioTimeouts.receiveResponseMs) =
          value;
      return ERROR_SUCCESS;
    }
    case WINHTTP_OPTION_PROXY: {
      if (inBuffer == nullptr || inLength < sizeof(WINHTTP_PROXY_INFO)) return ERROR_INVALID_PARAMETER;
      const auto* info = static_cast<const WINHTTP_PROXY_INFO*>(inBuffer);
      return MakeProxyConfig(info->dwAccessType, info->lpszProxy, info->lpszProxyBypass, &ioProxy);
    }
    default:
      return ERROR_WINHTTP_INVALID_OPTION;
  }
}

}  // namespace winhttp
