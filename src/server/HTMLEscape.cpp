#include "server/HTMLEscape.h"

namespace keln {
namespace http {
namespace server {

namespace {

const char* ReferenceFor(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendEscapedHTML(std::string& out, const char* text, std::size_t length) {
  // Runs of ordinary bytes are appended whole: most paths have nothing to escape.
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char* reference = ReferenceFor(text[i]);
    if (reference == nullptr) continue;
    out.append(text + runStart, i - runStart);
    out.append(reference);
    runStart = i + 1;
  }
  out.append(text + runStart, length - runStart);
}

}  // namespace server
}  // namespace http
}  // namespace keln
