/*
 * Compresses bytes pushed in pieces into one stream, whose output gathers in a growing sink. The
 * constructor opens the stream, PushBytes feeds it, and the first GetCompressedData finishes and
 * closes it; later calls return the same stored result. A failed start or compression step is
 * sticky: from then on pushes return false and the result is null.
 */
#include "ByteSink.h"
#include "Zlib.h"
#include "morva/utility/Compression.h"

namespace morva::utility {

struct CompressedStream::Impl {
  z_stream stream{};
  bool open = false;      // deflateInit2 succeeded and deflateEnd is due
  bool finished = false;  // GetCompressedData has run; no more pushes
  bool failed = false;
  std::uint64_t uncompressed = 0;
  detail::ByteSink sink;
  allocator::RecycledMemoryPtr result;

  ~Impl() {
    if (open) deflateEnd(&stream);
  }
};

CompressedStream::CompressedStream(int flavour) : mImpl(new Impl) {
  const int windowBits = detail::CompressionWindowBits(flavour);
  if (windowBits == 0 || deflateInit2(&mImpl->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8,
                                      Z_DEFAULT_STRATEGY) != Z_OK) {
    mImpl->failed = true;
    return;
  }
  mImpl->open = true;
}

CompressedStream::~CompressedStream() = default;

bool CompressedStream::PushBytes(const void* bytes, std::size_t count) {
  if (mImpl->failed || mImpl->finished) return false;
  if (count == 0) return true;
  // Refused without marking the stream failed, so later pushes can still succeed.
  if (!bytes) return false;
  if (!detail::DeflateInto(mImpl->stream, static_cast<const unsigned char*>(bytes), count, Z_NO_FLUSH,
                           mImpl->sink)) {
    mImpl->failed = true;
    return false;
  }
  mImpl->uncompressed += count;
  return true;
}

std::uint64_t CompressedStream::GetUncompressedSize() const { return mImpl->uncompressed; }

allocator::RecycledMemoryPtr CompressedStream::GetCompressedData() {
  if (mImpl->finished) return mImpl->result;
  mImpl->finished = true;
  // A stream that opened before the failure is left for ~Impl to end.
  if (mImpl->failed) return nullptr;
  if (detail::DeflateInto(mImpl->stream, nullptr, 0, Z_FINISH, mImpl->sink))
    mImpl->result = mImpl->sink.Take();
  deflateEnd(&mImpl->stream);
  // Keeps ~Impl from ending the stream a second time.
  mImpl->open = false;
  return mImpl->result;
}

}  // namespace morva::utility
