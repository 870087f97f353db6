#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "morva/Export.h"
#include "morva/allocator/RecycledMemory.h"

namespace morva::utility {

enum CompressionFlavour : int {
  kCompressionFlavour_Deflate = 1,  // zlib-wrapped deflate; raw deflate accepted on input
  kCompressionFlavour_Gzip = 2,     // gzip; on input, members may follow one another
};

// True with the result in out; on failure out is left as it was. A null input, an
// unknown flavour, or a damaged or truncated input (or trailing bytes after the data)
// gives false, and the input is never read past its end; an empty input gives an
// empty output.
MORVA_API bool CompressRecycledMemory(const allocator::ConstRecycledMemoryPtr& in, int flavour,
                                      allocator::ConstRecycledMemoryPtr& out);
MORVA_API bool DecompressRecycledMemory(const allocator::ConstRecycledMemoryPtr& in, int flavour,
                                        allocator::ConstRecycledMemoryPtr& out);

// Compresses bytes as they are pushed (gzip by default); its output is a complete
// stream of the flavour, also when nothing was pushed.
class MORVA_API CompressedStream {
 public:
  explicit CompressedStream(int flavour = kCompressionFlavour_Gzip);
  ~CompressedStream();
  CompressedStream(const CompressedStream&) = delete;
  CompressedStream& operator=(const CompressedStream&) = delete;

  // False when the bytes were not taken (the stream has failed or is finished); a push
  // of zero bytes succeeds.
  bool PushBytes(const void* bytes, std::size_t count);
  std::uint64_t GetUncompressedSize() const;
  // Finishes the stream and gives the compressed bytes of all that was pushed; null
  // when the stream failed. Later pushes fail.
  allocator::RecycledMemoryPtr GetCompressedData();

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace morva::utility
