#include "pion/http/response_writer.hpp"

#include "HttpDate.h"
#include "pion/http/types.hpp"

namespace pion {
namespace http {
namespace {

// A byte that would end a line or the head, or cut the text short.
bool breaks_framing(const std::string& text) {
  // The length 3 keeps the null byte in the search set; built from the literal alone, the set
  // would end after \r\n.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool no_content(unsigned int code) { return (code >= 100 && code < 200) || code == 204; }

}  // namespace

response_writer::response_writer(const tcp::connection_ptr& conn, const request& for_request,
                                 const finished_handler_t& handler)
    : writer(conn, handler), m_response(for_request) {}

response_writer_ptr response_writer::create(const tcp::connection_ptr& conn, const request& for_request,
                                            const finished_handler_t& handler) {
  return response_writer_ptr(new response_writer(conn, for_request, handler));
}

response_writer_ptr response_writer::create(const tcp::connection_ptr& conn, const request_ptr& for_request,
                                            const finished_handler_t& handler) {
  // A null request falls back to this empty one, shared by later calls, so the overload above has
  // a reference to take.
  static const request kNoRequest;
  return create(conn, for_request ? *for_request : kNoRequest, handler);
}

bool response_writer::sends_body() const {
  const unsigned int code = m_response.get_status_code();
  return !m_response.is_head_response() && !no_content(code) && code != types::RESPONSE_CODE_NOT_MODIFIED;
}

std::string response_writer::compose_head(std::size_t content_length, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(m_response.get_status_code());
  head += ' ';
  const std::string& phrase = m_response.get_status_message();
  if (!breaks_framing(phrase)) head += phrase;
  head += types::STRING_CRLF;
  const iequal_to same_name;
  bool dated = false;
  for (const auto& entry : m_response.get_headers()) {
    // The writer owns the framing headers; an entry that would break a line is dropped.
    if (same_name(entry.first, types::HEADER_CONNECTION) ||
        same_name(entry.first, types::HEADER_CONTENT_LENGTH) ||
        same_name(entry.first, types::HEADER_TRANSFER_ENCODING)) {
      continue;
    }
    if (entry.first.empty() || breaks_framing(entry.first) || breaks_framing(entry.second) ||
        entry.first.find(':') != std::string::npos) {
      PION_LOG_WARN(m_logger, "Dropped a response header that would break the framing");
      continue;
    }
    head += entry.first;
    head += ": ";
    head += entry.second;
    head += types::STRING_CRLF;
    dated = dated || same_name(entry.first, HEADER_DATE);
  }
  // Every answer is dated; one the handler dated itself keeps its own.
  if (!dated) {
    head += HEADER_DATE;
    head += ": ";
    head += current_http_date();
    head += types::STRING_CRLF;
  }
  head += types::HEADER_CONNECTION;
  head += keep_alive ? ": Keep-Alive\r\n" : ": close\r\n";
  if (!no_content(m_response.get_status_code())) {
    head += types::HEADER_CONTENT_LENGTH;
    head += ": ";
    head += std::to_string(content_length);
    head += types::STRING_CRLF;
  }
  head += types::STRING_CRLF;
  return head;
}

}  // namespace http
}  // namespace pion
