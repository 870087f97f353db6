#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morva::utility::detail {

// One interned text: its reference count, handle and hash, the text itself (with a
// terminating NUL) right behind the header, in one block. Visible to callers only so
// that ImmutableString's accessors are inline: maps keyed by it read the handle on
// every comparison.
struct InternedEntry {
  // Set in the count once the entry is pinned: from then on copies and releases leave
  // the count alone and the entry lives as long as the process.
  static constexpr std::uint32_t kPinned = 0x80000000u;

  std::atomic<std::uint32_t> references;
  std::uint32_t handle;
  std::size_t hash;
  std::size_t length;

  const char* Text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  char* MutableText() noexcept { return reinterpret_cast<char*>(this + 1); }
};

}  // namespace morva::utility::detail
