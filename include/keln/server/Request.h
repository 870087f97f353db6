#pragma once

#include <boost/optional.hpp>
#include <boost/regex.hpp>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

namespace keln {
namespace http {
namespace server {

// A request as a service reads it, the same for the socket and the in-process server.
// Implementations are held by a shared pointer of their own type, which destroys them;
// the destructor is protected so that nobody deletes one through this interface.
class KELN_API Request {
 public:
  virtual ImmutableString GetMethod() = 0;
  // The first entry of that name (names are upper-case); the null string when none.
  virtual ImmutableString GetHeader(const ImmutableString& name) = 0;
  virtual HeaderMap GetHeaders() = 0;
  // True and the parameter's bytes in `value` when a query or form parameter of that
  // name exists; false and `value` untouched otherwise.
  virtual bool GetArgument(const ImmutableString& name, UTF8String& value) = 0;
  // The parameter's bytes; empty when there is none.
  virtual UTF8String GetArgument(const ImmutableString& name) = 0;
  virtual FormParts GetArguments() = 0;
  // The body without a copy; null when there is none.
  virtual PayloadPtr GetPayload() = 0;
  virtual ImmutableString GetResource() = 0;
  // The match of the pattern that chose the service; empty when no pattern did.
  virtual boost::optional<boost::smatch> GetRegexMatch() = 0;

 protected:
  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) = default;
  ~Request() = default;
};

}  // namespace server
}  // namespace http
}  // namespace keln
