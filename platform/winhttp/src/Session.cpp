/*
 * Keeps the defaults for a session's requests behind one mutex, so setters and readers may run on
 * different threads. Defaults hands out a copy taken under the lock; later changes to the session
 * do not alter it.
 */
#include "Session.h"

namespace winhttp {

RequestDefaults Session::Defaults() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDefaults;
}

DWORD Session::SetTimeouts(int inResolve, int inConnect, int inSend, int inReceive) {
  std::lock_guard<std::mutex> lock(mMutex);
  return ApplyTimeouts(mDefaults.timeouts, inResolve, inConnect, inSend, inReceive);
}

DWORD Session::SetOption(DWORD inOption, LPVOID inBuffer, DWORD inLength) {
  std::lock_guard<std::mutex> lock(mMutex);
  const DWORD error = ApplySharedOption(mDefaults.timeouts, mDefaults.proxy, inOption, inBuffer, inLength);
  // Known options that only a request takes.
  if (error == ERROR_WINHTTP_INVALID_OPTION && inOption == WINHTTP_OPTION_DISABLE_FEATURE) {
    return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  }
  return error;
}

WINHTTP_STATUS_CALLBACK Session::SetCallback(WINHTTP_STATUS_CALLBACK inCallback, DWORD inMask) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Read and replaced under one lock, so concurrent callers each get the callback they actually
  // displaced.
  WINHTTP_STATUS_CALLBACK previous = mDefaults.callback;
  mDefaults.callback = inCallback;
  mDefaults.mask = inMask;
  return previous;
}

}  // namespace winhttp
