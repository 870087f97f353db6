// Any bytes as a URL: splitting and checking must neither crash nor read out of bounds,
// and what comes out must be consistent with the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keln/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = keln::ImmutableString::Create(reinterpret_cast<const char*>(data), size);
  keln::ImmutableString scheme;
  keln::ImmutableString host;
  boost::optional<std::uint32_t> port;
  boost::optional<keln::ImmutableString> path;
  keln::DisassembleURL(url, scheme, host, port, path);

  const std::string_view text(url.Text(), url.Length());
  const bool valid = keln::IsValidURL(url, keln::ImmutableString());
  // A scheme is found exactly when the URL has text before its first "://".
  const std::size_t separator = text.find("://");
  if ((separator != std::string_view::npos && separator > 0) != !scheme.IsNull()) std::abort();
  if (valid && scheme.IsNull()) std::abort();
  if (!scheme.IsNull() && !keln::IsValidURL(url, scheme) && valid) std::abort();
  if (path && (path->Length() == 0 || path->Text()[0] != '/')) std::abort();
  if (path && text.find(std::string_view(path->Text(), path->Length())) == std::string_view::npos)
    std::abort();
  return 0;
}
