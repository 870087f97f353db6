/*
 * Turns a transfer's CURLcode into a WinHTTP error and, for secure failures, into the flag that
 * says what was wrong. Both functions are plain switches without shared state. MapTransferResult
 * folds many libcurl codes into one error, so SecureFailureFlags goes back to the CURLcode and the
 * OpenSSL verification result for the detail.
 */
#include "ErrorMapping.h"

namespace winhttp {
namespace {

// OpenSSL's certificate verification results that tell the kind of failure apart.
constexpr long kNotChecked = 1;  // libcurl's host name check failed before the chain's result was taken
// No OpenSSL header is included here, so these values must stay equal to OpenSSL's own X509_V_ERR_
// codes.
constexpr long kUnableToGetIssuerCert = 2;
constexpr long kCertNotYetValid = 9;
constexpr long kCertHasExpired = 10;
constexpr long kDepthZeroSelfSigned = 18;
constexpr long kSelfSignedInChain = 19;
constexpr long kUnableToGetIssuerLocally = 20;
constexpr long kUnableToVerifyLeaf = 21;
constexpr long kCertRevoked = 23;
constexpr long kHostnameMismatch = 62;
constexpr long kIpAddressMismatch = 64;

}  // namespace

DWORD MapTransferResult(CURLcode inResult) {
  switch (inResult) {
    case CURLE_OK:
    case CURLE_PARTIAL_FILE:
      return ERROR_SUCCESS;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // a reply without a status line (HTTP/0.9) is refused
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    // All of these become one error; of them, only CURLE_PEER_FAILED_VERIFICATION is told apart
    // further in SecureFailureFlags.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    // Takes whatever is not listed, such as CURLE_WRITE_ERROR, which libcurl gives when a write
    // callback does not accept its data.
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

DWORD SecureFailureFlags(CURLcode inResult, long inVerifyResult) {
  // The verification result counts only for a peer failure: CURLE_SSL_CONNECT_ERROR gives the
  // channel flag even if inVerifyResult is 10.
  if (inResult != CURLE_PEER_FAILED_VERIFICATION) return WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
  switch (inVerifyResult) {
    case 0:  // the chain was good; libcurl's own host name check failed
    case kNotChecked:
    case kHostnameMismatch:
    case kIpAddressMismatch:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case kCertNotYetValid:
    case kCertHasExpired:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    // In these cases no chain to a trusted issuer could be built; a self-signed server
    // certificate, 18, ends up here.
    case kUnableToGetIssuerCert:
    case kDepthZeroSelfSigned:
    case kSelfSignedInChain:
    case kUnableToGetIssuerLocally:
    case kUnableToVerifyLeaf:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    case kCertRevoked:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    default:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  }
}

}  // namespace winhttp
