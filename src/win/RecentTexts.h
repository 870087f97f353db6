#pragma once

#include <array>
#include <cstddef>

#include "keln/HTTPTypes.h"

namespace keln::win {

// Interns texts that recur from response to response (header names and most values)
// through a small table, so that a repeat costs a hash and a comparison instead of a
// trip through the process's intern table, its lock and, when the last response that
// held the text is gone, an entry made and freed again. Each slot keeps its text alive
// until another text takes it, so a table holds at most kSlots texts of at most
// kLongestText bytes.
class RecentTexts {
 public:
  static constexpr std::size_t kSets = 256;
  static constexpr std::size_t kSlots = 2 * kSets;
  static constexpr std::size_t kLongestText = 128;

  // The same interned text as ImmutableString::Create gives; the null string when empty.
  ImmutableString Intern(const char* text, std::size_t length);

 private:
  // Two texts per hash: two recurring texts that hash alike do not evict each other on
  // every response. A new text takes the place of the older one.
  struct Set {
    ImmutableString newer;
    ImmutableString older;
  };
  std::array<Set, kSets> mSets;
};

// The calling thread's table: the notification threads intern without sharing a lock
// or a cache line.
ImmutableString InternRecurringText(const char* text, std::size_t length);

}  // namespace keln::win
