#include "RequestReader.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "pion/http/server.hpp"

namespace pion {
namespace http {
namespace {
namespace beast_http = boost::beast::http;
constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kReadSize = 8192;
}  // namespace

request_reader::request_reader(const tcp::connection_ptr& conn, std::size_t max_content_length,
                               const form_budget& forms, const finished_handler& handler)
    : m_connection(conn),
      m_parser(max_content_length, server::HEADER_BYTES_MAX, server::HEADER_COUNT_MAX, forms),
      m_handler(handler) {}

void request_reader::start(const tcp::connection_ptr& conn, std::size_t max_content_length,
                           const form_budget& forms, const finished_handler& handler) {
  auto reader = std::make_shared<request_reader>(conn, max_content_length, forms, handler);
  conn->set_phase(tcp::connection::phase::reading);
  conn->watch_deadline(conn->get_timeouts().request_head);
  conn->await_head();
  reader->read_head();
}

read_outcome request_reader::classify(const boost::beast::error_code& ec) {
  // The two limits share a category with the other parse errors, so they are tested first, or they
  // would come out as bad_request.
  if (ec == beast_http::error::header_limit) return read_outcome::head_too_large;
  if (ec == beast_http::error::body_limit) return read_outcome::too_large;
  // bad_method serves only to get at the category of Beast's HTTP errors. The four exceptions mean
  // that bytes are lacking, not malformed. A socket error such as a reset has another category and
  // ends as gone.
  if (ec.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
      ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
      ec != beast_http::error::need_more && ec != beast_http::error::need_buffer) {
    return read_outcome::bad_request;
  }
  return read_outcome::gone;
}

void request_reader::read_head() {
  boost::beast::flat_buffer& buffer = m_connection->get_read_buffer();
  // Empty lines (and blanks) before a request line are skipped: clients send a CRLF
  // after a body, and the parser would take it for a bad method.
  if (!m_parser.got_some()) {
    while (buffer.size() > 0) {
      const char first = *static_cast<const char*>(buffer.data().data());
      if (first != '\r' && first != '\n' && first != ' ') break;
      buffer.consume(1);
    }
  }
  if (buffer.size() > 0) {
    boost::beast::error_code ec;
    buffer.consume(m_parser.put(buffer.data(), ec));
    if (ec != beast_http::error::need_more) {
      if (ec || m_parser.is_header_done()) return on_head(ec);
    }
  }
  m_connection->get_socket().async_read_some(
      buffer.prepare(kReadSize),
      boost::asio::bind_executor(
          m_connection->get_strand(),
          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t bytes) {
            if (ec) return self->on_head(ec);
            self->m_connection->get_read_buffer().commit(bytes);
            self->read_head();
          }));
}

void request_reader::on_head(const boost::beast::error_code& ec) {
  m_connection->stop_watch();
  m_connection->head_received();
  if (ec) return done(m_connection->timed_out() ? read_outcome::gone : classify(ec));
  if (m_parser.is_done()) return done(read_outcome::complete);
  m_connection->watch_progress();
  if (m_parser.expects_continue()) return send_continue();
  read_body();
}

void request_reader::send_continue() {
  // The size less one leaves out the terminating zero of the literal.
  boost::asio::async_write(m_connection->get_socket(), boost::asio::buffer(kContinue, sizeof(kContinue) - 1),
                           boost::asio::bind_executor(
                               m_connection->get_strand(),
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) {
                                   self->m_connection->stop_watch();
                                   return self->done(read_outcome::gone);
                                 }
                                 self->read_body();
                               }));
}

void request_reader::read_body() {
  beast_http::async_read_some(
      m_connection->get_socket(), m_connection->get_read_buffer(), m_parser,
      boost::asio::bind_executor(
          m_connection->get_strand(),
          [self = shared_from_this()](const boost::beast::error_code& ec, std::size_t bytes) {
            self->on_body(ec, bytes);
          }));
}

void request_reader::on_body(const boost::beast::error_code& ec, std::size_t bytes) {
  m_connection->note_progress(bytes);
  if (ec) {
    m_connection->stop_watch();
    return done(m_connection->timed_out() ? read_outcome::gone : classify(ec));
  }
  // read_body only starts an operation and returns, so a body in many pieces does not deepen the
  // stack.
  if (!m_parser.is_done()) return read_body();
  m_connection->stop_watch();
  done(read_outcome::complete);
}

void request_reader::done(read_outcome outcome) {
  if (outcome == read_outcome::complete) {
    tcp::connection::lifecycle_type lifecycle = tcp::connection::LIFECYCLE_CLOSE;
    if (m_parser.wants_keep_alive()) {
      // Bytes still in the buffer are the start of a request sent without waiting for this answer.
      lifecycle = m_connection->get_read_buffer().size() > 0 ? tcp::connection::LIFECYCLE_PIPELINED
                                                             : tcp::connection::LIFECYCLE_KEEPALIVE;
    }
    m_connection->set_lifecycle(lifecycle);
  } else {
    // After a failed read it is unknown where a next request would start, so the connection cannot
    // be used again.
    m_connection->set_lifecycle(tcp::connection::LIFECYCLE_CLOSE);
  }
  m_handler(m_parser.get_request(), m_connection, outcome);
}

}  // namespace http
}  // namespace pion
