#include "win/RecentTexts.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace keln::win {
namespace {

// FNV-1a: a few instructions per byte, and spread well enough to pick a slot.
std::uint32_t SlotHash(const char* text, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(text[i]);
    hash *= 16777619u;
  }
  return hash;
}

bool HoldsText(const ImmutableString& held, const char* text, std::size_t length) {
  return held.Length() == length && std::memcmp(held.Text(), text, length) == 0;
}

}  // namespace

ImmutableString RecentTexts::Intern(const char* text, std::size_t length) {
  // Long texts are seldom repeated and would pin much memory per slot.
  if (length == 0 || length > kLongestText) return ImmutableString::Create(text, length);
  Set& set = mSets[SlotHash(text, length) % kSets];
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
