// How libcurl's results become the WinHTTP error codes callers see.
#pragma once

#include <curl/curl.h>
#include <winhttp.h>

namespace winhttp {

// The error a failed transfer reports. CURLE_OK and CURLE_PARTIAL_FILE are no errors
// (a body shorter than announced simply ends) and give ERROR_SUCCESS.
DWORD MapTransferResult(CURLcode inResult);

// The flags of the secure-failure notification for a transfer that failed with 12175,
// from libcurl's result and the certificate verification result it recorded.
DWORD SecureFailureFlags(CURLcode inResult, long inVerifyResult);

}  // namespace winhttp
