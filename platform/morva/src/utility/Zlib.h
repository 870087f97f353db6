#pragma once

#include <zlib.h>

#include <cstddef>

#include "ByteSink.h"

namespace morva::utility::detail {

// zlib window settings of the wrappings.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawWindowBits = -15;

// Window bits of a flavour's output; 0 for an unknown flavour.
int CompressionWindowBits(int flavour) noexcept;

// Feeds bytes to a deflate stream with the given flush mode, writing what comes out
// into the sink; with Z_FINISH it runs until the stream ends. False on failure.
bool DeflateInto(z_stream& stream, const unsigned char* bytes, std::size_t count, int flush, ByteSink& sink);

// Inflates all of the bytes into the sink; true only when the input holds complete
// streams and nothing else. With allowMembers, streams may follow one another
// (multi-member gzip). Never reads past the input's end.
bool InflateAll(const unsigned char* bytes, std::size_t count, int windowBits, bool allowMembers,
                ByteSink& sink);

// Whether the bytes start with a valid zlib header.
bool HasZlibHeader(const unsigned char* bytes, std::size_t count) noexcept;

}  // namespace morva::utility::detail
