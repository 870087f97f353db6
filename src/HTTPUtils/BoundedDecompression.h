#pragma once

#include <cstddef>

#include "keln/HTTPTypes.h"

namespace keln::http {

// DecompressPayload by headers, also false when the payload would inflate to more than
// maxSize bytes.
bool DecompressPayloadWithin(const PayloadPtr& payload, const HeaderMap& headers, std::size_t maxSize,
                             HTTPContentEncoding& encoding, PayloadPtr& result);

}  // namespace keln::http
