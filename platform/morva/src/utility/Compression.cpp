#include "morva/utility/Compression.h"

#include <algorithm>
#include <cstdint>

#include "ByteSink.h"
#include "Zlib.h"

namespace morva::utility {
namespace {

// Null when the input is unusable; an empty input gives an empty block.
enum class Input { kUnusable, kEmpty, kBytes };

Input Classify(const allocator::ConstRecycledMemoryPtr& in) noexcept {
  if (!in) return Input::kUnusable;
  if (in->size == 0) return Input::kEmpty;
  return in->data ? Input::kBytes : Input::kUnusable;
}

bool GiveEmpty(allocator::ConstRecycledMemoryPtr& out) {
  try {
    out = allocator::RecycledMemory::Create(0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool GiveSink(detail::ByteSink& sink, allocator::ConstRecycledMemoryPtr& out) {
  allocator::RecycledMemoryPtr bytes = sink.Take();
  if (!bytes) return false;
  out = std::move(bytes);
  return true;
}

using Outcome = detail::InflateEngine::Outcome;

// While a bounded input is inflated for the first time, this much of its output is kept;
// past it the output is only counted, and the input inflated again once it has proved
// to stay within the bound. An input that passes the bound then fails having held
// little, however large the bound.
constexpr std::size_t kKeptWhileMeasuring = std::size_t{4} << 20;
constexpr std::size_t kScratchSize = 65536;

// The output of one run: a block that grows by doubling while it holds at most
// `keepUpTo` bytes, then a scratch block that is written over and counts only.
class RunSink final : public InflateSink {
 public:
  explicit RunSink(std::size_t keepUpTo) : mKeepUpTo(keepUpTo) {}

  unsigned char* Room(std::size_t& size) override {
    if (mKeeping) {
      if (mKept.Used() < mKeepUpTo) {
        if (!mKept.Ensure(1)) return nullptr;
        size = std::min(mKept.FreeSize(), mKeepUpTo - mKept.Used());
        return mKept.Free();
      }
      mKeeping = false;
      mKept = detail::ByteSink();
    }
    if (!mScratch) {
      try {
        mScratch = allocator::RecycledMemory::Create(kScratchSize);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    size = mScratch->size;
    return mScratch->data;
  }
  void Commit(std::size_t count) override {
    if (mKeeping) mKept.Commit(count);
  }

  bool KeepsAll() const noexcept { return mKeeping; }
  detail::ByteSink& Kept() noexcept { return mKept; }

 private:
  const std::size_t mKeepUpTo;
  bool mKeeping = true;
  detail::ByteSink mKept;
  allocator::RecycledMemoryPtr mScratch;
};

// Inflates all of the bytes in one push; kTaken only when they end where a stream ends.
Outcome RunOnce(const unsigned char* bytes, std::size_t count, int windowBits, bool allowMembers,
                std::size_t maxSize, InflateSink& sink, std::size_t& produced) {
  detail::InflateEngine engine;
  if (!engine.Start(windowBits, allowMembers, maxSize)) return Outcome::kNoRoom;
  const Outcome outcome = engine.Push(bytes, count, sink);
  produced = engine.Produced();
  if (outcome == Outcome::kTaken && !engine.Complete()) return Outcome::kDamaged;  // truncated
  return outcome;
}

Outcome InflateWhole(const allocator::ConstRecycledMemoryPtr& in, int windowBits, bool allowMembers,
                     std::size_t maxSize, allocator::ConstRecycledMemoryPtr& out) {
  const std::size_t keepUpTo = maxSize == SIZE_MAX ? SIZE_MAX : std::min(maxSize, kKeptWhileMeasuring);
  std::size_t total = 0;
  {
    RunSink measured(keepUpTo);
    const Outcome outcome = RunOnce(in->data, in->size, windowBits, allowMembers, maxSize, measured, total);
    if (outcome != Outcome::kTaken) return outcome;
    if (measured.KeepsAll()) return GiveSink(measured.Kept(), out) ? Outcome::kTaken : Outcome::kNoRoom;
  }
  // Within the bound and now of known size: inflated again into one block of that size,
  // with a byte to spare, as zlib wants room while it reads the end of the stream.
  RunSink exact(SIZE_MAX);
  if (!exact.Kept().Reserve(total + 1)) return Outcome::kNoRoom;
  std::size_t again = 0;
  const Outcome outcome = RunOnce(in->data, in->size, windowBits, allowMembers, total, exact, again);
  if (outcome != Outcome::kTaken) return outcome;
  return GiveSink(exact.Kept(), out) ? Outcome::kTaken : Outcome::kNoRoom;
}

struct DeflateStream {
  z_stream stream{};
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&stream);
  }
};

}  // namespace

bool CompressRecycledMemory(const allocator::ConstRecycledMemoryPtr& in, int flavour,
                            allocator::ConstRecycledMemoryPtr& out) {
  const int windowBits = detail::CompressionWindowBits(flavour);
  if (windowBits == 0) return false;
  switch (Classify(in)) {
    case Input::kUnusable:
      return false;
    case Input::kEmpty:
      return GiveEmpty(out);
    case Input::kBytes:
      break;
  }
  DeflateStream deflater;
  if (deflateInit2(&deflater.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  deflater.open = true;
  detail::ByteSink sink;
  // One block of the worst-case size, so that deflate never waits for room.
  if (!sink.Reserve(deflateBound(&deflater.stream, in->size))) return false;
  if (!detail::DeflateInto(deflater.stream, in->data, in->size, Z_FINISH, sink)) return false;
  return GiveSink(sink, out);
}

bool DecompressRecycledMemory(const allocator::ConstRecycledMemoryPtr& in, int flavour,
                              allocator::ConstRecycledMemoryPtr& out) {
  return DecompressRecycledMemory(in, flavour, out, SIZE_MAX);
}

bool DecompressRecycledMemory(const allocator::ConstRecycledMemoryPtr& in, int flavour,
                              allocator::ConstRecycledMemoryPtr& out, std::size_t maxSize) {
  if (detail::CompressionWindowBits(flavour) == 0) return false;
  switch (Classify(in)) {
    case Input::kUnusable:
      return false;
    case Input::kEmpty:
      return GiveEmpty(out);
    case Input::kBytes:
      break;
  }
  if (flavour == kCompressionFlavour_Gzip)
    return InflateWhole(in, detail::kGzipWindowBits, true, maxSize, out) == Outcome::kTaken;
  // "deflate" is zlib-wrapped by the standard and raw in the wild; a raw stream that
  // happens to start like a zlib header gets a second try as raw.
  if (detail::HasZlibHeader(in->data, in->size)) {
    const Outcome outcome = InflateWhole(in, detail::kZlibWindowBits, false, maxSize, out);
    if (outcome == Outcome::kTaken) return true;
    if (outcome == Outcome::kTooLarge) return false;
  }
  return InflateWhole(in, detail::kRawWindowBits, false, maxSize, out) == Outcome::kTaken;
}

}  // namespace morva::utility
