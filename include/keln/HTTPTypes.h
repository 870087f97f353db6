#pragma once

#include <morva/allocator/MemoryRecycler.h>
#include <morva/allocator/RecycledMemory.h>
#include <morva/string/Strings.h>
#include <morva/utility/Guid.h>
#include <morva/utility/ImmutableString.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

// The values that every request, response and service passes around.
namespace keln {

using morva::UTF8String;
using morva::utility::Guid;
using morva::utility::ImmutableString;

template <class T>
using Allocator = morva::allocator::STLAllocator<T>;

// Header names (upper-case by convention) to values. Ordered by interned handle, so
// iteration follows neither the alphabet nor arrival; equal names keep insertion order.
using HeaderMap = std::multimap<ImmutableString, ImmutableString, std::less<ImmutableString>,
                                Allocator<std::pair<const ImmutableString, ImmutableString>>>;

// A body, handed on without copying; null means no body.
using PayloadPtr = std::shared_ptr<const morva::allocator::RecycledMemory>;

// Form fields: part name and the part's bytes.
using FormParts =
    std::vector<std::pair<ImmutableString, UTF8String>, Allocator<std::pair<ImmutableString, UTF8String>>>;

// Bytes built or received in memory before they become a payload.
using ByteVector = std::vector<char, Allocator<char>>;

class Response;
using CompletionCallback =
    boost::function<void(const Guid& requestID, const boost::shared_ptr<Response>& response)>;

// The HTTP status, with the library's own values for what is no HTTP status.
enum StatusCode : std::int32_t {
  kHTTPStatus_NotSet = -2,     // no status set yet
  kHTTPStatus_Cancelled = -1,  // cancelled, shut down, or refused before reaching the transport
  kHTTPStatus_NoResponse = 0,  // no HTTP response: the transport's error is in UnderlyingLibraryError

  kHTTPStatus_Continue = 100,
  kHTTPStatus_OK = 200,
  kHTTPStatus_Created = 201,
  kHTTPStatus_Accepted = 202,
  kHTTPStatus_NoContent = 204,
  kHTTPStatus_PartialContent = 206,
  kHTTPStatus_MovedPermanently = 301,
  kHTTPStatus_Found = 302,
  kHTTPStatus_SeeOther = 303,
  kHTTPStatus_NotModified = 304,
  kHTTPStatus_TemporaryRedirect = 307,
  kHTTPStatus_PermanentRedirect = 308,
  kHTTPStatus_BadRequest = 400,
  kHTTPStatus_Unauthorized = 401,
  kHTTPStatus_Forbidden = 403,
  kHTTPStatus_NotFound = 404,
  kHTTPStatus_MethodNotAllowed = 405,
  kHTTPStatus_ProxyAuthenticationRequired = 407,
  kHTTPStatus_RequestTimeout = 408,
  kHTTPStatus_Conflict = 409,
  kHTTPStatus_Gone = 410,
  kHTTPStatus_PreconditionFailed = 412,
  kHTTPStatus_PayloadTooLarge = 413,
  kHTTPStatus_UnsupportedMediaType = 415,
  kHTTPStatus_RangeNotSatisfiable = 416,
  kHTTPStatus_TooManyRequests = 429,
  kHTTPStatus_InternalServerError = 500,
  kHTTPStatus_NotImplemented = 501,
  kHTTPStatus_BadGateway = 502,
  kHTTPStatus_ServiceUnavailable = 503,
  kHTTPStatus_GatewayTimeout = 504,
};

enum HTTPContentEncoding : std::int32_t {
  kHTTPContentEncoding_None = 0,
  kHTTPContentEncoding_Gzip = 1,
  kHTTPContentEncoding_Deflate = 2,
};

}  // namespace keln
