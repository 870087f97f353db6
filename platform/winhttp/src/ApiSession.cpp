// Entry points for sessions, connections and the calls that take any kind of handle.
#include <winhttp.h>

#include "ApiResult.h"
#include "Request.h"
#include "Session.h"
#include "Utf16.h"

using namespace winhttp;

namespace {

bool IsValidHostName(const std::string& inHost) {
  if (inHost.empty()) return false;
  for (char c : inHost) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as <= 0x20; the
    // cast keeps it at 195.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
      return false;
  }
  return true;
}

}  // namespace

extern "C" HINTERNET WinHttpOpen(LPCWSTR inAgent, DWORD inAccessType, LPCWSTR inProxy, LPCWSTR inProxyBypass,
                                 DWORD inFlags) {
  // Every call of this layer is asynchronous; a blocking session is not offered.
  if (inFlags != WINHTTP_FLAG_ASYNC) return ReportHandle(nullptr, ERROR_INVALID_PARAMETER);
  RequestDefaults defaults;
  const DWORD error = MakeProxyConfig(inAccessType, inProxy, inProxyBypass, &defaults.proxy);
  // Returning here leaves no session behind: it is created and entered in the handle table after
  // the proxy settings are accepted.
  if (error != ERROR_SUCCESS) return ReportHandle(nullptr, error);
  defaults.agent = ToUtf8(inAgent);
  auto session = std::make_shared<Session>(std::move(defaults));
  return ReportHandle(HandleTable::Add(session), ERROR_SUCCESS);
}

extern "C" BOOL WinHttpCloseHandle(HINTERNET inHandle) {
  // Removing the handle before OnClose() means a later lookup fails, and a second close gets
  // ERROR_INVALID_HANDLE. The local pointer keeps the object alive through OnClose(); other
  // holders of a shared pointer may keep it longer.
  std::shared_ptr<HandleObject> object = HandleTable::Remove(inHandle);
  if (!object) return Report(ERROR_INVALID_HANDLE);
  object->OnClose();
  return Report(ERROR_SUCCESS);
}

extern "C" HINTERNET WinHttpConnect(HINTERNET inSession, LPCWSTR inServerName, INTERNET_PORT inServerPort,
                                    DWORD inReserved) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Session> session = FindHandle<Session>(inSession, &error);
  if (!session) return ReportHandle(nullptr, error);
  // Tested before the conversion, so ToUtf8() is not given a null name here.
  if (inServerName == nullptr || inReserved != 0) return ReportHandle(nullptr, ERROR_INVALID_PARAMETER);
  std::string host = ToUtf8(inServerName);
  if (!IsValidHostName(host)) return ReportHandle(nullptr, ERROR_WINHTTP_INVALID_URL);
  // session and host are moved from and must not be used below this line.
  auto connect = std::make_shared<Connect>(std::move(session), std::move(host), inServerPort);
  return ReportHandle(HandleTable::Add(connect), ERROR_SUCCESS);
}

extern "C" BOOL WinHttpSetTimeouts(HINTERNET inHandle, int inResolveTimeout, int inConnectTimeout,
                                   int inSendTimeout, int inReceiveTimeout) {
  std::shared_ptr<HandleObject> object = HandleTable::Find(inHandle);
  if (!object) return Report(ERROR_INVALID_HANDLE);
  // Two kinds take this call, so the handle is looked up untyped and Kind() decides. The static
  // casts rely on that: each case must name the class that belongs to its kind. A connection
  // handle ends in the default branch.
  switch (object->Kind()) {
    case HandleKind::kSession:
      return Report(static_cast<Session&>(*object).SetTimeouts(inResolveTimeout, inConnectTimeout,
                                                               inSendTimeout, inReceiveTimeout));
    case HandleKind::kRequest:
      return Report(static_cast<Request&>(*object).SetTimeouts(inResolveTimeout, inConnectTimeout,
                                                               inSendTimeout, inReceiveTimeout));
    default:
      return Report(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  }
}

extern "C" BOOL WinHttpSetOption(HINTERNET inHandle, DWORD inOption, LPVOID inBuffer, DWORD inBufferLength) {
  std::shared_ptr<HandleObject> object = HandleTable::Find(inHandle);
  if (!object) return Report(ERROR_INVALID_HANDLE);
  switch (object->Kind()) {
    case HandleKind::kSession:
      // Option, buffer and length are passed on as they came, so validating them is up to
      // SetOption(), whose result becomes the last error.
      return Report(static_cast<Session&>(*object).SetOption(inOption, inBuffer, inBufferLength));
    case HandleKind::kRequest:
      return Report(static_cast<Request&>(*object).SetOption(inOption, inBuffer, inBufferLength));
    default:
      return Report(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  }
}

extern "C" WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET inHandle,
                                                            WINHTTP_STATUS_CALLBACK inCallback,
                                                            DWORD inNotificationFlags,
                                                            DWORD_PTR /*inReserved*/) {
  std::shared_ptr<HandleObject> object = HandleTable::Find(inHandle);
  // Failure is told by this sentinel, as the return type has no FALSE; on success the earlier
  // callback overwrites it.
  WINHTTP_STATUS_CALLBACK previous = WINHTTP_INVALID_STATUS_CALLBACK;
  DWORD error = ERROR_SUCCESS;
  if (!object) {
    error = ERROR_INVALID_HANDLE;
  } else if (object->Kind() == HandleKind::kSession) {
    previous = static_cast<Session&>(*object).SetCallback(inCallback, inNotificationFlags);
  } else if (object->Kind() == HandleKind::kRequest) {
    previous = static_cast<Request&>(*object).SetCallback(inCallback, inNotificationFlags);
  } else {
    error = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  }
  SetLastError(error);
  return previous;
}
