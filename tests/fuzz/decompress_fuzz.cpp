// Any bytes as a gzip, deflate or unencoded body: decompression must fail cleanly or
// succeed, never crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "keln/Payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the encoding; the rest is the body, in a block of its exact size.
  const auto encoding = static_cast<keln::HTTPContentEncoding>(data[0] % 3);
  auto payload = morva::allocator::RecycledMemory::Create(size - 1);
  if (size > 1) std::memcpy(payload->data, data + 1, size - 1);
  keln::PayloadPtr result;
  keln::http::DecompressPayload(payload, encoding, result);
  return 0;
}
