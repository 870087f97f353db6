#include "win/RecentTexts.h"

#include <cstdint>
#include <cstring>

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
  ImmutableString& slot = mSlots[SlotHash(text, length) % kSlots];
  if (!HoldsText(slot, text, length)) slot = ImmutableString::Create(text, length);
  return slot;
}

ImmutableString InternRecurringText(const char* text, std::size_t length) {
  thread_local RecentTexts texts;
  return texts.Intern(text, length);
}

}  // namespace keln::win
