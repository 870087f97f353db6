/*
 * Creates the shared strings for header names, header values, methods and URI parts that the rest
 * of the library compares and looks up. Each constant is built by Intern during static
 * initialization, so static initializers in other translation units cannot count on finding them
 * ready.
 */
#include "VocabularyInternal.h"

// Defined in one translation unit, in table order, so that they are interned at load in
// a known order and released at unload in the reverse one.
namespace keln {

namespace {
// Receives string literals, whose storage lasts for the whole program.
ImmutableString Intern(const char* text) { return ImmutableString::_PrivateCreateStatic(text); }
}  // namespace

// Header names are kept in upper case; HTTP itself treats them as case-insensitive.
const ImmutableString kHEADER_ACCEPT = Intern("ACCEPT");
const ImmutableString kHEADER_ACCEPT_CHARSET = Intern("ACCEPT-CHARSET");
const ImmutableString kHEADER_AUTHORIZATION = Intern("AUTHORIZATION");
const ImmutableString kHEADER_CACHECONTROL = Intern("CACHE-CONTROL");
const ImmutableString kHEADER_CONTENT_ENCODING = Intern("CONTENT-ENCODING");
const ImmutableString kHEADER_CONTENT_LENGTH = Intern("CONTENT-LENGTH");
const ImmutableString kHEADER_CONTENT_TYPE = Intern("CONTENT-TYPE");
const ImmutableString kHEADER_COOKIE = Intern("COOKIE");
const ImmutableString kHEADER_ETAG = Intern("ETAG");
const ImmutableString kHEADER_EXPECT = Intern("EXPECT");
const ImmutableString kHEADER_HOST = Intern("HOST");
const ImmutableString kHEADER_IF_MATCH = Intern("IF-MATCH");
const ImmutableString kHEADER_IF_NONE_MATCH = Intern("IF-NONE-MATCH");
const ImmutableString kHEADER_LOCATION = Intern("LOCATION");
const ImmutableString kHEADER_RANGE = Intern("RANGE");
const ImmutableString kHEADER_RETRYAFTER = Intern("RETRY-AFTER");
const ImmutableString kHEADER_SET_COOKIE = Intern("SET-COOKIE");
const ImmutableString kHEADER_USER_AGENT = Intern("USER-AGENT");
const ImmutableString kHEADER_XAPI_KEY = Intern("X-API-KEY");
// GetDurationInMS reads this header as a decimal number of milliseconds.
const ImmutableString kHEADER_XKELN_REQUEST_DURATION = Intern("X-KELN-REQUEST-DURATION");
const ImmutableString kHEADER_XEXECUTION_TIME = Intern("X-EXECUTION-TIME");
// Read in two ways: the read throttle wants a value that starts with "true", while the retry code
// just checks that the header is there.
const ImmutableString kHEADER_XLONGPOLL = Intern("X-LONG-POLL");
// Taken from the response for the result log, so that a failure can be matched with the server's
// own records.
const ImmutableString kHEADER_XREQUEST_ID = Intern("X-REQUEST-ID");
const ImmutableString kHEADERVALUE_102_PROCESSING = Intern("102-processing");
const ImmutableString kHEADERVALUE_DEFLATE = Intern("deflate");
const ImmutableString kHEADERVALUE_FALSE = Intern("false");
const ImmutableString kHEADERVALUE_GZIP = Intern("gzip");
// In an If-Match header the asterisk matches any current representation of the resource.
const ImmutableString kHEADERVALUE_IF_MATCH_ANY = Intern("*");
const ImmutableString kHEADERVALUE_NOCACHE = Intern("no-cache");
// HeaderIsTrue takes both the text and the number of characters to compare from this constant.
const ImmutableString kHEADERVALUE_TRUE = Intern("true");
// From here to the image and text types these are values of the Content-Type header, despite the
// kHEADER_ prefix. The variants with a charset are separate strings, so an exact comparison with
// "application/json" does not match "application/json; charset=UTF-8".
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_HAL_JSON = Intern("application/hal+json");
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_JSON = Intern("application/json");
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_JSON_UTF_8 = Intern("application/json; charset=UTF-8");
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_OCTET_STREAM = Intern("application/octet-stream");
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_WWW_FORM_URLENCODED =
    Intern("application/x-www-form-urlencoded");
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_XML = Intern("application/xml");
const ImmutableString kHEADER_CONTENT_TYPE_APPLICATION_XML_UTF_8 = Intern("application/xml; charset=UTF-8");
const ImmutableString kHEADER_CONTENT_TYPE_IMAGE_JPEG = Intern("image/jpeg");
const ImmutableString kHEADER_CONTENT_TYPE_IMAGE_PNG = Intern("image/png");
const ImmutableString kHEADER_CONTENT_TYPE_TEXT_PLAIN = Intern("text/plain");
// HTTP methods are case-sensitive, so these must stay in upper case.
const ImmutableString kMETHOD_DELETE = Intern("DELETE");
const ImmutableString kMETHOD_GET = Intern("GET");
const ImmutableString kMETHOD_HEAD = Intern("HEAD");
const ImmutableString kMETHOD_PATCH = Intern("PATCH");
const ImmutableString kMETHOD_POST = Intern("POST");
const ImmutableString kMETHOD_PUT = Intern("PUT");
const ImmutableString kLocalhost = Intern("localhost");
const ImmutableString kLoopbackAddressIPV4 = Intern("127.0.0.1");
const ImmutableString kURI_SCHEME_HTTP = Intern("http");
const ImmutableString kURI_SCHEME_HTTPS = Intern("https");
// Stands between scheme and host, as in "https" + "://" + "localhost".
const ImmutableString kURI_SCHEME_SEPARATOR = Intern("://");

// The extern declarations in VocabularyInternal.h give these three external linkage; without them
// a const at namespace scope would be private to this translation unit and other users would fail
// to link. NTCOENT-LENGTH is a name of its own, distinct from CONTENT-LENGTH, and must keep its
// exact spelling to match.
const ImmutableString kHEADER_NTCOENT_LENGTH = Intern("NTCOENT-LENGTH");
const ImmutableString kHEADER_UNCOMPRESSED_CONTENT_LENGTH = Intern("UNCOMPRESSED-CONTENT-LENGTH");
const ImmutableString kHEADER_XUNCOMPRESSED_CONTENT_LENGTH = Intern("X-UNCOMPRESSED-CONTENT-LENGTH");

}  // namespace keln
