// Time limits of a connection. The defaults are the layer's own choices.
#pragma once

#include <chrono>
#include <cstddef>

namespace pion {
namespace tcp {

struct timeouts {
  // From the start of reading a request (the idle wait on a kept-alive connection
  // included) until its head has arrived whole. One deadline, not one per read, so a
  // client that sends a byte a second cannot hold the connection.
  std::chrono::milliseconds request_head{10000};
  // While a body is read or a response written, every window must move at least
  // min_bytes_per_window bytes (or finish the transfer).
  std::chrono::milliseconds progress_window{10000};
  std::size_t min_bytes_per_window = 1024;
};

}  // namespace tcp
}  // namespace pion
