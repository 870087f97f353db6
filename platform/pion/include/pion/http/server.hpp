// An HTTP/1.1 server: requests are routed to the handler of the longest matching
// resource, or to the not-found handler.
//
// The layer's own limits and timeouts (pion does not fix these):
//   - request head (request line and headers): at most 65536 bytes and 100 header
//     fields, otherwise 431 and close;
//   - body: at most get_max_content_length() bytes (default 1048576), checked against
//     Content-Length before the body is read, and for chunked bodies as they arrive:
//     413 and close; "Expect: 100-continue" gets "100 Continue" only for an acceptable body;
//   - malformed requests: 400 with the standard page, then close;
//   - the head must arrive within 10 s of the start of the read (idle keep-alive time
//     included); bodies and responses must move 1024 bytes per 10 s window (tcp::timeouts);
//   - a connection handed back (finish()) without a response written closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <map>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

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

  explicit server(const boost::asio::ip::tcp::endpoint& endpoint);
  explicit server(unsigned int port = 0);
  ~server() override;

  // Stored under the text with one trailing "/" removed; an existing handler stays.
  void add_resource(const std::string& resource, const request_handler_t& handler);
  void remove_resource(const std::string& resource);
  // An empty handler is allowed: unmatched requests then close without a response.
  void set_not_found_handler(const request_handler_t& handler);
  // Stops (when listening) and empties the resource table.
  void clear();

  void set_max_content_length(std::size_t n);
  std::size_t get_max_content_length() const;

  // One trailing "/" removed.
  static std::string strip_trailing_slash(const std::string& str);

  // The standard answers, also used by the layer itself.
  static void handle_bad_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn);
  static void handle_not_found_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn);

 protected:
  void handle_connection(const tcp::connection_ptr& tcp_conn) override;
  // Routes a complete, valid request (on the connection's strand).
  virtual void handle_request(const request_ptr& http_request, const tcp::connection_ptr& tcp_conn);
  // The handler of the longest stored text that equals the resource or is followed in it
  // by "/"; empty when none.
  bool find_request_handler(const std::string& resource, request_handler_t& handler) const;

 private:
  using resource_map = std::map<std::string, request_handler_t>;

  // Every request reads the table; only registrations write it.
  mutable std::shared_mutex m_resource_mutex;
  resource_map m_resources;
  request_handler_t m_not_found_handler;
  std::atomic<std::size_t> m_max_content_length{DEFAULT_CONTENT_MAX};
};

using server_ptr = boost::shared_ptr<server>;

}  // namespace http
}  // namespace pion
