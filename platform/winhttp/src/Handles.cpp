#include "Handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "SpinLock.h"

namespace winhttp {
namespace {

// Every call looks its handle up; the table is split so that calls for different
// requests on different threads seldom meet on one lock. Consecutive handles fall into
// different parts. A look-up holds its part's lock for a few instructions, too few to be
// worth a mutex's system calls when two calls do meet.
constexpr std::size_t kParts = 64;

struct alignas(64) TablePart {
  SpinLock lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
};

struct Table {
  TablePart parts[kParts];
  // Starts high so that small integers passed by mistake are never valid handles.
  std::atomic<std::uintptr_t> next{0x10000};
};

Table& TheTable() {
  static Table table;
  return table;
}

TablePart& PartOf(std::uintptr_t inValue) { return TheTable().parts[inValue % kParts]; }

}  // namespace

HINTERNET HandleTable::Add(const std::shared_ptr<HandleObject>& inObject) {
  const std::uintptr_t value = TheTable().next.fetch_add(1, std::memory_order_relaxed);
  inObject->mHandle = reinterpret_cast<HINTERNET>(value);
  TablePart& part = PartOf(value);
  std::lock_guard<SpinLock> hold(part.lock);
  part.objects.emplace(value, inObject);
  return inObject->mHandle;
}

std::shared_ptr<HandleObject> HandleTable::Find(HINTERNET inHandle) {
  const auto value = reinterpret_cast<std::uintptr_t>(inHandle);
  TablePart& part = PartOf(value);
  std::lock_guard<SpinLock> hold(part.lock);
  auto found = part.objects.find(value);
  return found == part.objects.end() ? nullptr : found->second;
}

std::shared_ptr<HandleObject> HandleTable::Remove(HINTERNET inHandle) {
  const auto value = reinterpret_cast<std::uintptr_t>(inHandle);
  TablePart& part = PartOf(value);
  std::shared_ptr<HandleObject> object;
  {
    std::lock_guard<SpinLock> hold(part.lock);
    auto found = part.objects.find(value);
    if (found == part.objects.end()) return nullptr;
    object = std::move(found->second);
    part.objects.erase(found);
  }
  return object;
}

}  // namespace winhttp
