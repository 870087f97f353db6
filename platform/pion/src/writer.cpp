/*
 * Sends one HTTP message: write_no_copy() gathers body pieces, send() moves to the connection's
 * strand, and send_on_strand() writes head and body together. on_written() then ends the exchange
 * by calling the finished handler, once, with the result. From send() until then m_self keeps the
 * writer alive, because the queued callbacks hold a bare this.
 */
#include "pion/http/writer.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace pion {
namespace http {

writer::writer(const tcp::connection_ptr& conn, const finished_handler_t& handler)
    : m_connection(conn), m_request_sequence(conn ? conn->get_request_sequence() : 0), m_finished(handler) {}

// Stores the address and size alone, so the caller's memory must stay valid and unchanged until
// the finished handler runs.
void writer::write_no_copy(const void* data, std::size_t size) {
  if (size == 0 || data == nullptr) return;
  m_body.emplace_back(data, size);
  m_content_length += size;
}

void writer::send() {
  if (m_sent) return;
  m_sent = true;
  if (!m_connection) {
    finished_handler_t handler;
    handler.swap(m_finished);
    if (handler) handler(boost::asio::error::not_connected);
    return;
  }
  m_self = self_reference();
  m_connection->run_on_strand([this] { send_on_strand(); });
}

void writer::send_on_strand() {
  using phase = tcp::connection::phase;
  // The sequence number ties the writer to its request: one made for request 2 must not answer
  // once the connection is at request 3.
  if (m_connection->get_phase() != phase::answering || !m_connection->is_open() ||
      m_connection->get_request_sequence() != m_request_sequence) {
    // Nothing may go out: the request was answered already, or the connection is gone.
    on_written(boost::asio::error::connection_reset);
    return;
  }
  m_connection->set_phase(phase::writing);
  m_head = compose_head(m_content_length, m_connection->get_keep_alive());
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(m_body.size() + 1);
  buffers.emplace_back(m_head.data(), m_head.size());
  if (sends_body()) buffers.insert(buffers.end(), m_body.begin(), m_body.end());
  m_connection->watch_progress();
  // The write reports running totals while note_progress() is given the increase: totals 0, 1000,
  // 3000 give 0, 1000, 2000.
  std::size_t noted = 0;
  boost::asio::async_write(
      m_connection->get_socket(), buffers,
      [this, noted](const boost::system::error_code& ec, std::size_t transferred) mutable -> std::size_t {
        m_connection->note_progress(transferred - noted);
        noted = transferred;
        return ec ? 0 : 65536;
      },
      boost::asio::bind_executor(m_connection->get_strand(),
                                 [this](const boost::system::error_code& ec, std::size_t) {
                                   m_connection->stop_watch();
                                   m_connection->write_done(static_cast<bool>(ec));
                                   on_written(ec);
                                 }));
}

void writer::on_written(const boost::system::error_code& ec) {
  if (ec && ec != boost::asio::error::connection_reset) {
    PION_LOG_INFO(m_logger, "Unable to send HTTP response: " << ec.message());
  }
  finished_handler_t handler;
  handler.swap(m_finished);
  // Moved to a local so that the writer outlives the handler call and can be freed on return.
  boost::shared_ptr<writer> keep;
  keep.swap(m_self);
  if (handler) handler(ec);
}

}  // namespace http
}  // namespace pion
