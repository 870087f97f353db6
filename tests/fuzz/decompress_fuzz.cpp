// Any bytes as a gzip, deflate or unencoded body: decompression must fail cleanly or
// succeed, never crash or read past the input. What inflates whole inflates the same
// within a bound of its size and fails one byte below it, and the streaming inflater,
// pushed the bytes in pieces, gives the same bytes.
#include <morva/utility/Compression.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keln/Payloads.h"

namespace {

class StringSink : public morva::utility::InflateSink {
 public:
  unsigned char* Room(std::size_t& size) override {
    mBytes.resize(mUsed + 512);
    size = 512;
    return reinterpret_cast<unsigned char*>(&mBytes[mUsed]);
  }
  void Commit(std::size_t count) override { mUsed += count; }
  std::string Text() const { return mBytes.substr(0, mUsed); }

 private:
  std::string mBytes;
  std::size_t mUsed = 0;
};

std::string TextOf(const keln::PayloadPtr& payload) {
  if (!payload || !payload->data) return std::string();
  return std::string(reinterpret_cast<const char*>(payload->data), payload->size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the encoding and the size of the pieces pushed; the rest is the
  // body, in a block of its exact size.
  const auto encoding = static_cast<keln::HTTPContentEncoding>(data[0] % 3);
  const std::size_t piece = static_cast<std::size_t>(data[0] / 3) + 1;
  auto payload = morva::allocator::RecycledMemory::Create(size - 1);
  if (size > 1) std::memcpy(payload->data, data + 1, size - 1);
  keln::PayloadPtr result;
  if (!keln::http::DecompressPayload(payload, encoding, result) ||
      encoding == keln::kHTTPContentEncoding_None || size == 1)
    return 0;

  const int flavour = encoding == keln::kHTTPContentEncoding_Gzip
                          ? morva::utility::kCompressionFlavour_Gzip
                          : morva::utility::kCompressionFlavour_Deflate;
  const std::string whole = TextOf(result);
  keln::PayloadPtr bounded;
  if (!morva::utility::DecompressRecycledMemory(payload, flavour, bounded, whole.size())) std::abort();
  if (TextOf(bounded) != whole) std::abort();
  if (!whole.empty() && morva::utility::DecompressRecycledMemory(payload, flavour, bounded, whole.size() - 1))
    std::abort();

  // deflate gets a second try as raw in one piece only, which the stream cannot give.
  if (flavour != morva::utility::kCompressionFlavour_Gzip) return 0;
  morva::utility::Inflater inflater(flavour);
  StringSink sink;
  for (std::size_t offset = 1; offset < size; offset += piece) {
    if (!inflater.Push(data + offset, size - offset < piece ? size - offset : piece, sink)) std::abort();
  }
  if (!inflater.Complete() || sink.Text() != whole) std::abort();
  return 0;
}
