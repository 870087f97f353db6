#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "morva/Export.h"

namespace morva::utility::detail {

// One interned text: its reference count, handle and hash, the text itself (with a
// terminating NUL) right behind the header, in one block. Visible to callers only so
// that ImmutableString's accessors and copies are inline: maps keyed by it read the
// handle on every comparison and copy their keys and values.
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

// Drops a reference that may be the entry's last one, under the lock of the table that
// holds it; the entry is reclaimed when it was.
MORVA_API void ReleaseLastReference(InternedEntry* entry) noexcept;

// Copies and releases are inline, so that the copies of every header map do not call
// into the library: a holder may add a reference at any time (it already has one); only
// a release that may be the last one takes the table's lock.
inline void AddReference(InternedEntry* entry) noexcept {
  if (!entry) return;
  if (entry->references.load(std::memory_order_relaxed) & InternedEntry::kPinned) return;
  entry->references.fetch_add(1, std::memory_order_relaxed);
}

inline void ReleaseReference(InternedEntry* entry) noexcept {
  if (!entry) return;
  std::uint32_t count = entry->references.load(std::memory_order_relaxed);
  for (;;) {
    if (count & InternedEntry::kPinned) return;
    if (count == 1) {
      ReleaseLastReference(entry);
      return;
    }
    if (entry->references.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace morva::utility::detail
