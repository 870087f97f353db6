#include "win/RecentTexts.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace keln::win {
namespace {

std::uint64_t Load8(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The length and the first and last eight bytes, mixed: at a fixed cost whatever the
// length, and enough to tell apart the texts of a head. Texts that still hash alike
// only share a set; the comparison decides.
std::size_t SetOf(const char* text, std::size_t length) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  if (length >= sizeof head) {
    head = Load8(text);
    tail = Load8(text + length - sizeof tail);
  } else {
    for (std::size_t i = 0; i < length; ++i) head = (head << 8) | static_cast<unsigned char>(text[i]);
  }
  std::uint64_t mixed = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ length;
  mixed ^= mixed >> 31;
  mixed *= 0xBF58476D1CE4E5B9u;
  return static_cast<std::size_t>(mixed >> 32) % RecentTexts::kSets;
}

bool HoldsText(const ImmutableString& held, const char* text, std::size_t length) {
  return held.Length() == length && std::memcmp(held.Text(), text, length) == 0;
}

}  // namespace

ImmutableString RecentTexts::Intern(const char* text, std::size_t length) {
  // Long texts are seldom repeated and would pin much memory per slot.
  if (length == 0 || length > kLongestText) return ImmutableString::Create(text, length);
  Set& set = mSets[SetOf(text, length)];
  if (HoldsText(set.newer, text, length)) return set.newer;
  if (HoldsText(set.older, text, length)) return set.older;
  set.older = std::move(set.newer);
  set.newer = ImmutableString::Create(text, length);
  return set.newer;
}

ImmutableString InternRecurringText(const char* text, std::size_t length) {
  thread_local RecentTexts texts;
  return texts.Intern(text, length);
}

}  // namespace keln::win
