// multipart/form-data bodies: the text fields (and untyped parts) become parameters.
#include <algorithm>
#include <cstring>
#include <functional>

#include "pion/hash_map.hpp"
#include "pion/http/parser.hpp"

namespace pion {
namespace http {
namespace {

// The sizes are compared first, so the two strings are built only when they could be equal.
bool iequals(const char* a, std::size_t size, const char* b) {
  return size == std::strlen(b) && iequal_to()(std::string(a, size), std::string(b));
}

struct part_head {
  std::string field_name;
  bool keep = true;      // a Content-Type other than text/... drops the part
  // Set, this flag is enough on its own to have the part stored, whatever its type.
  bool bare_lf = false;  // the head ended with a bare LF
};

enum class head_result { complete, bad, out_of_data };

// Reads the part's header lines up to the empty line; p ends after it.
head_result read_part_head(const char*& p, const char* end, part_head& head) {
  while (p < end) {
    if (*p == '\r') {
      // A CR needs its LF within the buffer: a CR as the very last byte counts as bad, not as
      // out_of_data.
      if (end - p < 2 || p[1] != '\n') return head_result::bad;
      p += 2;
      return head_result::complete;
    }
    if (*p == '\n') {
      ++p;
      head.bare_lf = true;
      return head_result::complete;
    }
    const char* line_end = p;
    while (line_end < end && *line_end != '\r' && *line_end != '\n') ++line_end;
    const char* colon = std::find(p, line_end, ':');
    if (colon != line_end) {
      const char* value = colon + 1;
      while (value < line_end && (*value == ' ' || *value == '\t')) ++value;
      const std::size_t name_size = static_cast<std::size_t>(colon - p);
      const std::string value_text(value, line_end);
      if (iequals(p, name_size, "Content-Type")) {
        // Five characters decide, in either case: "Text/plain; charset=utf-8" keeps the part,
        // "application/json" drops it.
        head.keep = value_text.size() >= 5 && iequal_to()(value_text.substr(0, 5), "text/");
      } else if (iequals(p, name_size, "Content-Disposition")) {
        const std::size_t start = value_text.find("name=\"");
        if (start != std::string::npos) {
          const std::size_t close = value_text.find('"', start + 6);
          // For the value form-data; name="a" start is 11 and close is 18, so one character is
          // taken from position 17. Without a closing quote the name runs to the end of the line.
          head.field_name = value_text.substr(
              start + 6, close == std::string::npos ? std::string::npos : close - start - 6);
        }
      }
    }
    p = line_end;
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
  return head_result::out_of_data;
}

}  // namespace

bool parser::parse_multipart_form_data(ihash_multimap& dict, const std::string& content_type, const char* ptr,
                                       std::size_t len, form_budget& budget) {
  if (ptr == nullptr || len == 0) return true;
  const std::size_t boundary_at = content_type.find("boundary=");
  if (boundary_at == std::string::npos) return false;
  const std::string delimiter = "--" + content_type.substr(boundary_at + 9);

  const char* const end = ptr + len;
  // The boundary comes from the client and may be long: a plain search could cost body
  // length times boundary length on an I/O thread.
  const std::boyer_moore_horspool_searcher find_delimiter(delimiter.begin(), delimiter.end());
  auto next_delimiter = [&](const char* from) { return std::search(from, end, find_delimiter); };
  bool stored = false;
  const char* p = next_delimiter(ptr);
  while (p != end) {
    p += delimiter.size();
    if (end - p >= 2 && p[0] == '-' && p[1] == '-') return true;
    if (p < end && *p == '\r') {
      if (end - p < 2 || p[1] != '\n') return false;
      p += 2;
    } else if (p < end && *p == '\n') {
      ++p;
    } else {
      return false;
    }
    part_head head;
    const head_result read = read_part_head(p, end, head);
    if (read == head_result::bad) return false;
    if (read == head_result::out_of_data) break;
    const char* next = next_delimiter(p);
    if (head.bare_lf || (head.keep && !head.field_name.empty())) {
      const char* value_end = next;
      if (value_end - p >= 2 && value_end[-2] == '\r' && value_end[-1] == '\n') value_end -= 2;
      // Checked before the value is copied: one part may be most of the body.
      if (!budget.take(head.field_name.size() + static_cast<std::size_t>(value_end - p))) return false;
      dict.emplace(head.field_name, std::string(p, value_end));
      stored = true;
    }
    p = next;
  }
  return stored;
}

}  // namespace http
}  // namespace pion
