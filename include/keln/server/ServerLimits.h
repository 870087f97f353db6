#pragma once

#include <cstddef>

namespace keln {
namespace http {
namespace server {

// What one peer can make the server hold. Each bound says what happens when it is met.
struct ServerLimits {
  // A request body with a gzip or deflate Content-Encoding inflates to at most this
  // many bytes; past it the body is treated as one that cannot be decompressed. Never
  // above the request size limit (1 GiB).
  std::size_t MaxInflatedBodyBytes = std::size_t{64} << 20;
  // Form fields parsed from one request (query and body) and their total bytes; past
  // either, the answer is 413 and the connection closes.
  std::size_t MaxFormFields = 10000;
  std::size_t MaxFormBytes = std::size_t{32} << 20;
  // Connections open at once; 0 takes it from the process's descriptor limit (read at
  // Start), less a reserve for the host's own files and sockets: a quarter of the limit, at
  // least 64. At the bound, the connection that has waited longest for a request head is
  // closed to admit a new client; while none waits, the new client stays in the backlog.
  std::size_t MaxConnections = 0;
};

}  // namespace server
}  // namespace http
}  // namespace keln
