// Figures about the layer's own state, for tests and benchmarks: the response-body
// memory it holds, and whether request objects are still alive.
#pragma once

#include <chrono>
#include <cstddef>

namespace winhttp_layer {

// Body bytes received from the network and not yet read by the caller are kept in
// blocks; these figures count the blocks' whole size, across all requests.
std::size_t BufferedBodyBytes();
std::size_t PeakBufferedBodyBytes();
void ResetPeakBufferedBodyBytes();

// The most block memory one request holds: beyond its limit a transfer is paused until
// WinHttpReadData drains it.
std::size_t BodyBufferBoundPerRequest();

// Request objects not yet destroyed. A request object lives until its handle is closed
// and the I/O thread and the notification pool have let it go; once none is alive, no
// notification of any request can start.
std::size_t LiveRequestCount();
bool WaitForNoLiveRequests(std::chrono::milliseconds inTimeout);

}  // namespace winhttp_layer
