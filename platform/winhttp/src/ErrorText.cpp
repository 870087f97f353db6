// Message texts of the error codes the layer reports, served by FormatMessageW.
#include <winhttp.h>

#include <cstdlib>
#include <cstring>

namespace {

struct ErrorText {
  DWORD code;
  const char* text;
};

// FormatMessageW widens the texts byte by byte, so they must stay plain ASCII. Every error that
// MapTransferResult returns has a row, while ERROR_SUCCESS has none; a new code there needs a row
// here to have a text.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available to complete the operation."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to the call is too small."},
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out."},
    {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred in the HTTP client."},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid."},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized scheme."},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved."},
    {ERROR_WINHTTP_INVALID_OPTION, "An invalid option was requested."},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was cancelled."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, "The type of handle supplied is incorrect for this operation."},
    {ERROR_WINHTTP_INCORRECT_HANDLE_STATE, "The handle is not in the right state for this operation."},
    {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established."},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was reset or terminated."},
    {ERROR_WINHTTP_HEADER_NOT_FOUND, "The requested header could not be found."},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server response could not be parsed."},
    {ERROR_WINHTTP_REDIRECT_FAILED, "The redirection failed."},
    {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred while talking to the server."},
};

const char* FindText(DWORD inCode) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == inCode) return entry.text;
  }
  return nullptr;
}

}  // namespace

// Returns the length without the final null, or 0 with the last error set. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, outBuffer is really the address of a pointer, which receives a
// block the caller frees with LocalFree, and inSize is not read. Otherwise outBuffer takes the
// text itself and inSize counts WCHARs, not bytes.
extern "C" DWORD FormatMessageW(DWORD inFlags, LPCVOID /*inSource*/, DWORD inMessageId,
                                DWORD /*inLanguageId*/, LPWSTR outBuffer, DWORD inSize,
                                va_list* /*inArguments*/) {
  // Only the system table is here; the texts carry no inserts, so IGNORE_INSERTS changes
  // nothing.
  const DWORD kServed =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  // A flag outside kServed is refused rather than ignored, so FORMAT_MESSAGE_FROM_HMODULE fails
  // even next to FORMAT_MESSAGE_FROM_SYSTEM.
  if ((inFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (inFlags & ~kServed) != 0 || outBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = FindText(inMessageId);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::size_t length = std::strlen(text);
  WCHAR* target = outBuffer;
  if (inFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    target = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (target == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<LPWSTR*>(outBuffer) = target;
  } else if (inSize < length + 1) {
    // "The handle is invalid." has 22 characters, so inSize must be at least 23; at 22 nothing is
    // written.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The cast keeps a byte above 127 from being sign-extended where char is signed.
  for (std::size_t i = 0; i < length; ++i) target[i] = static_cast<unsigned char>(text[i]);
  target[length] = 0;
  return static_cast<DWORD>(length);
}

// Pairs with the malloc in FormatMessageW, so the two must change together. Null is accepted, as
// free ignores it, and the null result means success to callers.
extern "C" HLOCAL LocalFree(HLOCAL inMemory) {
  std::free(inMemory);
  return nullptr;
}
