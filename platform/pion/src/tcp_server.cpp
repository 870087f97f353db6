/*
 * Accepts TCP connections and keeps them in a pool until they finish. start() binds and queues an
 * accept; handle_accept() pools the connection, queues the next accept and posts
 * handle_connection() on the connection's strand; finish_connection() then serves it again or
 * drops it. Pool, endpoint and timeouts are guarded by the mutex in m_core, a shared block that
 * finish callbacks hold weakly and that points back to the server until shutdown_engine() clears
 * it.
 */
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "pion/tcp/server.hpp"

namespace pion {
namespace tcp {

server::server(const boost::asio::ip::tcp::endpoint& endpoint)
    : m_core(std::make_shared<core>()), m_endpoint(endpoint) {
  m_core->owner = this;
}

server::server(unsigned int port)
    : server(boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), static_cast<unsigned short>(port))) {}

server::~server() { shutdown_engine(); }

unsigned short server::get_port() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_endpoint.port();
}

void server::set_port(unsigned short p) {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  m_endpoint.port(p);
}

boost::asio::ip::address server::get_address() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_endpoint.address();
}

bool server::is_listening() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_listening;
}

std::size_t server::get_connections() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_pool.size();
}

void server::set_timeouts(const timeouts& limits) {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  m_timeouts = limits;
}

timeouts server::get_timeouts() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_timeouts;
}

// Holds the mutex throughout, before_starting() included, so that hook must not call a method that
// locks it, such as get_port(). Does nothing while listening or after shutdown_engine().
void server::start() {
  std::unique_lock<std::mutex> hold(m_core->mutex);
  if (m_listening || m_engine_down) return;
  PION_LOG_INFO(m_logger, "Starting server on port " << m_endpoint.port());
  before_starting();
  // Kept local until listen() succeeds: if a step throws, m_acceptor and m_listening keep their
  // old values and start() can be tried again.
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(m_scheduler.get_io_service());
  try {
    acceptor->open(m_endpoint.protocol());
    acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor->bind(m_endpoint);
    // Port 0 lets the system choose; storing the bound endpoint makes get_port() report the real
    // port.
    if (m_endpoint.port() == 0) m_endpoint = acceptor->local_endpoint();
    acceptor->listen(boost::asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    PION_LOG_ERROR(m_logger, "Unable to bind to port " << m_endpoint.port() << ": " << e.what());
    throw;
  }
  m_acceptor = std::move(acceptor);
  m_listening = true;
  m_scheduler.add_active_user();
  accept_next();
}

// The caller holds the mutex. The new connection stays out of the pool until it is accepted; the
// pending handler's copy keeps it alive.
void server::accept_next() {
  const connection_ptr conn = connection::create(
      m_scheduler.get_io_context_ptr(),
      [weak = std::weak_ptr<core>(m_core)](const connection_ptr& c) {
        const std::shared_ptr<core> alive = weak.lock();
        // The owner is cleared before the server closes its connections and joins its
        // threads, so one read here stays valid for this call.
        server* owner = alive ? alive->owner.load() : nullptr;
        if (owner) return owner->finish_connection(c);
        boost::system::error_code ignored;
        c->get_socket().close(ignored);
      },
      m_timeouts);
  m_acceptor->async_accept(conn->get_socket(),
                           [this, conn](const boost::system::error_code& ec) { handle_accept(conn, ec); });
}

void server::handle_accept(const connection_ptr& conn, const boost::system::error_code& ec) {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  // stop() may run after an accept succeeded but before this handler got the lock; the flag
  // catches that case, the error code a cancelled accept.
  if (!m_listening || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    PION_LOG_WARN(m_logger, "Accept error on port " << m_endpoint.port() << ": " << ec.message());
    accept_next();
    return;
  }
  // Each response is one gathered write: waiting to coalesce it only adds latency.
  boost::system::error_code ignored;
  conn->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  prune_locked();
  m_pool.insert(conn);
  accept_next();
  // post() does not run the handler inside this call, so handle_connection() is not entered by a
  // thread that holds the mutex, and may lead on to finish_connection(), which locks it.
  boost::asio::post(conn->get_strand(), [this, conn] {
    // The pool holds the connection; the server outlives every handler (shutdown_engine).
    handle_connection(conn);
  });
}

// On the connection's strand. The keep-alive path takes no lock: it only reads the flag.
void server::finish_connection(const connection_ptr& conn) {
  if (m_listening && conn->get_keep_alive() && conn->is_open()) {
    handle_connection(conn);
    return;
  }
  conn->close();
  std::lock_guard<std::mutex> hold(m_core->mutex);
  m_pool.erase(conn);
  if (m_pool.empty()) m_no_more_connections.notify_all();
}

void server::handle_connection(const connection_ptr& tcp_conn) {
  tcp_conn->set_lifecycle(connection::LIFECYCLE_CLOSE);
  tcp_conn->abandon();
}

std::size_t server::prune_connections() {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return prune_locked();
}

std::size_t server::prune_locked() {
  for (auto it = m_pool.begin(); it != m_pool.end();) {
    // A count of 1 means the pool's own pointer is the last one: no pending handler is left to
    // finish this connection.
    if (it->use_count() == 1) {
      PION_LOG_WARN(m_logger, "Closing orphaned connection on port " << m_endpoint.port());
      (*it)->close();
      it = m_pool.erase(it);
    } else {
      ++it;
    }
  }
  return m_pool.size();
}

void server::stop(bool wait_until_finished, int bound) {
  std::unique_lock<std::mutex> hold(m_core->mutex);
  if (!m_listening) return;
  PION_LOG_INFO(m_logger, "Shutting down server on port " << m_endpoint.port());
  m_listening = false;
  boost::system::error_code ec;
  m_acceptor->close(ec);
  if (ec) throw boost::system::system_error(ec, "close");
  if (!wait_until_finished) {
    for (const connection_ptr& conn : m_pool) conn->close();
  }
  // A negative bound counts as none; a large one saturates instead of wrapping.
  const long long limit = bound > 0 ? 4LL * bound : 0;
  // With bound 2 the limit is 8: rounds 0 to 8 pass the test, so up to nine waits of 250 ms, about
  // 2.25 s, precede the warning. With bound 0 or less the loop runs until the pool is empty.
  long long rounds = 0;
  while (!m_pool.empty()) {
    if (bound > 0 && rounds > limit) {
      PION_LOG_WARN(m_logger, "Stopping, but the connection pool still has " << m_pool.size() << " entries!");
      break;
    }
    if (bound > 0) ++rounds;
    if (prune_locked() == 0) break;
    PION_LOG_INFO(m_logger, "Waiting for open connections to finish");
    // Waiting releases the mutex, without which finish_connection() could not remove its entry.
    m_no_more_connections.wait_for(hold, std::chrono::milliseconds(250));
  }
  m_scheduler.remove_active_user();
  after_stopping();
  m_server_has_stopped.notify_all();
}

void server::shutdown_engine() {
  if (is_listening()) stop(false, 0);
  {
    // The lock is dropped before the scheduler joins its threads, since a handler waiting for this
    // mutex could otherwise never return. Clearing owner turns later finish callbacks into a plain
    // socket close.
    std::lock_guard<std::mutex> hold(m_core->mutex);
    if (m_engine_down) return;
    m_engine_down = true;
    m_core->owner = nullptr;
    for (const connection_ptr& conn : m_pool) {
      conn->close();
      conn->detach();
    }
    m_pool.clear();
  }
  // Every socket is closed, so the context runs out of work and the threads end.
  m_scheduler.shutdown();
}

}  // namespace tcp
}  // namespace pion
