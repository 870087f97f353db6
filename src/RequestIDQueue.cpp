/*
 * Keeps request ids in order of arrival and also in a set, which tells whether an id is queued
 * without a search; a change has to reach both containers.
 */
#include "keln/RequestIDQueue.h"

#include <algorithm>
#include <utility>

namespace keln::http {

RequestIDQueue::RequestIDQueue() = default;
RequestIDQueue::RequestIDQueue(const RequestIDQueue& other) = default;
RequestIDQueue::~RequestIDQueue() = default;
RequestIDQueue& RequestIDQueue::operator=(const RequestIDQueue& other) = default;

// Swapping with the new, empty containers leaves the source empty.
RequestIDQueue::RequestIDQueue(RequestIDQueue&& other) noexcept {
  mOrder.swap(other.mOrder);
  mMembers.swap(other.mMembers);
}

RequestIDQueue& RequestIDQueue::operator=(RequestIDQueue&& other) noexcept {
  if (this != &other) {
    // Cleared first, so that the swap does not hand the old ids to the source.
    mOrder.clear();
    mMembers.clear();
    mOrder.swap(other.mOrder);
    mMembers.swap(other.mMembers);
  }
  return *this;
}

void RequestIDQueue::PushBack(const Guid& id) {
  mMembers.insert(id);
  mOrder.push_back(id);
}

void RequestIDQueue::PopFront() {
  // The queue must not be empty. The set goes first, because front() refers into mOrder and
  // pop_front ends that element.
  mMembers.erase(mOrder.front());
  mOrder.pop_front();
}

const Guid& RequestIDQueue::Front() const { return mOrder.front(); }

bool RequestIDQueue::Empty() const { return mMembers.empty(); }

bool RequestIDQueue::Remove(const Guid& id) {
  // An absent id returns here and spares the linear search through mOrder.
  if (mMembers.erase(id) == 0) return false;
  const auto entry = std::find(mOrder.begin(), mOrder.end(), id);
  if (entry != mOrder.end()) mOrder.erase(entry);
  return true;
}

std::uint32_t RequestIDQueue::Size() const { return static_cast<std::uint32_t>(mMembers.size()); }

}  // namespace keln::http
