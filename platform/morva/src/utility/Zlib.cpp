#include "Zlib.h"

#include <climits>

#include "morva/utility/Compression.h"

namespace morva::utility::detail {
namespace {

// zlib counts in unsigned int; larger buffers are handed over in pieces.
constexpr std::size_t kMaxPiece = UINT_MAX;

unsigned Piece(std::size_t count) noexcept {
  return static_cast<unsigned>(count < kMaxPiece ? count : kMaxPiece);
}

// Hands the next piece of input to zlib once it has used up the previous one.
class Feeder {
 public:
  Feeder(const unsigned char* bytes, std::size_t count) noexcept : mNext(bytes), mLeft(count) {}
  void Feed(z_stream& stream) noexcept {
    if (stream.avail_in != 0 || mLeft == 0) return;
    stream.next_in = const_cast<unsigned char*>(mNext);
    stream.avail_in = Piece(mLeft);
    mNext += stream.avail_in;
    mLeft -= stream.avail_in;
  }
  bool AllGiven() const noexcept { return mLeft == 0; }
  bool AllUsed(const z_stream& stream) const noexcept { return mLeft == 0 && stream.avail_in == 0; }

 private:
  const unsigned char* mNext;
  std::size_t mLeft;
};

// Points zlib at the sink's free room (at least one byte); runs the step; keeps what it wrote.
template <class Step>
bool RunStep(z_stream& stream, ByteSink& sink, Step step, int& status) {
  if (!sink.Ensure(1)) return false;
  stream.next_out = sink.Free();
  stream.avail_out = Piece(sink.FreeSize());
  const unsigned before = stream.avail_out;
  status = step();
  sink.Commit(before - stream.avail_out);
  return true;
}

struct InflateStream {
  z_stream stream{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&stream);
  }
};

// Expected size of the inflated bytes: a gzip member's recorded size when it is
// plausible, else a multiple of the input.
std::size_t SizeHint(const unsigned char* bytes, std::size_t count, int windowBits) noexcept {
  const std::size_t guess = count < (SIZE_MAX / 8) ? count * 4 : count;
  if (windowBits != kGzipWindowBits || count < 18) return guess;
  const std::size_t recorded = std::size_t{bytes[count - 4]} | (std::size_t{bytes[count - 3]} << 8) |
                               (std::size_t{bytes[count - 2]} << 16) | (std::size_t{bytes[count - 1]} << 24);
  return recorded != 0 && recorded / 64 <= count ? recorded : guess;
}

}  // namespace

int CompressionWindowBits(int flavour) noexcept {
  switch (flavour) {
    case kCompressionFlavour_Gzip:
      return kGzipWindowBits;
    case kCompressionFlavour_Deflate:
      return kZlibWindowBits;
    default:
      return 0;
  }
}

bool DeflateInto(z_stream& stream, const unsigned char* bytes, std::size_t count, int flush, ByteSink& sink) {
  Feeder feeder(bytes, count);
  for (;;) {
    feeder.Feed(stream);
    const int mode = feeder.AllGiven() ? flush : Z_NO_FLUSH;
    int status = Z_OK;
    if (!RunStep(
            stream, sink, [&] { return deflate(&stream, mode); }, status))
      return false;
    if (status == Z_STREAM_END) return true;
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    // Without Z_FINISH, done once all input is taken and zlib left output room unused.
    if (flush != Z_FINISH && feeder.AllUsed(stream) && stream.avail_out != 0) return true;
  }
}

bool InflateAll(const unsigned char* bytes, std::size_t count, int windowBits, bool allowMembers,
                ByteSink& sink) {
  InflateStream inflater;
  if (inflateInit2(&inflater.stream, windowBits) != Z_OK) return false;
  inflater.open = true;
  if (!sink.Reserve(SizeHint(bytes, count, windowBits))) return false;
  z_stream& stream = inflater.stream;
  Feeder feeder(bytes, count);
  for (;;) {
    feeder.Feed(stream);
    int status = Z_OK;
    if (!RunStep(
            stream, sink, [&] { return inflate(&stream, Z_NO_FLUSH); }, status))
      return false;
    if (status == Z_STREAM_END) {
      if (feeder.AllUsed(stream)) return true;
      if (!allowMembers || inflateReset(&stream) != Z_OK) return false;
    } else if (status == Z_BUF_ERROR) {
      // No progress: with room to write, the input ran out before the stream ended.
      if (feeder.AllUsed(stream)) return false;
    } else if (status != Z_OK) {
      return false;  // damaged data, a preset dictionary, no memory
    }
  }
}

bool HasZlibHeader(const unsigned char* bytes, std::size_t count) noexcept {
  if (count < 2) return false;
  const unsigned method = bytes[0] & 0x0F;
  const unsigned windowLog = bytes[0] >> 4;
  return method == Z_DEFLATED && windowLog <= 7 && ((bytes[0] << 8) | bytes[1]) % 31 == 0;
}

}  // namespace morva::utility::detail
