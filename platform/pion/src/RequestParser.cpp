#include "RequestParser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/make_shared.hpp>

#include "RequestTarget.h"
#include "pion/http/parser.hpp"
#include "pion/http/types.hpp"

namespace pion {
namespace http {
namespace {

namespace beast_http = boost::beast::http;

// Bodies grow as they arrive: a Content-Length alone reserves at most this much, and
// past it the buffer grows geometrically from what has come, never to an announced size.
constexpr std::size_t kInitialBodyReserve = 64 * 1024;

// Searching backwards from position 0 can match only at the start. Text after the prefix, such as
// a charset parameter, does not matter.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string lower(const std::string& text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

// Whether a comma-separated header value holds the token (case-insensitive).
bool has_token(const std::string& value, const char* token) {
  // Only the value is lowered, so the token must be passed in lower case. In "Keep-Alive, Close"
  // the second item starts at 11, loses its blank and matches "close".
  const std::string text = lower(value);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    if (text.compare(first, last - first, token) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

request_parser::request_parser(std::size_t max_content_length, std::size_t max_header_bytes,
                               std::size_t max_header_count, const form_budget& forms)
    : m_request(boost::make_shared<request>()),
      m_max_content_length(max_content_length),
      m_max_header_count(max_header_count),
      m_forms(forms) {
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX)));
  body_limit(static_cast<std::uint64_t>(max_content_length));
}

bool request_parser::expects_continue() const {
  // HTTP/1.0 has no interim answers, and a message that is already done has no body left to ask
  // for.
  return m_request->get_version_major() == 1 && m_request->get_version_minor() >= 1 && !is_done() &&
         has_token(m_request->get_header(types::HEADER_EXPECT), "100-continue");
}

bool request_parser::wants_keep_alive() const {
  // Before HTTP/1.1 the connection closes after one request, whatever the Connection header says.
  // From 1.1 on it stays open unless the header holds "close".
  if (m_request->get_version_major() < 1 ||
      (m_request->get_version_major() == 1 && m_request->get_version_minor() < 1)) {
    return false;
  }
  return !has_token(m_request->get_header(types::HEADER_CONNECTION), "close");
}

void request_parser::on_request_impl(beast_http::verb, boost::beast::string_view method_text,
                                     boost::beast::string_view target, int version,
                                     boost::beast::error_code&) {
  m_request->set_method(std::string(method_text));
  boost::string_view path_and_query(target.data(), target.size());
  boost::string_view authority;
  boost::string_view rest;
  if (split_absolute_form(path_and_query, authority, rest)) {
    // The resource is the path of an absolute-form target; its authority is the host.
    m_absolute_form = true;
    m_target_authority.assign(authority.data(), authority.size());
    path_and_query = rest;
  }
  const std::size_t query_at = path_and_query.find('?');
  std::string resource(path_and_query.substr(0, query_at));
  if (m_absolute_form && (resource.empty() || resource[0] != '/')) resource.insert(resource.begin(), '/');
  m_request->set_resource(resource);
  if (query_at != boost::string_view::npos)
    m_request->set_query_string(std::string(path_and_query.substr(query_at + 1)));
  m_request->set_version_major(static_cast<unsigned int>(version / 10));
  m_request->set_version_minor(static_cast<unsigned int>(version % 10));
}

void request_parser::on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) {
  ec = beast_http::error::bad_method;
}

void request_parser::on_field_impl(beast_http::field name, boost::beast::string_view name_text,
                                   boost::beast::string_view value, boost::beast::error_code& ec) {
  if (++m_header_count > m_max_header_count) {
    ec = beast_http::error::header_limit;
    return;
  }
  // Trailers are not the head's fields: one that was vetted with the head never sees
  // them, so they add to nothing and decide nothing. Nothing reads them.
  if (m_head_done) return;
  if (name == beast_http::field::host) ++m_host_count;
  m_request->add_header(std::string(name_text), std::string(value));
}

void request_parser::check_host(boost::beast::error_code& ec) {
  const bool needs_host = m_request->get_version_major() > 1 ||
                          (m_request->get_version_major() == 1 && m_request->get_version_minor() >= 1);
  if (m_host_count > 1 || (m_host_count == 0 && needs_host) ||
      (m_host_count == 1 && !is_valid_host_port(m_request->get_header(types::HEADER_HOST)))) {
    ec = beast_http::error::bad_value;
    return;
  }
  if (!m_absolute_form) return;
  // The target's authority wins over the Host field; it names a host and no user.
  if (m_target_authority.empty() || m_target_authority[0] == ':' ||
      m_target_authority.find('@') != std::string::npos || !is_valid_host_port(m_target_authority)) {
    ec = beast_http::error::bad_value;
    return;
  }
  m_request->change_header(types::HEADER_HOST, m_target_authority);
}

void request_parser::on_header_impl(boost::beast::error_code& ec) {
  // Without chunked as the last coding the body has no length that can be known: served
  // as empty, its bytes would be read as the next request.
  if (!chunked() && m_request->has_header(types::HEADER_TRANSFER_ENCODING)) {
    ec = beast_http::error::bad_transfer_encoding;
    return;
  }
  m_head_done = true;
  check_host(ec);
  if (ec) return;
  const std::string& query = m_request->get_query_string();
  if (!query.empty() &&
      !parser::parse_url_encoded(m_request->get_queries(), query.data(), query.size(), m_forms)) {
    form_parse_failed("query string parsing failed (URI)", ec);
  }
}

void request_parser::form_parse_failed(const char* what, boost::beast::error_code& ec) {
  // Past the form bounds the request is refused as too large.
  if (m_forms.exceeded()) {
    ec = beast_http::error::body_limit;
    return;
  }
  PION_LOG_WARN(m_logger, "Request " << what);
}

void request_parser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                       boost::beast::error_code& ec) {
  if (content_length && *content_length > m_max_content_length) {
    ec = beast_http::error::body_limit;
    return;
  }
  if (content_length) {
    m_body.reserve(std::min(static_cast<std::size_t>(*content_length), kInitialBodyReserve));
  }
}

std::size_t request_parser::append_body(boost::beast::string_view body, boost::beast::error_code& ec) {
  if (body.size() > m_max_content_length - m_body.size()) {
    ec = beast_http::error::body_limit;
    return 0;
  }
  // An announced length is only a claim: the buffer doubles from what has arrived.
  if (m_body.size() + body.size() > m_body.capacity()) {
    const std::size_t doubled = std::min(2 * m_body.capacity(), m_max_content_length);
    m_body.reserve(std::max(m_body.size() + body.size(), doubled));
  }
  m_body.insert(m_body.end(), body.data(), body.data() + body.size());
  return body.size();
}

std::size_t request_parser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return append_body(body, ec);
}

void request_parser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                                          boost::beast::error_code& ec) {
  // The size a chunk announces is tested before its data arrives, so an oversized chunk is refused
  // at its header.
  if (size > m_max_content_length - m_body.size()) ec = beast_http::error::body_limit;
}

std::size_t request_parser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                               boost::beast::error_code& ec) {
  return append_body(body, ec);
}

void request_parser::on_finish_impl(boost::beast::error_code& ec) {
  m_request->set_content(std::move(m_body));
  parse_form_body(ec);
}

void request_parser::parse_form_body(boost::beast::error_code& ec) {
  const std::string& content_type = m_request->get_header(types::HEADER_CONTENT_TYPE);
  const char* content = m_request->get_content();
  const std::size_t length = m_request->get_content_length();
  if (starts_with(content_type, types::CONTENT_TYPE_URLENCODED)) {
    if (!parser::parse_url_encoded(m_request->get_queries(), content, length, m_forms)) {
      form_parse_failed("form data parsing failed (POST urlencoded)", ec);
    }
  } else if (starts_with(content_type, types::CONTENT_TYPE_MULTIPART_FORM_DATA)) {
    if (!parser::parse_multipart_form_data(m_request->get_queries(), content_type, content, length,
                                           m_forms)) {
      form_parse_failed("form data parsing failed (POST multipart)", ec);
    }
  }
}

}  // namespace http
}  // namespace pion
