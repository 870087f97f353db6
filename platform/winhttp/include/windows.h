// The Win32 base types, error codes and calls that the HTTP transport uses, written
// for Linux: DWORD is 32 bits, WCHAR is char16_t, the last error is per thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uintptr_t DWORD_PTR;
typedef DWORD* LPDWORD;
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HLOCAL;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define CALLBACK

#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MR_MID_NOT_FOUND 317

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#ifdef __cplusplus
#define MAKELANGID(primary, sub) ((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary))
#else
#define MAKELANGID(primary, sub) ((((WORD)(sub)) << 10) | (WORD)(primary))
#endif

#ifdef __cplusplus
extern "C" {
#endif

DWORD GetLastError(void);
void SetLastError(DWORD inErrorCode);

// Only FORMAT_MESSAGE_FROM_SYSTEM is served, with or without ALLOCATE_BUFFER; inserts
// are never expanded. Returns the text length in characters, 0 when the code has none.
DWORD FormatMessageW(DWORD inFlags, LPCVOID inSource, DWORD inMessageId, DWORD inLanguageId, LPWSTR outBuffer,
                     DWORD inSize, va_list* inArguments);

// Releases a buffer allocated by FormatMessageW; returns NULL.
HLOCAL LocalFree(HLOCAL inMemory);

#ifdef __cplusplus
}
#endif
