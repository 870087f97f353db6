#pragma once

#include <cstdint>
#include <list>
#include <set>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

namespace keln::http {

// First-in, first-out queue of request GUIDs with removal from the middle. Membership
// is answered from a set, not by walking the queue. Not synchronised: its owner locks.
struct KELN_API RequestIDQueue {
  RequestIDQueue();
  RequestIDQueue(const RequestIDQueue& other);
  RequestIDQueue(RequestIDQueue&& other) noexcept;
  ~RequestIDQueue();
  RequestIDQueue& operator=(const RequestIDQueue& other);
  RequestIDQueue& operator=(RequestIDQueue&& other) noexcept;

  // Appends even when the GUID is already queued (it then stands twice in the order).
  void PushBack(const Guid& id);
  // Requires !Empty().
  void PopFront();
  const Guid& Front() const;
  bool Empty() const;
  bool Remove(const Guid& id);
  std::uint32_t Size() const;

 private:
  std::list<Guid, Allocator<Guid>> mOrder;
  std::set<Guid, std::less<Guid>, Allocator<Guid>> mMembers;
};

}  // namespace keln::http
