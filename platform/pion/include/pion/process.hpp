// A process-wide, one-way shutdown signal. It stops nothing by itself.
#pragma once

namespace pion {

class process {
 public:
  static void shutdown();
  // Blocks until shutdown() has been called (returns at once afterwards).
  static void wait_for_shutdown();
  static bool is_shutting_down();
};

}  // namespace pion
