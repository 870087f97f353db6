#pragma once

#include <cstddef>
#include <memory>

#include "Adoption.h"
#include "keln/HTTPTypes.h"

namespace keln {
namespace http {
namespace server {

// A payload over foreign bytes, without a copy; the owner keeps them alive as long as
// the payload lives. The payload is read-only, so bytes that are const to the caller
// are never written through it.
inline PayloadPtr AdoptBufferAsRecycledMemory(const std::shared_ptr<void>& owner, const void* data,
                                              std::size_t size) {
  return AdoptAsPayload(owner, const_cast<void*>(data), size);
}

}  // namespace server
}  // namespace http
}  // namespace keln
