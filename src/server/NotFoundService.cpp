/*
 * Builds an HTML page that quotes the requested URL and answers requests with it under status 404.
 * The page is composed in one string, the string goes behind a shared owner, and the response's
 * payload points into it.
 */
#include "server/NotFoundService.h"

#include <memory>
#include <utility>

#include "server/AdoptBuffer.h"
#include "server/HTMLEscape.h"

namespace keln {
namespace http {
namespace server {

namespace {

constexpr char kPageHead[] =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The URL ";
constexpr char kPageTail[] = " was not found on this server.</p></body></html>";

}  // namespace

std::string ComposeNotFoundPage(const char* url, std::size_t length) {
  std::string page;
  // sizeof counts each array's terminating zero, hence the two subtractions. The reservation is a
  // lower guess: escaping may lengthen the URL, and the string then grows.
  page.reserve(sizeof kPageHead - 1 + length + sizeof kPageTail - 1);
  page.append(kPageHead, sizeof kPageHead - 1);
  AppendEscapedHTML(page, url, length);
  page.append(kPageTail, sizeof kPageTail - 1);
  return page;
}

PayloadPtr MakeNotFoundPagePayload(const char* url, std::size_t length) {
  auto page = std::make_shared<std::string>(ComposeNotFoundPage(url, length));
  // Pointer and size are read before std::move empties page; moving the shared_ptr leaves the
  // string in place, so bytes stays valid.
  const char* bytes = page->data();
  const std::size_t size = page->size();
  return AdoptBufferAsRecycledMemory(std::move(page), bytes, size);
}

void DefaultNotFoundService::FulfillResource(const boost::shared_ptr<Request>& request,
                                             const boost::shared_ptr<MutableResponse>& response,
                                             const ServiceCompletion& completion) {
  const ImmutableString resource = request->GetResource();
  response->SetPayload(MakeNotFoundPagePayload(resource.Text(), resource.Length()));
  response->SetStatus(kHTTPStatus_NotFound);
  completion(response);
}

}  // namespace server
}  // namespace http
}  // namespace keln
