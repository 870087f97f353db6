/*
 * Checks how GUIDs are created, printed, parsed and ordered, and that a forked process does not
 * repeat them. FromBytes and Parse build the values, from raw bytes or from text, and the tests
 * compare them through their bytes, their text or their operators. Failed parsing shows up as the
 * zero GUID, so the parsing tests ask IsZero instead of expecting an error. The fork test needs a
 * GUID drawn beforehand on the same thread, since it is the random bytes left over from that draw
 * that parent and child could share.
 */
#include "morva/utility/Guid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using morva::utility::Guid;

// Bytes that are not given stay zero, so FromBytes({0x80}) is 80 followed by fifteen zero bytes.
// At most 16 values fit.
Guid FromBytes(std::initializer_list<std::uint8_t> values) {
  std::uint8_t bytes[16] = {};
  std::copy(values.begin(), values.end(), bytes);
  return Guid(bytes);
}

Guid Parse(const std::string& text) { return Guid::StringToGUID(text.data(), text.size()); }

TEST(GuidTest, UniqueGuidsAreVersion4AndRoundTripThroughTheirText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const Guid guid = Guid::CreateUnique();
    // The version is the upper half of byte 6, and the variant is the top two bits of byte 8,
    // which must be 10. The remaining bits are free.
    EXPECT_EQ(guid.Bytes()[6] >> 4, 4);
    EXPECT_EQ(guid.Bytes()[8] & 0xC0, 0x80);
    const std::string text = morva::ToNarrowString(guid.AsUTF8String());
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t p = 0; p < text.size(); ++p) {
      // The hyphens of the 8-4-4-4-12 form.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(text[p], '-') << text;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[p])) &&
                    !std::isupper(static_cast<unsigned char>(text[p])))
            << text;
      }
    }
    EXPECT_EQ(text, guid.AsString());
    EXPECT_EQ(Guid::StringToGUID(guid.AsUTF8String()), guid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(GuidTest, TextShowsTheBytesInOrder) {
  const Guid guid = FromBytes(
      {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10});
  EXPECT_EQ(guid.AsString(), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(Parse("01234567-89AB-CDEF-FEDC-BA9876543210"), guid);
  std::ostringstream stream;
  stream << guid;
  EXPECT_EQ(stream.str(), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(GuidTest, AnythingButTheExactFormGivesTheZeroGuid) {
  const std::string good = "01234567-89ab-cdef-fedc-ba9876543210";
  // Makes sure that the well-formed text does not parse to zero; otherwise the checks below would
  // pass for a parser that rejects everything.
  ASSERT_FALSE(Parse(good).IsZero());
  // The first three differ in length. The others are all 36 bytes long, so they get past a length
  // check and must be refused for a wrong character or a misplaced hyphen. "0x" and the leading
  // space are forms that strtoul-like parsing would accept.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 35),
      good + "0",
      "{" + good.substr(0, 35),
      "01234567-89ab-cdef-fedc-ba987654321g",
      "0123456789ab-cdef-fedc-ba9876543210-",
      "01234567_89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc ba9876543210",
      "0x234567-89ab-cdef-fedc-ba9876543210",
      " 1234567-89ab-cdef-fedc-ba9876543210",
      "01234567-89ab-cdef-fedc-ba987654321\xC3",
  };
  for (const std::string& text : bad) EXPECT_TRUE(Parse(text).IsZero()) << text;
  EXPECT_TRUE(Guid::StringToGUID(nullptr, 36).IsZero());
  EXPECT_TRUE(Guid().IsZero());
  EXPECT_EQ(Guid().AsString(), "00000000-0000-0000-0000-000000000000");
}

TEST(GuidTest, HalvesCompareAsSignedNumbers) {
  // The first byte is the most significant one of its half, so 0x80 makes the half the lowest
  // signed value, while eight 0xFF bytes make it -1, just below zero.
  const Guid negativeFirst = FromBytes({0x80});
  const Guid allOnes = FromBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  const Guid zero;
  const Guid positiveFirst = FromBytes({0x7F});
  const Guid secondNegative = FromBytes({0x7F, 0, 0, 0, 0, 0, 0, 0, 0x80});
  const Guid secondPositive = FromBytes({0x7F, 0, 0, 0, 0, 0, 0, 0, 0x01});

  EXPECT_LT(negativeFirst.High(), 0);
  EXPECT_GT(positiveFirst.High(), 0);
  const std::vector<Guid> expected = {negativeFirst, allOnes,        zero,
                                      positiveFirst, secondNegative, secondPositive};
  // secondNegative's first half equals positiveFirst's; its second half is negative.
  const std::vector<Guid> sortedExpected = {negativeFirst,  allOnes,       zero,
                                            secondNegative, positiveFirst, secondPositive};
  std::vector<Guid> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, sortedExpected);
  EXPECT_FALSE(positiveFirst < positiveFirst);
  EXPECT_NE(positiveFirst, secondPositive);
}

// Random bytes are drawn a batch at a time; a forked child must not hand out the ones
// that its parent goes on to use.
TEST(GuidTest, AForkedChildDoesNotRepeatItsParentsNextGuid) {
  Guid::CreateUnique();  // leaves bytes for later GUIDs in this thread's batch
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Guid inChild = Guid::CreateUnique();
    const bool written = write(pipeEnds[1], inChild.Bytes(), 16) == 16;
    // Leaves at once, without running exit handlers or the rest of the tests a second time in the
    // child.
    std::_Exit(written ? 0 : 1);
  }
  // While the parent keeps its own write end open, read would not report the end of the pipe, and
  // a child that died without writing would leave the loop below waiting forever.
  close(pipeEnds[1]);
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A pipe may deliver fewer bytes than asked for, so the reads are added up until all 16 have
    // come.
    const ssize_t n = read(pipeEnds[0], bytes + got, sizeof bytes - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof bytes);
  // This is the parent's first GUID since the fork. Had the child used the copied batch as it was,
  // both would have taken the same bytes.
  EXPECT_NE(Guid(bytes), Guid::CreateUnique());
}

}  // namespace
