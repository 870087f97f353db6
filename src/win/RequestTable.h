#pragma once

#include <morva/allocator/MemoryRecycler.h>
#include <morva/threads/ThreadSafety.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "keln/HTTPTypes.h"

// The requests in flight, keyed by GUID, in shards that each have a lock of their own:
// every request passes the table several times, from the callers' threads, the executor's
// and the notification threads, and one lock for all of them made them queue.
namespace keln::win {

template <class Value>
class ShardedRequestTable {
 public:
  using Entries = std::map<Guid, Value, std::less<Guid>, Allocator<std::pair<const Guid, Value>>>;
  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

  ShardedRequestTable() = default;
  ShardedRequestTable(const ShardedRequestTable&) = delete;
  ShardedRequestTable& operator=(const ShardedRequestTable&) = delete;

  // Calls visit(entries, closed) with the lock of the shard that holds this GUID, and
  // returns what it returns. The visit must be short and call nothing out.
  template <class Visit>
  decltype(auto) WithShard(const Guid& id, Visit&& visit) {
    Shard& shard = ShardOf(id);
    morva::threads::MutexLock hold(shard.Lock);
    return std::forward<Visit>(visit)(shard.Map, shard.Closed);
  }

  // Closes every shard, each under its own lock: a visit that comes after its shard was
  // closed sees it closed, and what one before it stored is seen by whoever takes that
  // shard's lock afterwards.
  void Close() {
    for (Shard& shard : mShards) {
      morva::threads::MutexLock hold(shard.Lock);
      shard.Closed = true;
    }
  }

  // Empties the shards one by one: leaving(value) for every entry under its shard's lock,
  // as a visit that erases an entry would, then each(id, value) outside the locks. Each
  // entry is handed out once: to this or to a visit that erased it.
  template <class Leaving, class Each>
  void DrainEach(Leaving&& leaving, Each&& each) {
    for (Shard& shard : mShards) {
      Entries taken;
      {
        morva::threads::MutexLock hold(shard.Lock);
        taken.swap(shard.Map);
        for (auto& entry : taken) leaving(entry.second);
      }
      for (auto& [id, value] : taken) each(id, value);
    }
  }

 private:
  // Apart by a cache line, so that threads in different shards do not share one.
  struct alignas(64) Shard {
    morva::threads::Mutex Lock;
    Entries Map MORVA_GUARDED_BY(Lock);
    bool Closed MORVA_GUARDED_BY(Lock) = false;
  };

  Shard& ShardOf(const Guid& id) {
    // Callers choose their GUIDs: mixed, so that GUIDs that differ only in a few bytes
    // still spread over the shards.
    const auto mixed = (static_cast<std::uint64_t>(id.High()) ^ static_cast<std::uint64_t>(id.Low())) *
                       std::uint64_t{0x9E3779B97F4A7C15};
    return mShards[static_cast<std::size_t>(mixed >> (64 - kShardBits))];
  }

  std::array<Shard, kShardCount> mShards;
};

}  // namespace keln::win
