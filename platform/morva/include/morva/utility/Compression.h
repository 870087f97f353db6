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
// The same, and also false when the input would inflate to more than maxSize bytes.
// Memory follows what is produced, never a size the input announces; an input that
// passes the bound fails having held little of its output.
MORVA_API bool DecompressRecycledMemory(const allocator::ConstRecycledMemoryPtr& in, int flavour,
                                        allocator::ConstRecycledMemoryPtr& out, std::size_t maxSize);

// Where an Inflater writes: room at the end of the caller's bytes, which it fills and
// then commits, piece by piece.
class MORVA_API InflateSink {
 public:
  virtual ~InflateSink() = default;
  // At least one byte of room, its size in `size`; null stops the push, which then fails.
  virtual unsigned char* Room(std::size_t& size) = 0;
  // The first `count` bytes of the room given last now hold output.
  virtual void Commit(std::size_t count) = 0;
};

// Inflates a body as its compressed bytes arrive, appending what comes out to a sink.
// gzip: members may follow one another, and a zlib stream sent under that name is
// taken too. deflate: the zlib format, or raw deflate when the first two bytes are no
// zlib header.
class MORVA_API Inflater {
 public:
  // Past maxOutput bytes inflated in all, the push fails.
  explicit Inflater(int flavour, std::size_t maxOutput = SIZE_MAX);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // False when the bytes are damaged, follow the end of the data, would inflate past
  // the bound, or the sink gives no room (also for an unknown flavour); the inflater
  // has then failed and every later push fails. A push of zero bytes changes nothing.
  bool Push(const void* bytes, std::size_t count, InflateSink& sink);
  // True when what was pushed ends where a complete stream (or gzip member) ends.
  bool Complete() const;
  std::uint64_t GetInflatedSize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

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
