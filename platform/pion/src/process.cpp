/*
 * Lets threads wait for the process to be told to stop: shutdown() sets one shared flag, which
 * stays set, and wakes the waiters.
 */
#include "pion/process.hpp"

#include <condition_variable>
#include <mutex>

namespace pion {
namespace {

struct shutdown_signal {
  std::mutex mutex;
  std::condition_variable signalled;
  bool down = false;
};

// Never destroyed: servers may be torn down during static destruction.
shutdown_signal& the_signal() {
  static shutdown_signal* signal = new shutdown_signal;
  return *signal;
}

}  // namespace

void process::shutdown() {
  shutdown_signal& s = the_signal();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.down = true;
  }
  s.signalled.notify_all();
}

void process::wait_for_shutdown() {
  shutdown_signal& s = the_signal();
  std::unique_lock<std::mutex> hold(s.mutex);
  // The predicate absorbs spurious wake-ups and returns at once when shutdown() ran before the
  // wait began.
  s.signalled.wait(hold, [&s] { return s.down; });
}

bool process::is_shutting_down() {
  shutdown_signal& s = the_signal();
  std::lock_guard<std::mutex> hold(s.mutex);
  return s.down;
}

}  // namespace pion
