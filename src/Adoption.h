#pragma once

#include <morva/allocator/RecycledMemory.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "keln/HTTPTypes.h"

namespace keln {

// A payload that views foreign bytes without copying them; the owner keeps them alive
// for as long as the payload lives.
inline PayloadPtr AdoptAsPayload(std::shared_ptr<void> owner, void* data, std::size_t size) {
  auto payload = morva::allocator::RecycledMemory::Create(0);
  payload->Free();
  payload->data = static_cast<unsigned char*>(data);
  payload->size = size;
  payload->owner = std::move(owner);
  return payload;
}

inline PayloadPtr AdoptAsPayload(const std::shared_ptr<ByteVector>& bytes) {
  return AdoptAsPayload(bytes, bytes->data(), bytes->size());
}

}  // namespace keln
