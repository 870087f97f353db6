#include "Zlib.h"
#include "morva/utility/Compression.h"

namespace morva::utility {

struct Inflater::Impl {
  detail::InflateEngine engine;
  std::size_t maxOutput = 0;
  bool started = false;  // the engine runs; for deflate once its wrapping is known
  bool failed = false;
  // deflate's first bytes, held until there are two to tell the wrapping by.
  unsigned char head[2] = {};
  std::size_t headCount = 0;

  bool Feed(const unsigned char* bytes, std::size_t count, InflateSink& sink) {
    if (engine.Push(bytes, count, sink) == detail::InflateEngine::Outcome::kTaken) return true;
    failed = true;
    return false;
  }
};

Inflater::Inflater(int flavour, std::size_t maxOutput) : mImpl(new Impl) {
  mImpl->maxOutput = maxOutput;
  if (flavour == kCompressionFlavour_Gzip) {
    mImpl->started = true;
    mImpl->failed = !mImpl->engine.Start(detail::kGzipOrZlibWindowBits, true, maxOutput);
  } else if (flavour != kCompressionFlavour_Deflate) {
    mImpl->failed = true;
  }
}

Inflater::~Inflater() = default;

bool Inflater::Push(const void* bytes, std::size_t count, InflateSink& sink) {
  Impl& impl = *mImpl;
  if (impl.failed) return false;
  if (count == 0) return true;
  if (!bytes) {
    impl.failed = true;
    return false;
  }
  const auto* next = static_cast<const unsigned char*>(bytes);
  if (!impl.started) {
    while (impl.headCount < 2 && count != 0) {
      impl.head[impl.headCount++] = *next++;
      --count;
    }
    if (impl.headCount < 2) return true;
    impl.started = true;
    const int windowBits =
        detail::HasZlibHeader(impl.head, 2) ? detail::kZlibWindowBits : detail::kRawWindowBits;
    if (!impl.engine.Start(windowBits, false, impl.maxOutput)) {
      impl.failed = true;
      return false;
    }
    if (!impl.Feed(impl.head, 2, sink)) return false;
  }
  return count == 0 || impl.Feed(next, count, sink);
}

bool Inflater::Complete() const { return mImpl->started && !mImpl->failed && mImpl->engine.Complete(); }

std::uint64_t Inflater::GetInflatedSize() const { return mImpl->engine.Produced(); }

}  // namespace morva::utility
