// Entry points for request handles.
#include <winhttp.h>

#include "ApiResult.h"
#include "Engine.h"
#include "Request.h"
#include "RequestHeaders.h"
#include "Utf16.h"

using namespace winhttp;

namespace {

// A length of -1 means the text ends at its null.
std::string LinesToUtf8(LPCWSTR inText, DWORD inLength) {
  if (inLength == static_cast<DWORD>(-1)) return ToUtf8(inText);
  return ToUtf8(std::u16string_view(inText, inLength));
}

std::string AcceptLine(LPCWSTR* inAcceptTypes) {
  std::string line;
  for (LPCWSTR* type = inAcceptTypes; *type != nullptr; ++type) {
    if (!line.empty()) line += ", ";
    line += ToUtf8(*type);
  }
  return line.empty() ? line : "Accept: " + line;
}

}  // namespace

// Validates, then builds the request and gives it its headers, and enters it in the handle table
// last, so a failure along the way leaves no handle behind. A null verb becomes GET and a null
// object name "/".
extern "C" HINTERNET WinHttpOpenRequest(HINTERNET inConnect, LPCWSTR inVerb, LPCWSTR inObjectName,
                                        LPCWSTR inVersion, LPCWSTR inReferrer, LPCWSTR* inAcceptTypes,
                                        DWORD inFlags) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Connect> connect = FindHandle<Connect>(inConnect, &error);
  // FindHandle() returns a shared pointer, so the object stays alive through this call even if
  // another thread closes the handle. On failure it must set the error: with ERROR_SUCCESS left in
  // place the caller would see a null handle and no reason.
  if (!connect) return ReportHandle(nullptr, error);
  const std::string version = ToUtf8(inVersion);
  const std::string verb = inVerb ? ToUtf8(inVerb) : std::string("GET");
  // Masking out the two known flags leaves the unsupported bits; one such bit is enough to refuse
  // the call. An empty version is accepted as well as the exact text HTTP/1.1.
  if ((inFlags & ~DWORD{WINHTTP_FLAG_REFRESH | WINHTTP_FLAG_SECURE}) != 0 ||
      !(version.empty() || version == "HTTP/1.1") || !IsToken(verb)) {
    return ReportHandle(nullptr, ERROR_INVALID_PARAMETER);
  }
  // WINHTTP_FLAG_REFRESH asks to bypass caches; the layer keeps none, so it changes nothing.
  auto request = std::make_shared<Request>(
      connect, verb, inObjectName ? ToUtf8(inObjectName) : std::string("/"),
      (inFlags & WINHTTP_FLAG_SECURE) != 0, connect->GetSession()->Defaults(), Notifications());
  const DWORD replace = WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;
  if (inReferrer != nullptr && *inReferrer != 0)
    error = request->AddHeaders("Referer: " + ToUtf8(inReferrer), replace);
  // Skipped after a failed Referer, so the first error is the one reported.
  if (error == ERROR_SUCCESS && inAcceptTypes != nullptr) {
    const std::string accept = AcceptLine(inAcceptTypes);
    if (!accept.empty()) error = request->AddHeaders(accept, replace);
  }
  if (error != ERROR_SUCCESS) return ReportHandle(nullptr, error);
  return ReportHandle(HandleTable::Add(request), ERROR_SUCCESS);
}

extern "C" BOOL WinHttpAddRequestHeaders(HINTERNET inRequest, LPCWSTR inHeaders, DWORD inHeadersLength,
                                         DWORD inModifiers) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  if (inHeaders == nullptr) return Report(ERROR_INVALID_PARAMETER);
  return Report(request->AddHeaders(LinesToUtf8(inHeaders, inHeadersLength), inModifiers));
}

extern "C" BOOL WinHttpSetCredentials(HINTERNET inRequest, DWORD inAuthTargets, DWORD inAuthScheme,
                                      LPCWSTR inUserName, LPCWSTR inPassword, LPVOID /*inAuthParams*/) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  return Report(request->SetCredentials(inAuthTargets, inAuthScheme, inUserName, inPassword));
}

extern "C" BOOL WinHttpSendRequest(HINTERNET inRequest, LPCWSTR inHeaders, DWORD inHeadersLength,
                                   LPVOID inOptional, DWORD inOptionalLength, DWORD inTotalLength,
                                   DWORD_PTR inContext) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  // The whole body has to come with this call: an optional length of 10 with a total of 25 is
  // refused. A null body passes when its length is 0.
  if (inTotalLength != inOptionalLength || (inOptional == nullptr && inOptionalLength != 0)) {
    return Report(ERROR_INVALID_PARAMETER);
  }
  // The length -1 is not zero, so null-terminated headers still reach LinesToUtf8(); a null
  // pointer or length 0 means no extra headers.
  const std::string headers =
      inHeaders != nullptr && inHeadersLength != 0 ? LinesToUtf8(inHeaders, inHeadersLength) : std::string();
  return Report(request->Send(headers, inOptional, inOptionalLength, inContext));
}

extern "C" BOOL WinHttpReceiveResponse(HINTERNET inRequest, LPVOID inReserved) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  if (inReserved != nullptr) return Report(ERROR_INVALID_PARAMETER);
  return Report(request->ReceiveResponse());
}

extern "C" BOOL WinHttpQueryHeaders(HINTERNET inRequest, DWORD inInfoLevel, LPCWSTR inName, LPVOID outBuffer,
                                    LPDWORD ioBufferLength, LPDWORD ioIndex) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  if (inName != nullptr) return Report(ERROR_INVALID_PARAMETER);
  // Each answer here exists once: a second occurrence is never found.
  if (ioIndex != nullptr && *ioIndex != 0) return Report(ERROR_WINHTTP_HEADER_NOT_FOUND);
  // The index is not passed on and so not advanced; a caller that loops over occurrences has to
  // raise it itself.
  return Report(request->QueryHeaders(inInfoLevel, outBuffer, ioBufferLength));
}

extern "C" BOOL WinHttpQueryDataAvailable(HINTERNET inRequest, LPDWORD /*outNumberOfBytesAvailable*/) {
  // Asynchronous: the count comes with the data-available notification.
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  // TRUE means the query was taken up, not that data is there; the count parameter is left
  // unwritten, so the caller must not read it.
  return Report(request->QueryDataAvailable());
}

extern "C" BOOL WinHttpReadData(HINTERNET inRequest, LPVOID outBuffer, DWORD inNumberOfBytesToRead,
                                LPDWORD /*outNumberOfBytesRead*/) {
  // Asynchronous: the count comes with the read-complete notification.
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Request> request = FindHandle<Request>(inRequest, &error);
  if (!request) return Report(error);
  // The buffer has to stay valid until the read-complete notification, as the read may finish
  // after this returns. The byte count parameter is left unwritten.
  return Report(request->ReadData(outBuffer, inNumberOfBytesToRead));
}
