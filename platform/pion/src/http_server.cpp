#include <boost/make_shared.hpp>
#include <memory>
#include <new>

#include "RequestReader.h"
#include "pion/http/response_writer.hpp"
#include "pion/http/server.hpp"
#include "pion/http/types.hpp"

namespace pion {
namespace http {
namespace {

constexpr const char kBadRequestPage[] =
    "<html><head>\n<title>400 Bad Request</title>\n</head><body>\n<h1>Bad Request</h1>\n"
    "<p>Your browser sent a request that this server could not understand.</p>\n</body></html>\n";
constexpr const char kPayloadTooLargePage[] =
    "<html><head>\n<title>413 Payload Too Large</title>\n</head><body>\n<h1>Payload Too Large</h1>\n"
    "<p>The request carries more data than this server accepts.</p>\n</body></html>\n";

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c".
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes a fixed answer and hands the connection back once it is out.
void send_page(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn, unsigned int code,
               const char* phrase, std::string page, bool html) {
  // The callback holds the text and the connection, so both last until the write has ended. It
  // calls finish() after a failed write too.
  auto body = boost::make_shared<std::string>(std::move(page));
  response_writer_ptr writer = response_writer::create(
      tcp_conn, http_request, [tcp_conn, body](const boost::system::error_code&) { tcp_conn->finish(); });
  writer->get_response().set_status_code(code);
  writer->get_response().set_status_message(phrase);
  if (html) writer->get_response().add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_HTML);
  writer->write_no_copy(*body);
  writer->send();
}

}  // namespace

server::server(const boost::asio::ip::tcp::endpoint& endpoint)
    : tcp::server(endpoint),
      m_not_found_handler(std::make_shared<const request_handler_t>(&server::handle_not_found_request)) {}

server::server(unsigned int port)
    : tcp::server(port),
      m_not_found_handler(std::make_shared<const request_handler_t>(&server::handle_not_found_request)) {}

// Done here and not left to the base class, whose destructor runs when the handler map is already
// gone.
server::~server() { shutdown_engine(); }

std::string server::strip_trailing_slash(const std::string& str) {
  // One slash at most is removed: "/a/" becomes "/a", and "/" becomes the empty text.
  if (!str.empty() && str.back() == '/') return str.substr(0, str.size() - 1);
  return str;
}

bool server::add_resource(const std::string& resource, const request_handler_t& handler) {
  const std::string key = strip_trailing_slash(resource);
  auto shared = std::make_shared<const request_handler_t>(handler);
  bool stored = false;
  {
    std::lock_guard<std::shared_mutex> hold(m_resource_mutex);
    stored = m_resources.emplace(key, std::move(shared)).second;
  }
  PION_LOG_INFO(m_logger, "Added request handler for HTTP resource: " << key);
  return stored;
}

void server::remove_resource(const std::string& resource) {
  const std::string key = strip_trailing_slash(resource);
  {
    std::lock_guard<std::shared_mutex> hold(m_resource_mutex);
    m_resources.erase(key);
  }
  PION_LOG_INFO(m_logger, "Removed request handler for HTTP resource: " << key);
}

void server::set_not_found_handler(const request_handler_t& handler) {
  auto shared = std::make_shared<const request_handler_t>(handler);
  std::lock_guard<std::shared_mutex> hold(m_resource_mutex);
  m_not_found_handler.swap(shared);
}

void server::clear() {
  // The lock is taken after stop(), so requests still in progress can look up their handlers
  // meanwhile.
  if (is_listening()) stop();
  std::lock_guard<std::shared_mutex> hold(m_resource_mutex);
  m_resources.clear();
}

void server::set_max_content_length(std::size_t n) { m_max_content_length = n; }

std::size_t server::get_max_content_length() const { return m_max_content_length; }

server::handler_ptr server::find_request_handler(std::string_view resource) const {
  std::string_view path = resource;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::shared_lock<std::shared_mutex> hold(m_resource_mutex);
  auto found = m_resources.find(path);
  // Otherwise the longest prefix that ends where the path has a "/"; the empty text
  // claims only paths that start with "/".
  for (std::size_t slash = path.rfind('/'); found == m_resources.end() && slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    found = m_resources.find(path.substr(0, slash));
  }
  return found == m_resources.end() ? m_not_found_handler : found->second;
}

void server::handle_connection(const tcp::connection_ptr& tcp_conn) {
  request_reader::start(
      tcp_conn, get_max_content_length(), form_budget(get_max_form_fields(), get_max_form_bytes()),
      [this](const request_ptr& http_request, const tcp::connection_ptr& conn, read_outcome outcome) {
        switch (outcome) {
          case read_outcome::complete:
            conn->begin_answer();
            return handle_request(http_request, conn);
          case read_outcome::bad_request:
            PION_LOG_INFO(m_logger, "Invalid HTTP request from " << conn->get_remote_ip());
            conn->begin_answer();
            return handle_bad_request(http_request, conn);
          case read_outcome::too_large:
            conn->begin_answer();
            return send_page(http_request, conn, types::RESPONSE_CODE_PAYLOAD_TOO_LARGE,
                             types::RESPONSE_MESSAGE_PAYLOAD_TOO_LARGE,
                             std::string(kPayloadTooLargePage, sizeof(kPayloadTooLargePage) - 1), false);
          case read_outcome::head_too_large:
            conn->begin_answer();
            return send_page(http_request, conn, types::RESPONSE_CODE_HEADER_FIELDS_TOO_LARGE,
                             types::RESPONSE_MESSAGE_HEADER_FIELDS_TOO_LARGE, std::string(), false);
          case read_outcome::gone:
            return conn->abandon();
        }
      });
}

void server::handle_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn) {
  // Called after the lock is released; the reference keeps it alive if it is removed meanwhile.
  const handler_ptr handler = find_request_handler(http_request->get_resource());
  if (!handler || !*handler) {
    // No one to answer: close rather than leave the client waiting.
    tcp_conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
    tcp_conn->finish();
    return;
  }
  try {
    (*handler)(http_request, tcp_conn);
  } catch (const std::bad_alloc&) {
    // No page can be built now; close rather than leave the client waiting.
    PION_LOG_ERROR(m_logger, "HTTP request handler: out of memory");
    tcp_conn->abandon();
  } catch (const std::exception& e) {
    PION_LOG_ERROR(m_logger, "HTTP request handler: " << e.what());
    send_page(http_request, tcp_conn, types::RESPONSE_CODE_SERVER_ERROR, types::RESPONSE_MESSAGE_SERVER_ERROR,
              "<html><head>\n<title>500 Server Error</title>\n</head><body>\n<h1>Server Error</h1>\n<p>" +
                  xml_escape(e.what()) + "</p>\n</body></html>\n",
              true);
  } catch (...) {
    PION_LOG_ERROR(m_logger, "HTTP request handler: unknown exception");
    tcp_conn->abandon();
  }
}

void server::handle_bad_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn) {
  tcp_conn->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
  // The size less one leaves the terminating zero out of the page. With html false no Content-Type
  // is added here.
  send_page(http_request, tcp_conn, types::RESPONSE_CODE_BAD_REQUEST, types::RESPONSE_MESSAGE_BAD_REQUEST,
            std::string(kBadRequestPage, sizeof(kBadRequestPage) - 1), false);
}

void server::handle_not_found_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn) {
  // The path comes from the client and is escaped: "/<b>" appears as "/&lt;b&gt;" and is not read
  // as a tag.
  send_page(
      http_request, tcp_conn, types::RESPONSE_CODE_NOT_FOUND, types::RESPONSE_MESSAGE_NOT_FOUND,
      "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not Found</h1>\n<p>The requested URL " +
          xml_escape(http_request->get_resource()) + " was not found on this server.</p>\n</body></html>\n",
      true);
}

}  // namespace http
}  // namespace pion
