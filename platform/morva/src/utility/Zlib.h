#pragma once

#include <zlib.h>

#include <cstddef>

#include "ByteSink.h"
#include "morva/utility/Compression.h"

namespace morva::utility::detail {

// zlib window settings of the wrappings.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipOrZlibWindowBits = 15 + 32;  // inflate only: the wrapping is detected
constexpr int kRawWindowBits = -15;

// Window bits of a flavour's output; 0 for an unknown flavour.
int CompressionWindowBits(int flavour) noexcept;

// Feeds bytes to a deflate stream with the given flush mode, writing what comes out
// into the sink; with Z_FINISH it runs until the stream ends. False on failure.
bool DeflateInto(z_stream& stream, const unsigned char* bytes, std::size_t count, int flush, ByteSink& sink);

// One inflate of zlib, gzip or raw deflate data, pushed in pieces, written into a sink
// within a bound on what it produces: the loop behind every decompression.
class InflateEngine {
 public:
  enum class Outcome { kTaken, kDamaged, kTooLarge, kNoRoom };

  InflateEngine() = default;
  ~InflateEngine();
  InflateEngine(const InflateEngine&) = delete;
  InflateEngine& operator=(const InflateEngine&) = delete;

  // With allowMembers, streams may follow one another (multi-member gzip). False when
  // zlib cannot be set up.
  bool Start(int windowBits, bool allowMembers, std::size_t maxOutput) noexcept;
  // Inflates all of the bytes; kTaken when every byte went in without fault. Never
  // reads past the input's end.
  Outcome Push(const unsigned char* bytes, std::size_t count, InflateSink& sink);
  // Whether the bytes pushed end where a stream ends.
  bool Complete() const noexcept { return mEnded; }
  std::size_t Produced() const noexcept { return mProduced; }

 private:
  z_stream mStream{};
  bool mOpen = false;
  bool mAllowMembers = false;
  bool mEnded = false;
  std::size_t mMaxOutput = 0;
  std::size_t mProduced = 0;
};

// Whether the bytes start with a valid zlib header.
bool HasZlibHeader(const unsigned char* bytes, std::size_t count) noexcept;

}  // namespace morva::utility::detail
