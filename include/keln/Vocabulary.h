/*
 * Declares the shared string constants for header names and values, content types, methods and URL
 * parts. Header maps order and match names by interned handle, so a name interned from different
 * text is another key and its lookup finds nothing. The constants are built while the library
 * loads, and C++ leaves that order open between source files, so no other file's static
 * initialiser may rely on them.
 */
#pragma once

#include <morva/utility/ImmutableString.h>

#include "keln/Export.h"

// The HTTP words that keln and its hosts share, interned once at load so that headers
// are looked up and compared by identity. Header names are upper-case.
namespace keln {

using morva::utility::ImmutableString;

// Header names.
KELN_API extern const ImmutableString kHEADER_ACCEPT;
KELN_API extern const ImmutableString kHEADER_ACCEPT_CHARSET;
KELN_API extern const ImmutableString kHEADER_AUTHORIZATION;
KELN_API extern const ImmutableString kHEADER_CACHECONTROL;
// DecompressPayload goes by the last entry of this name: gzip and deflate are undone, and any
// other value lets the payload through as it is.
KELN_API extern const ImmutableString kHEADER_CONTENT_ENCODING;
KELN_API extern const ImmutableString kHEADER_CONTENT_LENGTH;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE;
KELN_API extern const ImmutableString kHEADER_COOKIE;
KELN_API extern const ImmutableString kHEADER_ETAG;
KELN_API extern const ImmutableString kHEADER_EXPECT;
KELN_API extern const ImmutableString kHEADER_HOST;
KELN_API extern const ImmutableString kHEADER_IF_MATCH;
KELN_API extern const ImmutableString kHEADER_IF_NONE_MATCH;
KELN_API extern const ImmutableString kHEADER_LOCATION;
KELN_API extern const ImmutableString kHEADER_RANGE;
// A value above 0 counts as seconds, so 5 makes RetryDelayMs return 5000; otherwise it returns
// 1018 with ten retries remaining and 10216 with one.
KELN_API extern const ImmutableString kHEADER_RETRYAFTER;
KELN_API extern const ImmutableString kHEADER_SET_COOKIE;
KELN_API extern const ImmutableString kHEADER_USER_AGENT;
KELN_API extern const ImmutableString kHEADER_XAPI_KEY;
KELN_API extern const ImmutableString kHEADER_XKELN_REQUEST_DURATION;
KELN_API extern const ImmutableString kHEADER_XEXECUTION_TIME;
// A GET or HEAD whose last entry of this name is true bypasses ThrottlingReadProcessor and takes
// up no slot.
KELN_API extern const ImmutableString kHEADER_XLONGPOLL;
KELN_API extern const ImmutableString kHEADER_XREQUEST_ID;

// Header values.
KELN_API extern const ImmutableString kHEADERVALUE_102_PROCESSING;
KELN_API extern const ImmutableString kHEADERVALUE_DEFLATE;
KELN_API extern const ImmutableString kHEADERVALUE_FALSE;
KELN_API extern const ImmutableString kHEADERVALUE_GZIP;
KELN_API extern const ImmutableString kHEADERVALUE_IF_MATCH_ANY;
KELN_API extern const ImmutableString kHEADERVALUE_NOCACHE;
// HeaderIsTrue accepts more than this exact string: any value starting with these four letters, in
// any case, also counts.
KELN_API extern const ImmutableString kHEADERVALUE_TRUE;

// Content types.
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_HAL_JSON;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_JSON;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_JSON_UTF_8;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_OCTET_STREAM;
// Not for forms from ConvertFormToPayload, which are multipart and get their type from
// GetContentTypeForForm.
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_WWW_FORM_URLENCODED;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_XML;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_XML_UTF_8;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_IMAGE_JPEG;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_IMAGE_PNG;
KELN_API extern const ImmutableString kHEADER_CONTENT_TYPE_TEXT_PLAIN;

// Methods.
KELN_API extern const ImmutableString kMETHOD_DELETE;
KELN_API extern const ImmutableString kMETHOD_GET;
KELN_API extern const ImmutableString kMETHOD_HEAD;
KELN_API extern const ImmutableString kMETHOD_PATCH;
KELN_API extern const ImmutableString kMETHOD_POST;
KELN_API extern const ImmutableString kMETHOD_PUT;

// Addresses and URL parts.
KELN_API extern const ImmutableString kLocalhost;
KELN_API extern const ImmutableString kLoopbackAddressIPV4;
KELN_API extern const ImmutableString kURI_SCHEME_HTTP;
KELN_API extern const ImmutableString kURI_SCHEME_HTTPS;
// DisassembleURL splits at the first "://" only, and one at the very start yields no parts.
KELN_API extern const ImmutableString kURI_SCHEME_SEPARATOR;

}  // namespace keln
