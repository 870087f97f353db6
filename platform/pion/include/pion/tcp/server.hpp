// A TCP server: it accepts connections on one endpoint, keeps them in a pool and hands
// each to handle_connection(). Its scheduler runs DEFAULT_NUM_THREADS I/O threads.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "pion/logger.hpp"
#include "pion/scheduler.hpp"
#include "pion/tcp/connection.hpp"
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
  // Closes and drops the connections that only the pool still holds; returns how many remain.
  std::size_t prune_connections();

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
  void accept_next();
  void handle_accept(const connection_ptr& conn, const boost::system::error_code& ec);
  void finish_connection(const connection_ptr& conn);
  std::size_t prune_locked();

  // Connections hold this weakly, so a finish() after the server is gone is harmless.
  struct core {
    std::mutex mutex;
    std::atomic<server*> owner{nullptr};
  };

  scheduler m_scheduler;
  std::shared_ptr<core> m_core;
  boost::asio::ip::tcp::endpoint m_endpoint;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  std::set<connection_ptr> m_pool;
  std::condition_variable m_no_more_connections;
  std::condition_variable m_server_has_stopped;
  // Written under the mutex; read without it on the keep-alive path.
  std::atomic<bool> m_listening{false};
  bool m_engine_down = false;
  timeouts m_timeouts;
};

using server_ptr = boost::shared_ptr<server>;

}  // namespace tcp
}  // namespace pion
