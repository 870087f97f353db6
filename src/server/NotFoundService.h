#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>

#include "keln/HTTPTypes.h"
#include "keln/server/Service.h"

namespace keln {
namespace http {
namespace server {

// The 404 page that both servers answer with, naming the given URL text. The text is
// HTML-escaped, so a crafted link cannot put markup into the server's own page.
std::string ComposeNotFoundPage(const char* url, std::size_t length);

// The same page as a payload that owns its bytes (built once, never copied).
PayloadPtr MakeNotFoundPagePayload(const char* url, std::size_t length);

// Answers 404 with the page naming the request's resource, without CONTENT-TYPE.
class DefaultNotFoundService final : public Service {
 public:
  void FulfillResource(const boost::shared_ptr<Request>& request,
                       const boost::shared_ptr<MutableResponse>& response,
                       const ServiceCompletion& completion) override;
};

}  // namespace server
}  // namespace http
}  // namespace keln
