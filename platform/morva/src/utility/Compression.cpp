#include "morva/utility/Compression.h"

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
  if (detail::CompressionWindowBits(flavour) == 0) return false;
  switch (Classify(in)) {
    case Input::kUnusable:
      return false;
    case Input::kEmpty:
      return GiveEmpty(out);
    case Input::kBytes:
      break;
  }
  detail::ByteSink sink;
  if (flavour == kCompressionFlavour_Gzip) {
    if (!detail::InflateAll(in->data, in->size, detail::kGzipWindowBits, true, sink)) return false;
    return GiveSink(sink, out);
  }
  // "deflate" is zlib-wrapped by the standard and raw in the wild; a raw stream that
  // happens to start like a zlib header gets a second try as raw.
  if (detail::HasZlibHeader(in->data, in->size)) {
    if (detail::InflateAll(in->data, in->size, detail::kZlibWindowBits, false, sink))
      return GiveSink(sink, out);
    sink = detail::ByteSink();
  }
  if (!detail::InflateAll(in->data, in->size, detail::kRawWindowBits, false, sink)) return false;
  return GiveSink(sink, out);
}

}  // namespace morva::utility
