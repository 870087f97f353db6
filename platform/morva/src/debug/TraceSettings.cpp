/*
 * Turns a settings text into two tables, one of exact categories and one of prefixes, and answers
 * from them whether a line may be traced. The constructor first gathers the accepted entries, then
 * passes each to Add and writes the normalised text. Enabled relies on the order in which the
 * constructor leaves the prefixes.
 */
#include "debug/TraceSettings.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace morva::debug::detail {
namespace {

std::string_view Trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The whole text has to be a number: "3" gives 3, while "3x", "+3", "-1" and a value too large for
// int give nothing.
std::optional<int> ParseLevel(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (error != std::errc() || end != text.data() + text.size() || level < 0) return std::nullopt;
  return level;
}

}  // namespace

TraceSettings::TraceSettings(std::string_view text) {
  std::vector<std::pair<std::string, int>> accepted;  // in order, duplicates resolved
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    // Splitting at the last colon lets a category hold colons itself: "a:b:3" is category "a:b" at
    // level 3.
    const std::size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view category = Trim(entry.substr(0, colon));
    const std::optional<int> level = ParseLevel(Trim(entry.substr(colon + 1)));
    if (category.empty() || !level) continue;

    const auto same = std::find_if(accepted.begin(), accepted.end(),
                                   [&](const auto& existing) { return existing.first == category; });
    if (same != accepted.end()) {
      // Resolved before Add, where emplace would keep the first value and the highest level never
      // falls: "db:9,db:1" has to end with 1 for both.
      same->second = *level;
    } else {
      accepted.emplace_back(category, *level);
    }
  }

  for (const auto& [category, level] : accepted) {
    Add(category, level);
    if (!mText.empty()) mText += ',';
    mText += category;
    mText += ':';
    mText += std::to_string(level);
  }
  // Enabled takes the first prefix that matches, so longer ones come first; "*" leaves an empty
  // prefix, which matches everything and sorts last.
  std::stable_sort(mPatterns.begin(), mPatterns.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void TraceSettings::Add(std::string_view category, int level) {
  mHighestLevel = std::max(mHighestLevel, level);
  // Reading the last character needs a non-empty category, which the constructor ensures.
  if (category.back() == '*') {
    category.remove_suffix(1);
    mPatterns.emplace_back(category, level);
  } else {
    mExact.emplace(category, level);
  }
}

bool TraceSettings::Enabled(std::string_view category, int level, bool useWildcards) const {
  if (level > mHighestLevel) return false;
  const auto exact = mExact.find(category);
  // An exact entry decides even when it refuses: with "net*:5,net.io:1", net.io at level 3 is off.
  if (exact != mExact.end()) return level <= exact->second;
  if (!useWildcards) return false;
  for (const auto& [prefix, patternLevel] : mPatterns) {
    if (category.substr(0, prefix.size()) == prefix) return level <= patternLevel;
  }
  return false;
}

}  // namespace morva::debug::detail
