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

// Counted without the lock, which every request would otherwise take twice on whichever
// threads open and free it; the lock only pairs the last one's end with those who wait.
struct LiveRequests {
  std::atomic<std::size_t> count{0};
  std::mutex mutex;
  std::condition_variable none;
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
  if (inDelta >= 0) {
    live.count.fetch_add(static_cast<std::size_t>(inDelta));
    return;
  }
  const auto decrement = static_cast<std::size_t>(-inDelta);
  if (live.count.fetch_sub(decrement) != decrement) return;
  // A waiter checks the count under the lock before it sleeps: taking it here means it
  // either saw zero or sleeps already and is woken.
  std::lock_guard<std::mutex> lock(live.mutex);
  live.none.notify_all();
}

}  // namespace winhttp

namespace winhttp_layer {

std::size_t BufferedBodyBytes() { return static_cast<std::size_t>(winhttp::gBlockBytes.load()); }

std::size_t PeakBufferedBodyBytes() { return static_cast<std::size_t>(winhttp::gPeakBlockBytes.load()); }

void ResetPeakBufferedBodyBytes() { winhttp::gPeakBlockBytes.store(winhttp::gBlockBytes.load()); }

std::size_t BodyBufferBoundPerRequest() { return winhttp::BodyBuffer::kMemoryBound; }

std::size_t LiveRequestCount() { return winhttp::TheLiveRequests().count.load(); }

bool WaitForNoLiveRequests(std::chrono::milliseconds inTimeout) {
  winhttp::LiveRequests& live = winhttp::TheLiveRequests();
  std::unique_lock<std::mutex> lock(live.mutex);
  return live.none.wait_for(lock, inTimeout, [&live] { return live.count.load() == 0; });
}

}  // namespace winhttp_layer
