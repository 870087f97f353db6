// One accepted TCP connection. Everything that changes its state runs on its strand,
// so the read, the write and the watchdog never race; finish() and the writer hand
// their work to that strand from whatever thread calls them.
#pragma once

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "pion/tcp/timeouts.hpp"

namespace pion {
namespace tcp {

class connection;
class connection_table;
using connection_ptr = boost::shared_ptr<connection>;

class connection : public boost::enable_shared_from_this<connection>, private boost::noncopyable {
 public:
  enum lifecycle_type { LIFECYCLE_CLOSE, LIFECYCLE_KEEPALIVE, LIFECYCLE_PIPELINED };

  using socket_type = boost::asio::ip::tcp::socket;
  using strand_type = boost::asio::strand<boost::asio::io_context::executor_type>;
  // Called on the strand when the connection is handed back (finish()).
  using connection_handler = boost::function<void(const connection_ptr&)>;

  static connection_ptr create(const std::shared_ptr<boost::asio::io_context>& context,
                               const connection_handler& finished_handler, const timeouts& limits);
  ~connection();

  // Hands the connection back: the next request is read on a kept-alive connection, or
  // it closes. A connection whose request got no response closes. Extra calls do nothing.
  void finish();

  bool is_open() const;
  // Safe from any thread.
  void close();

  void set_lifecycle(lifecycle_type t) { m_lifecycle = t; }
  lifecycle_type get_lifecycle() const { return m_lifecycle; }
  bool get_keep_alive() const { return m_lifecycle != LIFECYCLE_CLOSE; }
  bool get_pipelined() const { return m_lifecycle == LIFECYCLE_PIPELINED; }

  socket_type& get_socket() { return m_socket; }
  boost::asio::ip::tcp::endpoint get_remote_endpoint() const;
  boost::asio::ip::address get_remote_ip() const { return get_remote_endpoint().address(); }

  // ---- used by the layer's reader, writer and server ----

  // Where a request stands; moved only on the strand.
  enum class phase { reading, answering, writing, written, closed };

  strand_type& get_strand() { return m_strand; }
  // Bytes read past the current request stay here for the next one (pipelining).
  boost::beast::flat_buffer& get_read_buffer() { return m_read_buffer; }
  const timeouts& get_timeouts() const { return m_timeouts; }
  phase get_phase() const { return m_phase; }
  void set_phase(phase p) { m_phase = p; }
  // On the strand: a request is handed out to be answered.
  void begin_answer() {
    m_phase = phase::answering;
    ++m_request_sequence;
  }
  // Which request is out; a writer made for an earlier one may not answer a later one.
  std::uint64_t get_request_sequence() const { return m_request_sequence.load(); }
  // Drops the finished handler: the owning server is going away.
  void detach();
  // Posts the work to the strand, or runs it at once once the I/O threads are gone.
  template <typename Work>
  void run_on_strand(Work&& work) {
    on_strand(std::forward<Work>(work));
  }
  // On the strand: what finish() does once it gets there, unless a later request is out by
  // then (the finish() was a late one for an earlier request).
  void finish_on_strand(std::uint64_t sequence);
  void finish_on_strand() { finish_on_strand(get_request_sequence()); }
  // On the strand: the response writer is done; a finish() that came meanwhile runs now.
  void write_done(bool failed);
  // On the strand: ends the connection without a response.
  void abandon();

  // The watchdog: either a fixed deadline or a progress rule; on expiry the socket closes,
  // which ends the pending operation with an error. Setting a watch only records a time:
  // the one timer is re-armed when it fires early, not on every request.
  void watch_deadline(std::chrono::milliseconds after);
  void watch_progress();
  void note_progress(std::size_t bytes) { m_progress += bytes; }
  void stop_watch();
  bool timed_out() const { return m_timed_out; }

  // On the strand: the connection waits for a request head (it may be closed to make room
  // for a new one), or has one, whole or failed.
  void await_head();
  void head_received();

 private:
  friend class connection_table;

  connection(const std::shared_ptr<boost::asio::io_context>& context,
             const connection_handler& finished_handler, const timeouts& limits);
  void close_on_strand();
  // Runs the work on the strand, or at once when no I/O thread will ever run again (the
  // server is gone): queued work would then keep the connection and its context alive.
  template <typename Work>
  void on_strand(Work&& work);
  void ensure_timer(std::chrono::steady_clock::time_point by);
  void on_timer(std::uint64_t generation, const boost::system::error_code& ec);

  // Declared first: the socket, strand and timer must be destroyed before the context.
  std::shared_ptr<boost::asio::io_context> m_context;
  socket_type m_socket;
  strand_type m_strand;
  boost::asio::steady_timer m_timer;
  boost::beast::flat_buffer m_read_buffer;
  connection_handler m_finished_handler;
  timeouts m_timeouts;
  lifecycle_type m_lifecycle = LIFECYCLE_CLOSE;
  phase m_phase = phase::reading;
  // The watchdog's state; a generation number retires stale timer handlers.
  enum class watch_kind { none, deadline, progress } m_watch = watch_kind::none;
  std::uint64_t m_timer_generation = 0;
  bool m_timer_pending = false;
  std::chrono::steady_clock::time_point m_timer_expiry;
  std::chrono::steady_clock::time_point m_deadline;
  std::size_t m_progress = 0;
  std::size_t m_progress_at_last_tick = 0;
  bool m_timed_out = false;
  bool m_finish_pending = false;
  std::atomic<bool> m_open{true};
  std::atomic<std::uint64_t> m_request_sequence{0};
  // The server's table, under the lock of the shard it names.
  std::shared_ptr<connection_table> m_table;
  std::size_t m_shard = 0;
  boost::intrusive::list_member_hook<> m_table_hook;
  boost::intrusive::list_member_hook<> m_waiting_hook;
  std::chrono::steady_clock::time_point m_waiting_since;
};

template <typename Work>
void connection::on_strand(Work&& work) {
  if (m_context->stopped()) {
    work();
  } else {
    // Inline when already on the strand: a hand-back from a write's completion costs no post.
    boost::asio::dispatch(m_strand, std::forward<Work>(work));
  }
}

}  // namespace tcp
}  // namespace pion
