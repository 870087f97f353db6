#include "pion/tcp/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "pion/tcp/connection_table.hpp"

namespace pion {
namespace tcp {

connection_ptr connection::create(const std::shared_ptr<boost::asio::io_context>& context,
                                  const connection_handler& finished_handler, const timeouts& limits) {
  return connection_ptr(new connection(context, finished_handler, limits));
}

connection::connection(const std::shared_ptr<boost::asio::io_context>& context,
                       const connection_handler& finished_handler, const timeouts& limits)
    : m_context(context),
      m_socket(*context),
      m_strand(boost::asio::make_strand(*context)),
      m_timer(*context),
      m_finished_handler(finished_handler),
      m_timeouts(limits) {}

connection::~connection() {
  if (m_table) m_table->remove_orphan(*this);
  boost::system::error_code ignored;
  m_socket.close(ignored);
}

bool connection::is_open() const { return m_open.load(); }

boost::asio::ip::tcp::endpoint connection::get_remote_endpoint() const {
  boost::system::error_code ec;
  // The error_code form does not throw: a socket that is no longer connected gives an empty
  // endpoint.
  return m_socket.remote_endpoint(ec);
}

void connection::close() {
  on_strand([self = shared_from_this()] { self->close_on_strand(); });
}

void connection::close_on_strand() {
  m_open = false;
  head_received();
  m_phase = phase::closed;
  stop_watch();
  ++m_timer_generation;
  m_timer_pending = false;
  m_timer.cancel();
  boost::system::error_code ignored;
  m_socket.shutdown(socket_type::shutdown_both, ignored);
  m_socket.close(ignored);
}

// The sequence is taken at the call, not on the strand. A finish() made for request 7 that runs
// when request 8 is current no longer matches and is dropped.
void connection::finish() {
  on_strand(
      [self = shared_from_this(), sequence = get_request_sequence()] { self->finish_on_strand(sequence); });
}

void connection::finish_on_strand(std::uint64_t sequence) {
  if (sequence != m_request_sequence) return;
  switch (m_phase) {
    case phase::answering:
      // The client waits for an answer that will not come: tell it by closing.
      m_lifecycle = LIFECYCLE_CLOSE;
      break;
    case phase::writing:
      // Handed back while its response is still going out: carry on once the write ends.
      m_finish_pending = true;
      return;
    case phase::written:
      break;
    case phase::reading:
    case phase::closed:
      return;  // nothing is out, or a second finish()
  }
  m_phase = phase::reading;
  // The call runs on a copy, so clearing m_finished_handler meanwhile does not destroy the
  // function being run.
  connection_handler handler = m_finished_handler;
  if (handler) {
    handler(shared_from_this());
  } else {
    close_on_strand();
  }
}

void connection::write_done(bool failed) {
  if (failed) m_lifecycle = LIFECYCLE_CLOSE;
  m_phase = phase::written;
  // A finish() that came during the write was only noted; it is carried out now.
  if (m_finish_pending) {
    m_finish_pending = false;
    finish_on_strand();
  }
}

void connection::abandon() {
  m_lifecycle = LIFECYCLE_CLOSE;
  // Counts as written although nothing was sent, so that finish_on_strand goes straight through.
  m_phase = phase::written;
  finish_on_strand();
}

void connection::detach() {
  // With the handler cleared, a later finish() closes the connection.
  on_strand([self = shared_from_this()] { self->m_finished_handler.clear(); });
}

void connection::await_head() {
  if (m_table) m_table->await_head(*this);
}

void connection::head_received() {
  if (m_table) m_table->stop_waiting(*this);
}

void connection::watch_deadline(std::chrono::milliseconds after) {
  m_watch = watch_kind::deadline;
  m_deadline = std::chrono::steady_clock::now() + after;
  ensure_timer(m_deadline);
}

void connection::watch_progress() {
  m_watch = watch_kind::progress;
  m_progress_at_last_tick = m_progress;
  m_deadline = std::chrono::steady_clock::now() + m_timeouts.progress_window;
  ensure_timer(m_deadline);
}

// The pending timer finds nothing to watch when it fires.
void connection::stop_watch() { m_watch = watch_kind::none; }

void connection::ensure_timer(std::chrono::steady_clock::time_point by) {
  // An earlier timer is left alone: if it is due at 10 s and the new deadline is 18 s, on_timer
  // finds 8 s left and arms again.
  if (m_timer_pending && m_timer_expiry <= by) return;
  const std::uint64_t generation = ++m_timer_generation;
  m_timer_pending = true;
  m_timer_expiry = by;
  m_timer.expires_at(by);
  // Weakly held: a waiting timer must not keep a dropped connection alive (or unprunable).
  m_timer.async_wait(
      boost::asio::bind_executor(m_strand, [weak = boost::weak_ptr<connection>(shared_from_this()),
                                            generation](const boost::system::error_code& ec) {
        if (const connection_ptr self = weak.lock()) self->on_timer(generation, ec);
      }));
}

void connection::on_timer(std::uint64_t generation, const boost::system::error_code& ec) {
  if (generation != m_timer_generation) return;  // superseded by a later arming
  // Cleared before ensure_timer is called, which would otherwise take the expired timer for a
  // pending one and arm nothing.
  m_timer_pending = false;
  if (ec || m_watch == watch_kind::none) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_deadline) return ensure_timer(m_deadline);
  // With the default limits, 1500 bytes since the last tick open a new 10 s window, while 800
  // bytes close the connection.
  if (m_watch == watch_kind::progress &&
      m_progress - m_progress_at_last_tick >= m_timeouts.min_bytes_per_window) {
    m_progress_at_last_tick = m_progress;
    m_deadline = now + m_timeouts.progress_window;
    return ensure_timer(m_deadline);
  }
  // Set before the close, because the read that fails through it asks timed_out().
  m_timed_out = true;
  close_on_strand();
}

}  // namespace tcp
}  // namespace pion
