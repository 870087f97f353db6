#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::debug::detail {

// Parsed trace settings: "category:level" entries separated by ","; a category ending
// in "*" is a prefix pattern. A category traced at level L lets lines of level L and
// below through. An exact setting wins over every pattern, a longer pattern over a
// shorter one; of two entries for the same category the last counts. Entries without a
// category or without a decimal level are ignored.
class TraceSettings {
 public:
  TraceSettings() = default;
  explicit TraceSettings(std::string_view text);

  bool Enabled(std::string_view category, int level, bool useWildcards) const;
  bool Empty() const noexcept { return mExact.empty() && mPatterns.empty(); }
  // The accepted entries, in the form that the constructor reads.
  const std::string& Text() const noexcept { return mText; }

 private:
  void Add(std::string_view category, int level);

  std::map<std::string, int, std::less<>> mExact;
  std::vector<std::pair<std::string, int>> mPatterns;  // prefix, level; longest first
  int mHighestLevel = -1;
  std::string mText;
};

}  // namespace morva::debug::detail
