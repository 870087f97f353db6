// Any bytes as a response head and body, handed to a request as the status callback
// hands them: every header entry is trimmed with an upper-case name, and the request
// either keeps a body or has failed with a status 0, never both.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keln/Vocabulary.h"
#include "win/WinHTTP.h"

namespace {

bool HasOuterSpace(const keln::ImmutableString& inText) {
  if (inText.Length() == 0) return false;
  const auto first = static_cast<unsigned char>(inText.Text()[0]);
  const auto last = static_cast<unsigned char>(inText.Text()[inText.Length() - 1]);
  return std::isspace(first) || std::isspace(last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  keln::Configuration configuration;
  configuration.DecompressResponse = (data[0] & 1) != 0;
  keln::win::WinRequest request(configuration, keln::Guid::CreateUnique(), keln::CompletionCallback(),
                                keln::ImmutableString::Create("http://127.0.0.1/"), keln::HeaderMap(),
                                keln::PayloadPtr());
  // The head runs to the first blank line; the rest is the body.
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t blank = input.find("\r\n\r\n");
  const std::string_view head = input.substr(0, blank);
  const std::string_view body =
      blank == std::string_view::npos ? std::string_view() : input.substr(blank + 4);

  std::size_t pieces = 0;
  for (std::size_t start = 0; start <= head.size(); ++pieces) {
    const std::size_t end = std::min(head.find('\n', start), head.size());
    std::string piece(head.substr(start, end - start));
    request.ReceiveHeader(piece.data(), piece.size());
    start = end + 1;
  }
  if (request.ResponseHeaders.size() > pieces) std::abort();
  // A line that starts with its colon gives an empty name; that is allowed.
  for (const auto& [name, value] : request.ResponseHeaders) {
    if (HasOuterSpace(name) || HasOuterSpace(value)) std::abort();
    for (std::size_t i = 0; i < name.Length(); ++i) {
      if (name.Text()[i] >= 'a' && name.Text()[i] <= 'z') std::abort();
    }
  }

  if (!body.empty()) request.ReceivePayload(body.data(), body.size());
  const int status = request.Status.load();
  if (status == keln::kHTTPStatus_NoResponse) {
    if (request.Body) std::abort();
    if (request.LibraryError != 12002 && request.LibraryError != 12152) std::abort();
  } else if (status != 200) {
    std::abort();
  }
  // Raw bodies are kept as they came.
  if (status == 200 && !body.empty() && request.ContentEncoding == keln::kHTTPContentEncoding_None &&
      (!request.Body || std::string_view(request.Body->data(), request.Body->size()) != body))
    std::abort();
  return 0;
}
