// Any bytes as an in-process request: a selector byte (method, encoding), then the URL,
// the CONTENT-TYPE and the body, split at the first two newlines. Building the request
// must neither crash nor read out of bounds, and what a service reads must agree with
// what the caller gave.
#include <morva/allocator/RecycledMemory.h>
#include <morva/config/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "keln/Payloads.h"
#include "keln/Vocabulary.h"
#include "keln/server/ServerLimits.h"
#include "server/InProcessRequest.h"

namespace {

std::string_view TakeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const keln::ImmutableString methods[] = {keln::kMETHOD_GET, keln::kMETHOD_POST, keln::kMETHOD_PUT,
                                           keln::kMETHOD_PATCH};
  const std::uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view url = TakeLine(rest);
  const std::string_view contentType = TakeLine(rest);

  keln::HeaderMap headers;
  if (!contentType.empty()) {
    headers.emplace(keln::kHEADER_CONTENT_TYPE,
                    keln::ImmutableString::Create(contentType.data(), contentType.size()));
  }
  if (selector & 4) headers.emplace(keln::kHEADER_CONTENT_ENCODING, keln::kHEADERVALUE_GZIP);
  auto body = morva::allocator::RecycledMemory::Create(rest.size());
  if (!rest.empty()) std::memcpy(body->data, rest.data(), rest.size());
  keln::PayloadPtr payload = body;
  if (selector & 8) payload = keln::http::CompressPayload(payload);  // a body that does inflate

  const auto urlText = keln::ImmutableString::Create(url.data(), url.size());
  try {
    keln::http::server::InProcReqImpl request(methods[selector & 3], keln::Guid::CreateUnique(), urlText,
                                              payload, keln::FormParts(), headers,
                                              keln::http::server::ServerLimits().MaxInflatedBodyBytes);
    const keln::ImmutableString resource = request.GetResource();
    const std::string& path = request.Path();
    // A path starts with "/", so it survives the cut at "?"; without one the resource is
    // the URL as given.
    if (path.find('?') != std::string::npos) std::abort();
    if (path.empty() ? resource != urlText : resource.ToNarrowString() != path) std::abort();
    if (path.empty() && !request.GetArguments().empty() && contentType.empty()) std::abort();
    // Query parameters are cut out of the URL unchanged.
    if (contentType.empty()) {
      for (const auto& argument : request.GetArguments()) {
        if (url.find(std::string_view(argument.first.Text(), argument.first.Length())) ==
            std::string_view::npos) {
          std::abort();
        }
        const std::string value = morva::ToNarrowString(argument.second);
        if (url.find(value) == std::string_view::npos) std::abort();
      }
    }
    if (request.GetHeaders().count(keln::kHEADER_HOST) != 1) std::abort();
  } catch (const morva::config::tavi_exception&) {
    // Only a body announced as gzip that is not gzip fails.
    if ((selector & 4) == 0 || (selector & 8) != 0) std::abort();
  }
  return 0;
}
