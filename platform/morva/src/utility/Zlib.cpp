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

InflateEngine::~InflateEngine() {
  if (mOpen) inflateEnd(&mStream);
}

bool InflateEngine::Start(int windowBits, bool allowMembers, std::size_t maxOutput) noexcept {
  if (mOpen || inflateInit2(&mStream, windowBits) != Z_OK) return false;
  mOpen = true;
  mAllowMembers = allowMembers;
  mMaxOutput = maxOutput;
  return true;
}

InflateEngine::Outcome InflateEngine::Push(const unsigned char* bytes, std::size_t count, InflateSink& sink) {
  if (!mOpen) return Outcome::kDamaged;
  Feeder feeder(bytes, count);
  for (;;) {
    feeder.Feed(mStream);
    if (mEnded) {
      if (mStream.avail_in == 0) return Outcome::kTaken;
      // Bytes after the end: the next member, or nothing that may be there.
      if (!mAllowMembers || inflateReset(&mStream) != Z_OK) return Outcome::kDamaged;
      mEnded = false;
    }
    std::size_t roomSize = 0;
    unsigned char* const room = sink.Room(roomSize);
    if (!room || roomSize == 0) return Outcome::kNoRoom;
    // One byte beyond the bound is room enough to learn that the output passes it.
    const std::size_t allowed = mMaxOutput - mProduced;
    const std::size_t limit = allowed == SIZE_MAX ? allowed : allowed + 1;
    mStream.next_out = room;
    mStream.avail_out = Piece(roomSize < limit ? roomSize : limit);
    const unsigned before = mStream.avail_out;
    const int status = inflate(&mStream, Z_NO_FLUSH);
    const std::size_t produced = before - mStream.avail_out;
    sink.Commit(produced);
    mProduced += produced;
    if (mProduced > mMaxOutput) return Outcome::kTooLarge;
    if (status == Z_STREAM_END) {
      mEnded = true;
      continue;
    }
    if (status == Z_BUF_ERROR) {
      // No progress was possible: only right when all input is used.
      if (!feeder.AllUsed(mStream)) return Outcome::kDamaged;
    } else if (status != Z_OK) {
      return Outcome::kDamaged;  // damaged data, a preset dictionary, no memory
    }
    // With all input in and room left unused, zlib has nothing more to give for now.
    if (feeder.AllUsed(mStream) && mStream.avail_out != 0) return Outcome::kTaken;
  }
}

bool HasZlibHeader(const unsigned char* bytes, std::size_t count) noexcept {
  if (count < 2) return false;
  const unsigned method = bytes[0] & 0x0F;
  const unsigned windowLog = bytes[0] >> 4;
  return method == Z_DEFLATED && windowLog <= 7 && ((bytes[0] << 8) | bytes[1]) % 31 == 0;
}

}  // namespace morva::utility::detail
