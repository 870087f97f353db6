#include "HandleBitmap.h"

#include <stdexcept>

namespace morva::utility::detail {
namespace {

constexpr std::uint64_t kAllSet = ~std::uint64_t{0};
// Words kept however few indices are taken, so that a count that moves between none
// and a few does not resize the storage at each take and give.
constexpr std::size_t kKeptWords = 16;

unsigned LowestClearBit(std::uint64_t word) noexcept { return static_cast<unsigned>(__builtin_ctzll(~word)); }

}  // namespace

std::uint32_t HandleBitmap::Take() {
  std::size_t summary = mFirstNotFull;
  while (summary < mFull.size() && mFull[summary] == kAllSet) ++summary;
  mFirstNotFull = summary;
  // Words past the end of mWords count as free: their summary bits are clear.
  const std::size_t word =
      summary < mFull.size() ? summary * 64 + LowestClearBit(mFull[summary]) : mFull.size() * 64;
  const std::size_t index = word * 64 + (word < mWords.size() ? LowestClearBit(mWords[word]) : 0);
  if (index >= mLimit) throw std::length_error("ImmutableString: no free handle");
  if (word >= mWords.size()) mWords.resize(word + 1, 0);
  if (word / 64 >= mFull.size()) mFull.resize(word / 64 + 1, 0);
  mWords[word] |= std::uint64_t{1} << (index % 64);
  if (mWords[word] == kAllSet) mFull[word / 64] |= std::uint64_t{1} << (word % 64);
  return static_cast<std::uint32_t>(index);
}

void HandleBitmap::Give(std::uint32_t index) noexcept {
  const std::size_t word = index / 64;
  if (word >= mWords.size()) return;
  mWords[word] &= ~(std::uint64_t{1} << (index % 64));
  mFull[word / 64] &= ~(std::uint64_t{1} << (word % 64));
  if (word / 64 < mFirstNotFull) mFirstNotFull = word / 64;
  if (word + 1 == mWords.size() && word >= kKeptWords && mWords[word] == 0) Trim();
}

void HandleBitmap::Trim() noexcept {
  while (mWords.size() > kKeptWords && mWords.back() == 0) mWords.pop_back();
  mFull.resize((mWords.size() + 63) / 64);
  if (mFirstNotFull > mFull.size()) mFirstNotFull = mFull.size();
  // Give storage back only when most of it is unused, so that a count that moves
  // up and down around one size does not reallocate each time.
  if (mWords.capacity() > 64 && mWords.size() < mWords.capacity() / 4) {
    mWords.shrink_to_fit();
    mFull.shrink_to_fit();
  }
}

}  // namespace morva::utility::detail
