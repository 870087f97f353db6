// The counters behind the figures of winhttp_layer/Diagnostics.h.
#pragma once

namespace winhttp {

void CountBlockMemory(long long inDelta);
void CountRequestObject(int inDelta);

}  // namespace winhttp
