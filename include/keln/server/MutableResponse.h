#pragma once

#include "keln/Export.h"
#include "keln/HTTPTypes.h"
#include "keln/Response.h"

namespace keln {
namespace http {
namespace server {

// The response a service fills. It is a keln::Response with setters only, so that a
// server can hand the same object on as the client's response.
class KELN_API MutableResponse : public Response {
 public:
  MutableResponse() = default;
  // The payload is shared, never copied.
  MutableResponse(const MutableResponse& other);
  // Takes the headers and the payload over; the source keeps its status and error.
  MutableResponse(MutableResponse&& other) noexcept;
  MutableResponse& operator=(const MutableResponse& other);
  MutableResponse& operator=(MutableResponse&& other) noexcept;
  ~MutableResponse();

  // Adds (name, value) after any entries of that name; an empty name or value adds nothing.
  void AddHeader(const ImmutableString& name, const ImmutableString& value);
  void SetStatus(StatusCode status);
  void SetPayload(const PayloadPtr& payload);
};

}  // namespace server
}  // namespace http
}  // namespace keln
