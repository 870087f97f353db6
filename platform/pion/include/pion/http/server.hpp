// An HTTP/1.1 server: requests are routed to the handler of the longest matching
// resource, or to the not-found handler.
//
// The layer's own limits and choices (pion does not fix these):
//   - request head (request line and headers): at most 65536 bytes and 100 header
//     fields, otherwise 431 and close;
//   - body: at most get_max_content_length() bytes (default 1048576), checked against
//     Content-Length before the body is read, and for chunked bodies as they arrive:
//     413 and close; "Expect: 100-continue" gets "100 Continue" only for an acceptable body;
//   - form fields (query and url-encoded or multipart body together): at most
//     get_max_form_fields() fields (default 10000) and get_max_form_bytes() bytes of names
//     and values (default 32 MiB), otherwise 413 and close;
//   - HTTP/1.1 needs one valid Host field (host[:port]); none in 1.1, two, or an invalid
//     one: 400 and close. An absolute-form target ("http://host/path?query") gives the
//     path as the resource and its authority as the Host;
//   - a chunked body's trailer fields are discarded: they never join the headers;
//   - malformed requests (HTTP/0.9 included): 400 with the standard page, then close;
//   - the head must arrive within 10 s of the start of the read (idle keep-alive time
//     included); a body being read and a response being written must move 1024 bytes
//     per 10 s window (tcp::timeouts); on expiry the connection closes without a response;
//   - keep-alive: HTTP/1.1 without a "close" token in Connection (any case);
//   - a connection handed back (finish()) without a response written closes; a second
//     response for one request is not written;
//   - responses to HEAD, 1xx, 204 and 304 carry no body; a response header whose name or
//     value holds CR, LF or NUL is dropped, and the writer alone sets Connection,
//     Content-Length and Transfer-Encoding;
//   - a handler that raises std::exception gets a 500 page, anything else a close;
//     an empty not-found handler closes the connection.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pion/http/request.hpp"
#include "pion/tcp/connection.hpp"
#include "pion/tcp/server.hpp"

namespace pion {
namespace http {

class server : public tcp::server {
 public:
  using request_handler_t = boost::function<void(const request_ptr&, const tcp::connection_ptr&)>;

  static constexpr std::size_t DEFAULT_CONTENT_MAX = 1024 * 1024;
  static constexpr std::size_t HEADER_BYTES_MAX = 64 * 1024;
  static constexpr std::size_t HEADER_COUNT_MAX = 100;
  static constexpr std::size_t DEFAULT_FORM_FIELDS_MAX = 10000;
  static constexpr std::size_t DEFAULT_FORM_BYTES_MAX = std::size_t{32} << 20;

  explicit server(const boost::asio::ip::tcp::endpoint& endpoint);
  explicit server(unsigned int port = 0);
  ~server() override;

  // Stored under the text with one trailing "/" removed; an existing handler stays.
  // True when it was stored.
  bool add_resource(const std::string& resource, const request_handler_t& handler);
  void remove_resource(const std::string& resource);
  // An empty handler is allowed: unmatched requests then close without a response.
  void set_not_found_handler(const request_handler_t& handler);
  // Stops (when listening) and empties the resource table.
  void clear();

  void set_max_content_length(std::size_t n);
  std::size_t get_max_content_length() const;
  // Read by each request as it starts.
  void set_max_form_fields(std::size_t n) { m_max_form_fields.store(n, std::memory_order_relaxed); }
  std::size_t get_max_form_fields() const { return m_max_form_fields.load(std::memory_order_relaxed); }
  void set_max_form_bytes(std::size_t n) { m_max_form_bytes.store(n, std::memory_order_relaxed); }
  std::size_t get_max_form_bytes() const { return m_max_form_bytes.load(std::memory_order_relaxed); }

  // One trailing "/" removed.
  static std::string strip_trailing_slash(const std::string& str);

  // The standard answers, also used by the layer itself.
  static void handle_bad_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn);
  static void handle_not_found_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn);

 protected:
  void handle_connection(const tcp::connection_ptr& tcp_conn) override;
  // Handlers are shared: a request takes a reference to its handler, never a copy of
  // the function object, which would allocate.
  using handler_ptr = std::shared_ptr<const request_handler_t>;

  // Routes a complete, valid request (on the connection's strand).
  virtual void handle_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn);
  // The handler of the longest stored text that equals the resource or is followed in it
  // by "/"; the not-found handler when none.
  handler_ptr find_request_handler(std::string_view resource) const;

 private:
  // Looked up by views of the resource, so that no prefix is copied.
  using resource_map = std::map<std::string, handler_ptr, std::less<>>;

  // Every request reads the table; only registrations write it.
  mutable std::shared_mutex m_resource_mutex;
  resource_map m_resources;
  handler_ptr m_not_found_handler;
  std::atomic<std::size_t> m_max_content_length{DEFAULT_CONTENT_MAX};
  std::atomic<std::size_t> m_max_form_fields{DEFAULT_FORM_FIELDS_MAX};
  std::atomic<std::size_t> m_max_form_bytes{DEFAULT_FORM_BYTES_MAX};
};

using server_ptr = boost::shared_ptr<server>;

}  // namespace http
}  // namespace pion
