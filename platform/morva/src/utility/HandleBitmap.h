#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::utility::detail {

// Hands out the lowest free index and takes indices back, so that handles of reclaimed
// texts are reused and the numbers in use stay dense. One bit per index plus one
// summary bit per 64 indices that marks a full word; the storage beyond the first
// thousand indices shrinks again when the highest indices are given back. Not
// thread-safe: the owner locks.
class HandleBitmap {
 public:
  explicit HandleBitmap(std::uint32_t limit) noexcept : mLimit(limit) {}

  // Raises std::length_error when all indices below the limit are taken, std::bad_alloc
  // when the bitmap cannot grow.
  std::uint32_t Take();
  void Give(std::uint32_t index) noexcept;

 private:
  void Trim() noexcept;

  const std::uint32_t mLimit;
  std::vector<std::uint64_t> mWords;  // bit set: index taken
  std::vector<std::uint64_t> mFull;   // bit set: that word of mWords is full
  std::size_t mFirstNotFull = 0;      // no summary word before it has a free word
};

}  // namespace morva::utility::detail
