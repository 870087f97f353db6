/*
 * Gives a service the means to fill in a response, and defines how one is copied and moved. Both
 * assignments replace the old headers rather than adding to them, and both tolerate
 * self-assignment.
 */
#include "keln/server/MutableResponse.h"

#include <utility>

namespace keln {
namespace http {
namespace server {

MutableResponse::MutableResponse(const MutableResponse& other) : Response(other) {}

// Swapping with the new, empty map leaves the source without headers; its status and library error
// stay as they were.
MutableResponse::MutableResponse(MutableResponse&& other) noexcept : Response() {
  Status = other.Status;
  UnderlyingLibraryError = other.UnderlyingLibraryError;
  Headers.swap(other.Headers);
  Payload = std::move(other.Payload);
}

MutableResponse& MutableResponse::operator=(const MutableResponse& other) {
  Status = other.Status;
  // Clearing first would otherwise empty the source too when both are one object.
  if (&other != this) {
    Headers.clear();
    Headers.insert(other.Headers.begin(), other.Headers.end());
  }
  Payload = other.Payload;
  UnderlyingLibraryError = other.UnderlyingLibraryError;
  return *this;
}

MutableResponse& MutableResponse::operator=(MutableResponse&& other) noexcept {
  Status = other.Status;
  if (&other != this) {
    Headers.clear();
    Headers.swap(other.Headers);
    // The detour through a local keeps the payload when an object is moved onto itself.
    PayloadPtr taken = std::move(other.Payload);
    Payload = std::move(taken);
  }
  UnderlyingLibraryError = other.UnderlyingLibraryError;
  return *this;
}

MutableResponse::~MutableResponse() = default;

void MutableResponse::AddHeader(const ImmutableString& name, const ImmutableString& value) {
  // A header with an empty name or value is dropped silently.
  if (name.Length() == 0 || value.Length() == 0) return;
  // A multimap inserts after the entries of an equal key.
  Headers.emplace(name, value);
}

void MutableResponse::SetStatus(StatusCode status) { Status = status; }

void MutableResponse::SetPayload(const PayloadPtr& payload) { Payload = payload; }

}  // namespace server
}  // namespace http
}  // namespace keln
