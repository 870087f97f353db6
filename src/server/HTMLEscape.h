#pragma once

#include <cstddef>
#include <string>

namespace keln {
namespace http {
namespace server {

// Appends the text with &, <, >, " and ' replaced by their character references, so
// that outside text placed in a page stays text (in element content and in quoted
// attribute values alike).
void AppendEscapedHTML(std::string& out, const char* text, std::size_t length);

}  // namespace server
}  // namespace http
}  // namespace keln
