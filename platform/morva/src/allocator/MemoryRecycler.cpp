#include "morva/allocator/MemoryRecycler.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

// Blocks up to kLargestClass bytes are recycled through per-thread caches of free
// blocks, one cache per size class, each bounded; a cache that overflows hands a whole
// list of blocks to a shared depot, and an empty cache takes one from it. Larger blocks go
// straight to the system allocator. Under AddressSanitizer every block goes to the
// system allocator, so that use after free and overflows stay visible.

#if defined(__SANITIZE_ADDRESS__)
#define MORVA_RECYCLER_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVA_RECYCLER_PASSTHROUGH 1
#endif
#endif

namespace morva::allocator {
#if !defined(MORVA_RECYCLER_PASSTHROUGH)
namespace {

constexpr unsigned kSmallestClassLog = 4;
constexpr std::size_t kSmallestClass = std::size_t{1} << kSmallestClassLog;
constexpr std::size_t kLargestClass = 64 * 1024;
// Classes grow by a quarter of the next power of two: 16, 20, 24, 28, 32, 40, ...
constexpr unsigned kStepsLog = 2;
constexpr std::size_t kStepsPerDoubling = std::size_t{1} << kStepsLog;

constexpr std::size_t ClassCount() {
  std::size_t count = 0;
  for (std::size_t base = kSmallestClass; base < kLargestClass; base *= 2) count += kStepsPerDoubling;
  return count + 1;
}
constexpr std::size_t kClassCount = ClassCount();

// The smallest class that holds n bytes. n lies in (base, 2 * base] for base = 2^log,
// and that doubling is cut into steps of base / kStepsPerDoubling.
constexpr std::size_t ComputeClassIndex(std::size_t n) noexcept {
  if (n <= kSmallestClass) return 0;
  const auto log = static_cast<unsigned>(63 - __builtin_clzll(static_cast<unsigned long long>(n - 1)));
  const unsigned stepLog = log - kStepsLog;
  const std::size_t base = std::size_t{1} << log;
  return (log - kSmallestClassLog) * kStepsPerDoubling +
         ((n - base + (std::size_t{1} << stepLog) - 1) >> stepLog);
}

constexpr std::size_t ComputeClassSize(std::size_t index) {
  std::size_t base = kSmallestClass;
  while (index >= kStepsPerDoubling) {
    base *= 2;
    index -= kStepsPerDoubling;
  }
  return base + index * (base / kStepsPerDoubling);
}

// Bytes that one thread may keep per class, so that big classes keep few blocks.
constexpr std::size_t kCacheBytesPerClass = 256 * 1024;
constexpr std::size_t kMaxBlocksPerClass = 256;

constexpr std::size_t ComputeCacheLimit(std::size_t index) {
  const std::size_t byBytes = kCacheBytesPerClass / ComputeClassSize(index);
  return byBytes < 2 ? 2 : (byBytes > kMaxBlocksPerClass ? kMaxBlocksPerClass : byBytes);
}

// Sizes and limits are looked up on every allocation and release, so they are tables.
struct ClassTable {
  std::size_t size[kClassCount];
  std::size_t cacheLimit[kClassCount];
};

constexpr ClassTable MakeClassTable() {
  ClassTable table{};
  for (std::size_t index = 0; index < kClassCount; ++index) {
    table.size[index] = ComputeClassSize(index);
    table.cacheLimit[index] = ComputeCacheLimit(index);
  }
  return table;
}
constexpr ClassTable kClasses = MakeClassTable();
static_assert(kClasses.size[kClassCount - 1] == kLargestClass, "the last class is the largest block");

// Most blocks are small: their class is read from a table by size in steps of 4 bytes,
// which every class up to the table's end is a multiple of.
constexpr std::size_t kTableLimit = 1024;
constexpr std::size_t kTableStep = 4;
struct SmallClassTable {
  std::uint8_t index[kTableLimit / kTableStep + 1];
};

constexpr SmallClassTable MakeSmallClassTable() {
  SmallClassTable table{};
  for (std::size_t step = 0; step <= kTableLimit / kTableStep; ++step) {
    table.index[step] = static_cast<std::uint8_t>(ComputeClassIndex(step * kTableStep));
  }
  return table;
}
constexpr SmallClassTable kSmallClasses = MakeSmallClassTable();

constexpr std::size_t ClassIndex(std::size_t n) noexcept {
  return n <= kTableLimit ? kSmallClasses.index[(n + kTableStep - 1) / kTableStep] : ComputeClassIndex(n);
}

constexpr bool TableAgreesWithFormula() {
  for (std::size_t n = 0; n <= kTableLimit + kTableStep; ++n) {
    if (ClassIndex(n) != ComputeClassIndex(n)) return false;
  }
  return true;
}
static_assert(TableAgreesWithFormula(), "a size's class from the table differs from its computed class");

std::size_t ClassSize(std::size_t index) noexcept { return kClasses.size[index]; }
std::size_t CacheLimit(std::size_t index) noexcept { return kClasses.cacheLimit[index]; }

struct FreeBlock {
  FreeBlock* next;
};

struct FreeList {
  FreeBlock* head = nullptr;
  std::size_t count = 0;

  void Push(FreeBlock* block) {
    block->next = head;
    head = block;
    ++count;
  }
  FreeBlock* Pop() {
    FreeBlock* block = head;
    if (block) {
      head = block->next;
      --count;
    }
    return block;
  }
};

// Blocks of a class that a thread cache keeps in one list: half of what it may hold, so
// that a thread keeps a full list beside the one it works on.
std::size_t ListLimit(std::size_t index) noexcept { return CacheLimit(index) / 2; }

// Shared by all threads: per class, a few whole lists that thread caches handed over,
// each taken or given in one step, so that blocks freed on another thread than the one
// that allocated them cost nothing per block on the way. Bounded like the caches; a
// list beyond the bound goes back to the system. Each class has its own lock; an empty
// class is seen without taking it, so that a thread whose cache runs dry while nobody
// frees does not queue on the lock.
class Depot {
 public:
  // A list of the class; empty when there is none.
  FreeList Take(std::size_t index) noexcept {
    Class& slot = mClasses[index];
    if (slot.available.load(std::memory_order_relaxed) == 0) return {};
    std::lock_guard<std::mutex> hold(slot.mutex);
    if (slot.size == 0) return {};
    --slot.size;
    slot.available.store(slot.size, std::memory_order_relaxed);
    return slot.lists[slot.size];
  }

  void Give(std::size_t index, FreeList list) noexcept {
    Class& slot = mClasses[index];
    {
      std::lock_guard<std::mutex> hold(slot.mutex);
      if (slot.size < kListsPerClass) {
        slot.lists[slot.size] = list;
        ++slot.size;
        slot.available.store(slot.size, std::memory_order_relaxed);
        return;
      }
    }
    while (FreeBlock* block = list.Pop()) ::operator delete(block);
  }

 private:
  static constexpr std::size_t kListsPerClass = 16;
  struct alignas(64) Class {
    std::mutex mutex;
    std::array<FreeList, kListsPerClass> lists;  // guarded by mutex, the first size of them
    std::size_t size = 0;                        // guarded by mutex
    std::atomic<std::size_t> available{0};       // size, readable without the lock
  };
  std::array<Class, kClassCount> mClasses;
};

Depot& TheDepot() {
  // Never destroyed: threads may recycle blocks while the process exits.
  static Depot* depot = new Depot;
  return *depot;
}

// Per class, the list that blocks are taken from and given to, and a spare full one:
// a full list becomes the spare and the old spare goes to the depot; an empty list is
// replaced by the spare or by a list from the depot. So blocks move between a thread
// and the depot a whole list at a time, at most once per list's worth of blocks.
class ThreadCache {
 public:
  ~ThreadCache() {
    for (std::size_t index = 0; index < kClassCount; ++index) {
      if (mActive[index].head) TheDepot().Give(index, mActive[index]);
      if (mSpare[index].head) TheDepot().Give(index, mSpare[index]);
      mActive[index] = FreeList{};
      mSpare[index] = FreeList{};
    }
  }

  // The hot path, kept small enough to inline: the thread's own list, or nothing.
  FreeBlock* TakeCached(std::size_t index) noexcept { return mActive[index].Pop(); }

  // For an empty list: takes the spare or a list of the depot, else asks the system.
  void* TakeRefilled(std::size_t index) {
    FreeList& active = mActive[index];
    if (mSpare[index].head) {
      active = mSpare[index];
      mSpare[index] = FreeList{};
    } else {
      active = TheDepot().Take(index);
    }
    if (FreeBlock* block = active.Pop()) return block;
    return ::operator new(ClassSize(index));
  }

  void Recycle(std::size_t index, void* p) noexcept {
    FreeList& active = mActive[index];
    if (active.count >= ListLimit(index)) SetAsideFull(index);
    active.Push(static_cast<FreeBlock*>(p));
  }

 private:
  [[gnu::noinline]] void SetAsideFull(std::size_t index) noexcept {
    if (mSpare[index].head) TheDepot().Give(index, mSpare[index]);
    mSpare[index] = mActive[index];
    mActive[index] = FreeList{};
  }

  std::array<FreeList, kClassCount> mActive{};
  std::array<FreeList, kClassCount> mSpare{};
};

// What the hot path reads of the thread: trivial, so that reaching it needs no guard
// of its own. The cache itself is made on first use and owned by tCacheOwner, whose
// destructor hands its blocks to the depot; blocks freed after that (by other
// thread-local objects) go straight to the system.
struct ThreadState {
  ThreadCache* cache;
  bool gone;
};
thread_local ThreadState tState{nullptr, false};

struct CacheOwner {
  ThreadCache cache;
  ~CacheOwner() {
    tState.cache = nullptr;
    tState.gone = true;
  }
};

ThreadCache* MakeCurrentCache() {
  thread_local CacheOwner owner;
  tState.cache = &owner.cache;
  return tState.cache;
}

ThreadCache* CurrentCache() {
  ThreadState& state = tState;
  if (state.cache) return state.cache;
  return state.gone ? nullptr : MakeCurrentCache();
}

// Out of line, so that the hot paths need no registers for what is rare: the thread's
// first block, an empty list, a thread whose cache is gone.
[[gnu::noinline]] void* AllocateSlow(std::size_t index) {
  if (ThreadCache* cache = CurrentCache()) return cache->TakeRefilled(index);
  return ::operator new(ClassSize(index));
}

[[gnu::noinline]] void RecycleSlow(std::size_t index, void* p) noexcept {
  if (ThreadCache* cache = CurrentCache()) {
    cache->Recycle(index, p);
  } else {
    ::operator delete(p);
  }
}

}  // namespace
#endif

void* MemoryRecycler::Allocate(std::size_t n, std::size_t& actual) {
#if defined(MORVA_RECYCLER_PASSTHROUGH)
  actual = n;
  return ::operator new(n == 0 ? 1 : n);
#else
  if (n > kLargestClass) {
    actual = n;
    return ::operator new(n);
  }
  const std::size_t index = ClassIndex(n);
  actual = ClassSize(index);
  if (ThreadCache* cache = tState.cache) {
    if (FreeBlock* block = cache->TakeCached(index)) return block;
  }
  return AllocateSlow(index);
#endif
}

void MemoryRecycler::Recycle(void* p, std::size_t n) noexcept {
  if (!p) return;
#if defined(MORVA_RECYCLER_PASSTHROUGH)
  (void)n;
  ::operator delete(p);
#else
  if (n > kLargestClass) {
    ::operator delete(p);
    return;
  }
  const std::size_t index = ClassIndex(n);
  if (ThreadCache* cache = tState.cache) {
    cache->Recycle(index, p);
  } else {
    RecycleSlow(index, p);
  }
#endif
}

void* SmallBlockAllocator::Allocate(std::size_t n) {
  std::size_t actual = 0;
  return MemoryRecycler::Allocate(n, actual);
}

void SmallBlockAllocator::Dispose(void* p, std::size_t n) noexcept { MemoryRecycler::Recycle(p, n); }

}  // namespace morva::allocator
