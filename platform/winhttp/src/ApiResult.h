// How the entry points report: FALSE (or a null handle) with the thread's last error
// set, or success with the last error cleared.
#pragma once

#include <windows.h>

namespace winhttp {

inline BOOL Report(DWORD inError) {
  SetLastError(inError);
  return inError == ERROR_SUCCESS ? TRUE : FALSE;
}

inline void* ReportHandle(void* inHandle, DWORD inError) {
  SetLastError(inError);
  return inError == ERROR_SUCCESS ? inHandle : nullptr;
}

}  // namespace winhttp
