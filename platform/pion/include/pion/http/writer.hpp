// Sends one message on a connection. Body bytes are referenced, never copied.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pion/logger.hpp"
#include "pion/tcp/connection.hpp"

namespace pion {
namespace http {

class writer : private boost::noncopyable {
 public:
  // Runs once, on an I/O thread, with the write's result.
  using finished_handler_t = boost::function<void(const boost::system::error_code&)>;

  virtual ~writer() = default;

  // The bytes must stay valid until the finished handler has run. Calls add up in order;
  // a size of 0 is ignored.
  void write_no_copy(const void* data, std::size_t size);
  void write_no_copy(const std::string& data) { write_no_copy(data.data(), data.size()); }

  std::size_t get_content_length() const { return m_content_length; }
  const tcp::connection_ptr& get_connection() const { return m_connection; }

  // Writes the head and the body in one gathered write. A second call does nothing.
  void send();

 protected:
  writer(const tcp::connection_ptr& conn, const finished_handler_t& handler);
  // The status line and headers, framing headers included, for a body of the given size.
  virtual std::string compose_head(std::size_t content_length, bool keep_alive) = 0;
  // Whether the body goes out (not for HEAD, 1xx, 204 and 304).
  virtual bool sends_body() const = 0;
  // Keeps the writer alive while its write is in flight.
  virtual boost::shared_ptr<writer> self_reference() = 0;

  logger m_logger{0};

 private:
  void send_on_strand();
  void on_written(const boost::system::error_code& ec);

  tcp::connection_ptr m_connection;
  const std::uint64_t m_request_sequence;
  finished_handler_t m_finished;
  std::vector<boost::asio::const_buffer> m_body;
  std::size_t m_content_length = 0;
  std::string m_head;
  bool m_sent = false;
  boost::shared_ptr<writer> m_self;
};

}  // namespace http
}  // namespace pion
