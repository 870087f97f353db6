/*
 * Hashes a type name byte by byte into a nonzero ID, so equal names give equal IDs; a null name
 * gives the same as an empty one.
 */
#include "morva/messaging/Messaging.h"

namespace morva::messaging {

Message::~Message() = default;

std::uint32_t HashMessageTypeNameToMessageID(const char* typeName) noexcept {
  // FNV-1a, 32 bits.
  std::uint32_t hash = 2166136261u;
  if (typeName) {
    for (const char* c = typeName; *c; ++c) {
      hash ^= static_cast<unsigned char>(*c);
      hash *= 16777619u;
    }
  }
  return hash != 0 ? hash : 1;  // 0 is no message type
}

}  // namespace morva::messaging
