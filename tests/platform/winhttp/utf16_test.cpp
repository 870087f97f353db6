// The byte count of a UTF-16 text handed back through a DWORD length: the terminator
// included, and a text whose count would not fit a DWORD refused rather than wrapped
// to a short count that a caller would size its buffer by.
#include "Utf16.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

namespace {

TEST(TerminatedByteCount, CountsTheTerminatorAndRefusesWhatDoesNotFitADword) {
  constexpr std::size_t kLargestFitting = std::numeric_limits<DWORD>::max() / sizeof(WCHAR) - 1;
  struct Case {
    std::size_t characters;
    bool fits;
    DWORD bytes;
  };
  const Case cases[] = {
      {0, true, 2},
      {5, true, 12},
      {kLargestFitting, true, static_cast<DWORD>((kLargestFitting + 1) * sizeof(WCHAR))},
      {kLargestFitting + 1, false, 0},
      // Would wrap to 2 bytes in 32 bits.
      {std::size_t{1} << 31, false, 0},
      {std::numeric_limits<std::size_t>::max(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    DWORD bytes = 0xDEADBEEF;
    EXPECT_EQ(winhttp::TerminatedByteCount(c.characters, &bytes), c.fits);
    EXPECT_EQ(bytes, c.fits ? c.bytes : 0xDEADBEEF);
  }
}

}  // namespace
