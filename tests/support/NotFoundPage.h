#pragma once

#include <string>

namespace keln::test {

// The page both servers answer a request with when no service takes it, written out
// here rather than taken from the server, around the URL already escaped for HTML.
inline std::string NotFoundPage(const std::string& escapedURL) {
  return "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1><p>The URL " + escapedURL +
         " was not found on this server.</p></body></html>";
}

}  // namespace keln::test
