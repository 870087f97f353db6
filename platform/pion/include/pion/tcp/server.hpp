// A TCP server: it accepts connections on one endpoint, keeps them in a pool and hands
// each to handle_connection(). Its scheduler runs DEFAULT_NUM_THREADS I/O threads.
//
// At most get_max_connections() connections are held at once. When the pool is full and
// another client is waiting to connect, the connection that has waited longest for a
// request head (a new one that has not sent it whole, or an idle kept-alive one) is closed
// to admit it; when none is waiting, the new client stays in the listen backlog until a
// connection leaves or starts waiting. A failed accept (out of descriptors, say) is tried
// again after a pause, never in a tight loop.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/noncopyable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pion/logger.hpp"
#include "pion/scheduler.hpp"
#include "pion/tcp/connection.hpp"
#include "pion/tcp/connection_table.hpp"
#include "pion/tcp/timeouts.hpp"

namespace pion {
namespace tcp {

class server : private boost::noncopyable {
 public:
  virtual ~server();

  // Binds and listens (port 0: the system picks one, get_port() then tells which).
  // Does nothing when already listening; raises when the endpoint cannot be bound.
  void start();
  // Stops listening. With wait_until_finished false the pooled connections are closed at
  // once. Then it waits, in rounds of up to 250 ms, for the pool to empty; a bound of 0
  // waits without limit, otherwise it gives up after 4 x bound rounds (plus the last).
  void stop(bool wait_until_finished = false, int bound = 0);

  unsigned short get_port() const;
  void set_port(unsigned short p);
  boost::asio::ip::address get_address() const;
  const boost::asio::ip::tcp::endpoint& get_endpoint() const { return m_endpoint; }
  bool is_listening() const;

  std::size_t get_connections() const;
  // How many connections the pool holds. A connection that nothing holds any more leaves
  // the pool (and closes) at once, so nothing is left here to prune.
  std::size_t prune_connections();

  // The most connections held at once; 0 (the default) takes it from the process's
  // descriptor limit (default_max_connections()). Takes effect at the next accept.
  void set_max_connections(std::size_t n);
  // The bound in force (0 resolved).
  std::size_t get_max_connections() const;
  // The soft RLIMIT_NOFILE less a reserve for the host's own files and sockets: a quarter
  // of the limit, at least 64 descriptors (half the limit when it is under 128). With no
  // limit, as if it were 1048576.
  static std::size_t default_max_connections();

  scheduler& get_active_scheduler() { return m_scheduler; }
  // Takes effect for connections accepted afterwards.
  void set_timeouts(const timeouts& limits);
  timeouts get_timeouts() const;

 protected:
  explicit server(const boost::asio::ip::tcp::endpoint& endpoint);
  explicit server(unsigned int port);

  // A new connection, or a kept-alive one whose previous request is done; runs on the
  // connection's strand. The default closes it.
  virtual void handle_connection(const connection_ptr& tcp_conn);
  virtual void before_starting() {}
  virtual void after_stopping() {}

  // Closes every connection and joins the I/O threads. A derived server calls it from its
  // own destructor, so that no handler runs while its members are being destroyed.
  void shutdown_engine();

  logger m_logger{0};

 private:
  // What the acceptor is doing; changed under the core's mutex.
  enum class accept_state { idle, accepting, waiting_for_peer, waiting_for_room, retrying };

  // Accepts the next connection when the pool has room, or waits for what makes room.
  // `peer_pending`: a client is known to wait in the backlog.
  void continue_accepting_locked(bool peer_pending);
  void accept_next();
  void handle_accept(const connection_ptr& conn, const boost::system::error_code& ec,
                     std::uint64_t generation);
  void wait_for_peer();
  void retry_later(std::uint64_t generation);
  void on_room_locked();
  void finish_connection(const connection_ptr& conn);

  // Connections hold this too, so a finish() after the server is gone is harmless.
  struct core {
    std::mutex mutex;
    std::atomic<server*> owner{nullptr};
    std::shared_ptr<connection_table> table;
  };

  scheduler m_scheduler;
  std::shared_ptr<core> m_core;
  boost::asio::ip::tcp::endpoint m_endpoint;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  // After an accept error (out of descriptors, say) the next accept waits a moment
  // instead of failing again at once in a tight loop.
  std::unique_ptr<boost::asio::steady_timer> m_accept_retry;
  std::condition_variable m_server_has_stopped;
  // Written under the mutex; read without it on the keep-alive path.
  std::atomic<bool> m_listening{false};
  bool m_engine_down = false;
  timeouts m_timeouts;
  accept_state m_accept_state = accept_state::idle;
  // Retires the handlers of an earlier listening period.
  std::uint64_t m_generation = 0;
  std::size_t m_max_connections_setting = 0;
  std::size_t m_max_connections = 0;
  std::size_t m_next_shard = 0;
};

using server_ptr = boost::shared_ptr<server>;

}  // namespace tcp
}  // namespace pion
