// The calling thread's last error, as every failing call leaves it.
#include <windows.h>

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;
}

extern "C" DWORD GetLastError(void) { return tLastError; }

extern "C" void SetLastError(DWORD inErrorCode) { tLastError = inErrorCode; }
