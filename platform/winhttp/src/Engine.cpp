#include "Engine.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "IoThread.h"
#include "NotificationPool.h"
#include "Trust.h"

namespace winhttp {
namespace {

// keln's notification callbacks are short, and every thread more means more wake-ups
// for the same work (each a system call on both sides and a cold cache), which costs
// more than the parallelism buys. Two, so that a request doing heavy work in its
// notification (inflating a body) does not hold up all the others.
unsigned NotificationThreads() { return 2; }

// One I/O thread costs somewhat more per request than libcurl alone and caps every
// request rate above it; a few share the load. Each one more also costs CPU per request
// when few requests are in flight (each thread's turns take fewer transfers at once),
// so there are only a few.
unsigned IoThreads() { return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u); }

struct Engine {
  // What the layer takes from the environment is read once, here, as it starts and
  // before its I/O threads do.
  Engine() {
    ReadTrustSettingAtStart();
    const unsigned count = IoThreads();
    io.reserve(count);
    for (unsigned i = 0; i < count; ++i) io.push_back(std::make_unique<IoThread>(pool));
  }

  NotificationPool pool{NotificationThreads()};
  std::vector<std::unique_ptr<IoThread>> io;
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

}  // namespace

NotificationPool& Notifications() { return TheEngine().pool; }

IoThread& PickIo() {
  // The least loaded, the first of equals: requests one after another go to the same
  // thread and so reuse its connections, while many at once are spread.
  Engine& engine = TheEngine();
  IoThread* least = engine.io.front().get();
  for (const auto& io : engine.io) {
    if (io->Load() < least->Load()) least = io.get();
  }
  return *least;
}

}  // namespace winhttp
