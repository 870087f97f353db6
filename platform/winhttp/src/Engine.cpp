#include "Engine.h"

#include <algorithm>
#include <thread>

#include "IoThread.h"
#include "NotificationPool.h"
#include "Trust.h"

namespace winhttp {
namespace {

// Enough threads that a request doing heavy work in its notification (inflating a body)
// does not hold up the others, few enough to stay small.
unsigned NotificationThreads() { return std::clamp(std::thread::hardware_concurrency(), 4u, 8u); }

struct Engine {
  // What the layer takes from the environment is read once, here, as it starts.
  Engine() { ReadTrustSettingAtStart(); }

  NotificationPool pool{NotificationThreads()};
  IoThread io{pool};
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

}  // namespace

NotificationPool& Notifications() { return TheEngine().pool; }

IoThread& Io() { return TheEngine().io; }

}  // namespace winhttp
