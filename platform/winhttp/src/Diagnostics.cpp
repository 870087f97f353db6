#include <winhttp_layer/Diagnostics.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "BodyBuffer.h"
#include "Counters.h"

namespace winhttp {
namespace {

std::atomic<long long> gBlockBytes{0};
std::atomic<long long> gPeakBlockBytes{0};

struct LiveRequests {
  std::mutex mutex;
  std::condition_variable none;
  std::size_t count = 0;
};

LiveRequests& TheLiveRequests() {
  // Never destroyed: the I/O and notification threads outlive static destruction.
  static LiveRequests* live = new LiveRequests;
  return *live;
}

}  // namespace

void CountBlockMemory(long long inDelta) {
  const long long now = gBlockBytes.fetch_add(inDelta, std::memory_order_relaxed) + inDelta;
  long long peak = gPeakBlockBytes.load(std::memory_order_relaxed);
  while (now > peak && !gPeakBlockBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void CountRequestObject(int inDelta) {
  LiveRequests& live = TheLiveRequests();
  std::lock_guard<std::mutex> lock(live.mutex);
  if (inDelta < 0) {
    live.count -= static_cast<std::size_t>(-inDelta);
  } else {
    live.count += static_cast<std::size_t>(inDelta);
  }
  if (live.count == 0) live.none.notify_all();
}

}  // namespace winhttp

namespace winhttp_layer {

std::size_t BufferedBodyBytes() { return static_cast<std::size_t>(winhttp::gBlockBytes.load()); }

std::size_t PeakBufferedBodyBytes() { return static_cast<std::size_t>(winhttp::gPeakBlockBytes.load()); }

void ResetPeakBufferedBodyBytes() { winhttp::gPeakBlockBytes.store(winhttp::gBlockBytes.load()); }

std::size_t BodyBufferBoundPerRequest() { return winhttp::BodyBuffer::kMemoryBound; }

std::size_t LiveRequestCount() {
  winhttp::LiveRequests& live = winhttp::TheLiveRequests();
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.count;
}

bool WaitForNoLiveRequests(std::chrono::milliseconds inTimeout) {
  winhttp::LiveRequests& live = winhttp::TheLiveRequests();
  std::unique_lock<std::mutex> lock(live.mutex);
  return live.none.wait_for(lock, inTimeout, [&live] { return live.count == 0; });
}

}  // namespace winhttp_layer
