#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "morva/utility/detail/InternedEntry.h"

namespace morva::utility::detail {

// The process's table of interned texts. Immortal: made on first use (also during the
// static initialisation of other libraries) and never destroyed, so that it outlives
// every static ImmutableString.
//
// Reference counting: a holder may add a reference at any time (it already has one).
// A release that would take the count from 1 to 0 happens only under the exclusive
// lock of the entry's shard, where the entry is also unlinked; lookups increment only
// under the shard's shared lock. So an entry found by a lookup always has a count of
// at least 1, and a dying entry is never revived.
class InternTable {
 public:
  static InternTable& Instance();

  // The entry of the text, with one more reference; a new one when the text is not
  // interned. With pin set the entry is pinned. length > 0.
  InternedEntry* Acquire(const char* text, std::size_t length, bool pin);
  // Drops the reference whose release may be the last one.
  void ReleaseLast(InternedEntry* entry) noexcept;
  std::size_t LiveCount() const noexcept;

  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

 private:
  InternTable() = default;
  class Shard;
  Shard& ShardOf(std::size_t hash) const noexcept;

  Shard* mShards = nullptr;
};

}  // namespace morva::utility::detail
