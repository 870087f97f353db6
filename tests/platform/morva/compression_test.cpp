#include "morva/utility/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/GzipBomb.h"
#include "support/ResidentMemory.h"

namespace {

using morva::allocator::ConstRecycledMemoryPtr;
using morva::allocator::RecycledMemory;
using morva::utility::CompressedStream;
using morva::utility::CompressRecycledMemory;
using morva::utility::DecompressRecycledMemory;
using morva::utility::Inflater;
using morva::utility::InflateSink;
using morva::utility::kCompressionFlavour_Deflate;
using morva::utility::kCompressionFlavour_Gzip;

// A block of exactly the bytes' size: under AddressSanitizer the recycler hands out
// exact allocations, so a read past the end is reported.
ConstRecycledMemoryPtr Block(const std::string& bytes) {
  auto block = RecycledMemory::Create(bytes.size());
  // An empty string skips the copy, so the data of a zero-size block is never touched.
  if (!bytes.empty()) std::memcpy(block->data, bytes.data(), bytes.size());
  return block;
}

std::string Bytes(const ConstRecycledMemoryPtr& block) {
  // A null block and an empty one both give an empty string, so tests that care about the
  // difference check the pointer first.
  if (!block || block->size == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(block->data), block->size);
}

std::string TextPayload(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"entry\"},";
  // Cuts the last entry to reach the exact size: a size of 1 gives just "{", and 0 gives an empty
  // string.
  text.resize(size);
  return text;
}

std::string RandomPayload(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Compresses with zlib directly, in the given wrapping.
std::string ZlibCompress(const std::string& bytes, int windowBits) {
  z_stream stream{};
  // windowBits picks the wrapping: 15 gives a zlib header and checksum, -15 a raw stream with
  // neither, and 31 (15 + 16) a gzip member.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, which lets the single Z_FINISH call below reach
  // Z_STREAM_END.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool Decompress(const std::string& bytes, int flavour, std::string& result) {
  ConstRecycledMemoryPtr out;
  // On failure result keeps its old value, so callers must look at the return value first.
  if (!DecompressRecycledMemory(Block(bytes), flavour, out)) return false;
  result = Bytes(out);
  return true;
}

bool Decompress(const std::string& bytes, int flavour, std::size_t maxSize, std::string& result) {
  ConstRecycledMemoryPtr out;
  if (!DecompressRecycledMemory(Block(bytes), flavour, out, maxSize)) return false;
  result = Bytes(out);
  return true;
}

// Collects an Inflater's output in pieces of at most `piece` bytes; with `refuseAfter`
// set, gives no more room once that many bytes have come.
class StringSink : public InflateSink {
 public:
  explicit StringSink(std::size_t piece = 4096, std::size_t refuseAfter = SIZE_MAX)
      : mPiece(piece), mRefuseAfter(refuseAfter) {}
  unsigned char* Room(std::size_t& size) override {
    if (mUsed >= mRefuseAfter) return nullptr;
    mBytes.resize(mUsed + mPiece);
    size = mPiece;
    return reinterpret_cast<unsigned char*>(&mBytes[mUsed]);
  }
  void Commit(std::size_t count) override { mUsed += count; }
  std::string Text() const { return mBytes.substr(0, mUsed); }

 private:
  std::size_t mPiece;
  std::size_t mRefuseAfter;
  std::size_t mUsed = 0;
  std::string mBytes;
};

// Pushes the bytes in pieces of `step`; false at the first refused push.
bool PushInSteps(Inflater& inflater, const std::string& bytes, std::size_t step, InflateSink& sink) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
    if (!inflater.Push(bytes.data() + offset, std::min(step, bytes.size() - offset), sink)) return false;
  }
  return true;
}

std::string Compress(const std::string& bytes, int flavour) {
  ConstRecycledMemoryPtr out;
  EXPECT_TRUE(CompressRecycledMemory(Block(bytes), flavour, out));
  return Bytes(out);
}

class CompressionFlavourTest : public ::testing::TestWithParam<int> {};

TEST_P(CompressionFlavourTest, RoundTripsTextAndIncompressibleBytes) {
  for (const std::string& payload : {TextPayload(1), TextPayload(300000), RandomPayload(70000)}) {
    const std::string compressed = Compress(payload, GetParam());
    if (GetParam() == kCompressionFlavour_Gzip) {
      EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");
    } else {
      EXPECT_EQ(compressed[0], '\x78');  // zlib-wrapped
    }
    // Only the 300000-byte text has to shrink, to under 75000 bytes. A single byte grows by its
    // wrapping, and random bytes do not compress.
    if (payload.size() > 1000 && payload[0] == '{') {
      EXPECT_LT(compressed.size(), payload.size() / 4);
    }
    std::string restored;
    ASSERT_TRUE(Decompress(compressed, GetParam(), restored));
    EXPECT_EQ(restored, payload);
  }
}

// An empty block maps to an empty block in both directions, with no header or checksum around it.
// This differs from CompressedStream, which wraps even nothing.
TEST_P(CompressionFlavourTest, EmptyGivesEmptyAndNullOrUnknownFails) {
  ConstRecycledMemoryPtr out;
  ASSERT_TRUE(CompressRecycledMemory(Block(""), GetParam(), out));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size, 0u);
  // Cleared so that the block checked next can only come from the decompression.
  out.reset();
  ASSERT_TRUE(DecompressRecycledMemory(Block(""), GetParam(), out));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size, 0u);

  // Starts out with contents, to show that a failing call leaves the output as it was.
  ConstRecycledMemoryPtr untouched = Block("keep");
  EXPECT_FALSE(CompressRecycledMemory(nullptr, GetParam(), untouched));
  EXPECT_FALSE(DecompressRecycledMemory(nullptr, GetParam(), untouched));
  EXPECT_FALSE(CompressRecycledMemory(Block("abc"), 3, untouched));
  EXPECT_FALSE(DecompressRecycledMemory(Block("abc"), 0, untouched));
  EXPECT_EQ(Bytes(untouched), "keep");
}

// Every proper prefix of a compressed payload is a truncated one.
TEST_P(CompressionFlavourTest, TruncatedInputFailsAtEveryLength) {
  const std::string compressed = Compress(TextPayload(3000), GetParam());
  // Starts at 1 because empty input is a success, not a truncation.
  for (std::size_t length = 1; length < compressed.size(); ++length) {
    std::string restored;
    EXPECT_FALSE(Decompress(compressed.substr(0, length), GetParam(), restored)) << length;
  }
}

TEST_P(CompressionFlavourTest, DamagedOrTrailedInputFails) {
  const std::string compressed = Compress(TextPayload(5000), GetParam());
  std::string restored;
  std::string corrupt = compressed;
  // The second last byte lies in the Adler-32 of a zlib stream, and in the length field after the
  // CRC-32 of a gzip one.
  corrupt[corrupt.size() - 2] ^= 0x55;  // the checksum of either wrapping
  EXPECT_FALSE(Decompress(corrupt, GetParam(), restored));
  EXPECT_FALSE(Decompress(compressed + "garbage", GetParam(), restored));
  EXPECT_FALSE(Decompress("this is not compressed at all", GetParam(), restored));
  // Damage in the middle fails through a bad code or the checksum; it never crashes.
  std::mt19937 random(3);
  for (int trial = 0; trial < 200; ++trial) {
    std::string damaged = compressed;
    // The position skips the first and last ten bytes: for 100 bytes it falls in 10 to 89. The
    // mask runs from 1 to 255 and is never 0, so the byte always changes.
    damaged[10 + random() % (damaged.size() - 20)] ^= static_cast<char>(1 + random() % 255);
    EXPECT_FALSE(Decompress(damaged, GetParam(), restored)) << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, CompressionFlavourTest,
                         ::testing::Values(kCompressionFlavour_Deflate, kCompressionFlavour_Gzip),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == kCompressionFlavour_Gzip ? "Gzip" : "Deflate";
                         });

TEST(CompressionTest, DeflateAcceptsZlibWrappedAndRawStreams) {
  const std::string payload = TextPayload(20000);
  std::string restored;
  // A raw stream has no header to announce it, yet the same flavour must take it as well as the
  // wrapped form.
  ASSERT_TRUE(Decompress(ZlibCompress(payload, -15), kCompressionFlavour_Deflate, restored));
  EXPECT_EQ(restored, payload);
  ASSERT_TRUE(Decompress(ZlibCompress(payload, 15), kCompressionFlavour_Deflate, restored));
  EXPECT_EQ(restored, payload);
  // gzip is not deflate.
  EXPECT_FALSE(Decompress(ZlibCompress(payload, 31), kCompressionFlavour_Deflate, restored));
}

TEST(CompressionTest, GzipAcceptsMembersThatFollowOneAnother) {
  std::string restored;
  // A gzip file may hold several members in a row, and their contents are joined, so decoding must
  // not stop at the end of the first.
  ASSERT_TRUE(Decompress(ZlibCompress("first,", 31) + ZlibCompress("second", 31), kCompressionFlavour_Gzip,
                         restored));
  EXPECT_EQ(restored, "first,second");
  EXPECT_FALSE(Decompress(ZlibCompress("zlib", 15), kCompressionFlavour_Gzip, restored));
}

// The recorded size is checked once the member has inflated: a wrong one fails it.
TEST(CompressionTest, AWrongGzipSizeFieldFails) {
  std::string member = ZlibCompress(TextPayload(1000), 31);
  std::string restored;
  // The size is stored in the last four bytes, lowest first, so this changes its top byte: 1000
  // becomes 16778216.
  member[member.size() - 1] = '\x01';  // recorded size now wrong: the member fails its check
  EXPECT_FALSE(Decompress(member, kCompressionFlavour_Gzip, restored));
}

// A payload larger than the part kept while its size is measured takes the second run.
TEST(BoundedDecompressionTest, TheBoundHoldsExactlyAtTheInflatedSizeAndFailsOnePast) {
  struct Case {
    const char* what;
    std::string compressed;
    int flavour;
    std::string payload;
  };
  const std::string small = TextPayload(3000);
  const std::string large = TextPayload((std::size_t{5} << 20) + 123);
  const Case cases[] = {
      {"gzip", ZlibCompress(small, 31), kCompressionFlavour_Gzip, small},
      {"gzip, two members", ZlibCompress(small, 31) + ZlibCompress(small, 31), kCompressionFlavour_Gzip,
       small + small},
      {"zlib", ZlibCompress(small, 15), kCompressionFlavour_Deflate, small},
      {"raw deflate", ZlibCompress(small, -15), kCompressionFlavour_Deflate, small},
      {"large gzip", ZlibCompress(large, 31), kCompressionFlavour_Gzip, large},
      {"large gzip, two members", ZlibCompress(large, 31) + ZlibCompress(small, 31), kCompressionFlavour_Gzip,
       large + small},
      {"large zlib", ZlibCompress(large, 15), kCompressionFlavour_Deflate, large},
      {"large raw deflate", ZlibCompress(large, -15), kCompressionFlavour_Deflate, large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string restored;
    ASSERT_TRUE(Decompress(c.compressed, c.flavour, c.payload.size(), restored));
    EXPECT_TRUE(restored == c.payload);
    ConstRecycledMemoryPtr untouched = Block("keep");
    EXPECT_FALSE(DecompressRecycledMemory(Block(c.compressed), c.flavour, untouched, c.payload.size() - 1));
    EXPECT_EQ(Bytes(untouched), "keep");
    EXPECT_FALSE(Decompress(c.compressed, c.flavour, 0, restored));
    // Unbounded, as through the call without a bound.
    ASSERT_TRUE(Decompress(c.compressed, c.flavour, SIZE_MAX, restored));
    EXPECT_TRUE(restored == c.payload);
  }
  std::string restored = "x";
  ASSERT_TRUE(Decompress(ZlibCompress("", 31), kCompressionFlavour_Gzip, 0, restored));
  EXPECT_EQ(restored, "");
}

TEST(BoundedDecompressionTest, ADamagedOrTruncatedLaterMemberFailsTheWhole) {
  const std::string first = ZlibCompress(TextPayload(2000), 31);
  std::string second = ZlibCompress(TextPayload(7000), 31);
  std::string damaged = second;
  damaged[damaged.size() / 2] ^= 0x5A;
  std::string restored;
  EXPECT_FALSE(Decompress(first + damaged, kCompressionFlavour_Gzip, SIZE_MAX, restored));
  EXPECT_FALSE(
      Decompress(first + second.substr(0, second.size() - 3), kCompressionFlavour_Gzip, SIZE_MAX, restored));
  EXPECT_FALSE(Decompress(first + "\x1f", kCompressionFlavour_Gzip, SIZE_MAX, restored));
  EXPECT_FALSE(Decompress(first + std::string(8, '\0'), kCompressionFlavour_Gzip, SIZE_MAX, restored));
}

// The size a gzip member records says nothing of the memory it takes: a bomb fails at
// the bound having held a small part of it, not the gigabyte it would inflate to.
TEST(BoundedDecompressionTest, ABombFailsAtTheBoundWithoutHoldingItsOutput) {
  const std::string bomb = keln::test::GzipBomb("head", 1024, "tail");
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  const std::size_t bound = std::size_t{64} << 20;
  const ConstRecycledMemoryPtr input = Block(bomb);
  const keln::test::PeakResidentGrowth growth;
  ASSERT_TRUE(growth.Usable());
  ConstRecycledMemoryPtr out;
  EXPECT_FALSE(DecompressRecycledMemory(input, kCompressionFlavour_Gzip, out, bound));
  EXPECT_FALSE(out);
  EXPECT_LT(growth.Bytes(), bound / 2);
  // The same member, small enough, inflates whole within its bound.
  const std::string small = keln::test::GzipBomb("head", 6, "tail");
  const std::string expected = "head" + std::string(std::size_t{6} << 20, '\0') + "tail";
  std::string restored;
  ASSERT_TRUE(Decompress(small, kCompressionFlavour_Gzip, expected.size(), restored));
  EXPECT_TRUE(restored == expected);
  EXPECT_FALSE(Decompress(small, kCompressionFlavour_Gzip, expected.size() - 1, restored));
}

TEST(InflaterTest, MembersInflateWholeInPiecesOfAnySize) {
  const std::string a = TextPayload(70000);
  const std::string b = RandomPayload(9000);
  const std::string members = ZlibCompress(a, 31) + ZlibCompress(b, 31) + ZlibCompress("", 31);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, members.size()}) {
    SCOPED_TRACE(step);
    Inflater inflater(kCompressionFlavour_Gzip);
    StringSink sink(step == 1 ? 1 : 65536);
    ASSERT_TRUE(PushInSteps(inflater, members, step, sink));
    EXPECT_TRUE(inflater.Complete());
    EXPECT_TRUE(sink.Text() == a + b);
    EXPECT_EQ(inflater.GetInflatedSize(), a.size() + b.size());
    EXPECT_TRUE(inflater.Push(nullptr, 0, sink));
  }
}

TEST(InflaterTest, WhatDoesNotEndWithAWholeStreamIsNotComplete) {
  const std::string payload = TextPayload(20000);
  const std::string gzip = ZlibCompress(payload, 31);
  std::string damagedSecond = gzip;
  damagedSecond[damagedSecond.size() / 2] ^= 0x5A;
  struct Case {
    const char* what;
    int flavour;
    std::string bytes;
    bool pushes;  // every push is taken, though the end may be missing
  } cases[] = {
      {"gzip cut short", kCompressionFlavour_Gzip, gzip.substr(0, gzip.size() - 1), true},
      {"second member cut short", kCompressionFlavour_Gzip, gzip + gzip.substr(0, 30), true},
      {"second member damaged", kCompressionFlavour_Gzip, gzip + damagedSecond, false},
      {"garbage after the member", kCompressionFlavour_Gzip, gzip + "garbage", false},
      {"zlib cut short", kCompressionFlavour_Deflate, ZlibCompress(payload, 15).substr(0, 100), true},
      {"bytes after the zlib stream", kCompressionFlavour_Deflate, ZlibCompress(payload, 15) + "x", false},
      {"bytes after the raw stream", kCompressionFlavour_Deflate, ZlibCompress(payload, -15) + "x", false},
      {"one byte of deflate", kCompressionFlavour_Deflate, "\x78", true},
      {"not compressed", kCompressionFlavour_Gzip, "plain text, no gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t step : {std::size_t{1}, c.bytes.size()}) {
      Inflater inflater(c.flavour);
      StringSink sink;
      EXPECT_EQ(PushInSteps(inflater, c.bytes, step, sink), c.pushes) << step;
      EXPECT_FALSE(inflater.Complete()) << step;
      if (!c.pushes) {
        EXPECT_FALSE(inflater.Push(gzip.data(), gzip.size(), sink)) << "a failed inflater takes nothing";
      }
    }
  }
  StringSink sink;
  Inflater unknown(5);
  EXPECT_FALSE(unknown.Push(gzip.data(), gzip.size(), sink));
}

TEST(InflaterTest, DeflateIsToldByItsFirstTwoBytesEvenWhenTheyComeApart) {
  const std::string payload = TextPayload(30000);
  for (int windowBits : {15, -15}) {
    SCOPED_TRACE(windowBits);
    const std::string compressed = ZlibCompress(payload, windowBits);
    Inflater inflater(kCompressionFlavour_Deflate);
    StringSink sink;
    ASSERT_TRUE(inflater.Push(compressed.data(), 1, sink));
    EXPECT_EQ(inflater.GetInflatedSize(), 0u);
    ASSERT_TRUE(inflater.Push(compressed.data() + 1, compressed.size() - 1, sink));
    EXPECT_TRUE(inflater.Complete());
    EXPECT_TRUE(sink.Text() == payload);
  }
  // Under gzip's name a zlib stream is taken too, as servers send one there.
  Inflater gzip(kCompressionFlavour_Gzip);
  StringSink sink;
  const std::string zlib = ZlibCompress(payload, 15);
  ASSERT_TRUE(gzip.Push(zlib.data(), zlib.size(), sink));
  EXPECT_TRUE(gzip.Complete());
}

TEST(InflaterTest, TheBoundAndASinkWithoutRoomFailThePush) {
  const std::string payload = TextPayload(50000);
  const std::string gzip = ZlibCompress(payload, 31) + ZlibCompress(payload, 31);
  for (std::size_t step : {std::size_t{1}, gzip.size()}) {
    SCOPED_TRACE(step);
    Inflater exact(kCompressionFlavour_Gzip, 2 * payload.size());
    StringSink sink;
    ASSERT_TRUE(PushInSteps(exact, gzip, step, sink));
    EXPECT_TRUE(exact.Complete());

    Inflater onePast(kCompressionFlavour_Gzip, 2 * payload.size() - 1);
    StringSink other;
    EXPECT_FALSE(PushInSteps(onePast, gzip, step, other));
    EXPECT_FALSE(onePast.Complete());
    EXPECT_EQ(onePast.GetInflatedSize(), 2 * payload.size());

    Inflater refused(kCompressionFlavour_Gzip);
    StringSink full(4096, 10000);
    EXPECT_FALSE(PushInSteps(refused, gzip, step, full));
    EXPECT_FALSE(refused.Complete());
  }
}

TEST(CompressedStreamTest, PushedPiecesComeOutAsOneStream) {
  CompressedStream stream;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // Piece sizes run from 0 to 7363 bytes, so the first push is an empty one with a non-null
    // pointer.
    const std::string piece = TextPayload(static_cast<std::size_t>(i * 37));
    ASSERT_TRUE(stream.PushBytes(piece.data(), piece.size()));
    expected += piece;
    EXPECT_EQ(stream.GetUncompressedSize(), expected.size());
  }
  EXPECT_TRUE(stream.PushBytes(nullptr, 0));
  // Asking for the data finishes the stream. From here on pushes are refused, the uncompressed
  // size stays put, and asking again returns the same block.
  const auto data = stream.GetCompressedData();
  ASSERT_TRUE(data);
  std::string restored;
  ASSERT_TRUE(Decompress(Bytes(data), kCompressionFlavour_Gzip, restored));
  EXPECT_EQ(restored, expected);

  EXPECT_FALSE(stream.PushBytes("late", 4));
  EXPECT_EQ(stream.GetUncompressedSize(), expected.size());
  EXPECT_EQ(stream.GetCompressedData(), data);
}

TEST(CompressedStreamTest, AnEmptyStreamIsAValidStreamOfNothing) {
  for (int flavour : {kCompressionFlavour_Gzip, kCompressionFlavour_Deflate}) {
    CompressedStream stream(flavour);
    const auto data = stream.GetCompressedData();
    ASSERT_TRUE(data);
    EXPECT_GT(data->size, 0u);
    // Starts non-empty, so the check below shows that decompression really replaced it.
    std::string restored = "x";
    ASSERT_TRUE(Decompress(Bytes(data), flavour, restored));
    EXPECT_EQ(restored, "");
  }
}

TEST(CompressedStreamTest, AnUnknownFlavourTakesNothing) {
  CompressedStream stream(7);
  EXPECT_FALSE(stream.PushBytes("abc", 3));
  EXPECT_EQ(stream.GetUncompressedSize(), 0u);
  // With a flavour it does not know, the stream has no data to give, not even an empty block.
  EXPECT_FALSE(stream.GetCompressedData());
}

}  // namespace
