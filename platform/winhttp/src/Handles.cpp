#include "Handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace winhttp {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
  // Starts high so that small integers passed by mistake are never valid handles.
  std::uintptr_t next = 0x10000;
};

Table& TheTable() {
  static Table table;
  return table;
}

}  // namespace

HINTERNET HandleTable::Add(const std::shared_ptr<HandleObject>& inObject) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const std::uintptr_t value = table.next++;
  inObject->mHandle = reinterpret_cast<HINTERNET>(value);
  table.objects.emplace(value, inObject);
  return inObject->mHandle;
}

std::shared_ptr<HandleObject> HandleTable::Find(HINTERNET inHandle) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(inHandle));
  return found == table.objects.end() ? nullptr : found->second;
}

std::shared_ptr<HandleObject> HandleTable::Remove(HINTERNET inHandle) {
  Table& table = TheTable();
  std::shared_ptr<HandleObject> object;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.objects.find(reinterpret_cast<std::uintptr_t>(inHandle));
    if (found == table.objects.end()) return nullptr;
    object = std::move(found->second);
    table.objects.erase(found);
  }
  return object;
}

}  // namespace winhttp
