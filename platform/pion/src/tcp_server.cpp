#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "pion/tcp/server.hpp"

namespace pion {
namespace tcp {

server::server(const boost::asio::ip::tcp::endpoint& endpoint)
    : m_core(std::make_shared<core>()), m_endpoint(endpoint) {
  m_core->owner = this;
  // A slot freed, or a connection began waiting for a head: look again, on an I/O thread,
  // since whatever made the room may hold locks of its own.
  m_core->table = std::make_shared<connection_table>(
      [weak = std::weak_ptr<core>(m_core), context = m_scheduler.get_io_context_ptr()] {
        boost::asio::post(*context, [weak] {
          const std::shared_ptr<core> shared = weak.lock();
          if (!shared) return;
          std::lock_guard<std::mutex> hold(shared->mutex);
          if (server* owner = shared->owner.load()) owner->on_room_locked();
        });
      });
  m_max_connections = default_max_connections();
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

std::size_t server::get_connections() const { return m_core->table->size(); }

std::size_t server::prune_connections() { return m_core->table->size(); }

void server::set_max_connections(std::size_t n) {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  m_max_connections_setting = n;
  m_max_connections = n == 0 ? default_max_connections() : n;
  // A larger bound may admit the client waiting for room at once.
  if (m_listening && m_accept_state == accept_state::waiting_for_room && m_core->table->cancel_room()) {
    m_accept_state = accept_state::idle;
    continue_accepting_locked(true);
  }
}

std::size_t server::get_max_connections() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_max_connections;
}

void server::set_timeouts(const timeouts& limits) {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  m_timeouts = limits;
}

timeouts server::get_timeouts() const {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  return m_timeouts;
}

void server::start() {
  std::unique_lock<std::mutex> hold(m_core->mutex);
  if (m_listening || m_engine_down) return;
  PION_LOG_INFO(m_logger, "Starting server on port " << m_endpoint.port());
  before_starting();
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(m_scheduler.get_io_service());
  try {
    acceptor->open(m_endpoint.protocol());
    acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor->bind(m_endpoint);
    if (m_endpoint.port() == 0) m_endpoint = acceptor->local_endpoint();
    acceptor->listen(boost::asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    PION_LOG_ERROR(m_logger, "Unable to bind to port " << m_endpoint.port() << ": " << e.what());
    throw;
  }
  m_acceptor = std::move(acceptor);
  m_listening = true;
  ++m_generation;
  m_accept_state = accept_state::idle;
  // The descriptor limit is read again: the process may have changed it since.
  if (m_max_connections_setting == 0) m_max_connections = default_max_connections();
  m_core->table->set_port(m_endpoint.port());
  m_scheduler.add_active_user();
  continue_accepting_locked(false);
}

void server::continue_accepting_locked(bool peer_pending) {
  connection_table& table = *m_core->table;
  while (m_listening && m_accept_state == accept_state::idle) {
    if (table.size() < m_max_connections) return accept_next();
    if (!peer_pending) return wait_for_peer();
    // Full, and a client waits to connect: close the connection that has waited longest
    // for a request head. Its hand-back frees the slot and calls on_room_locked().
    m_accept_state = accept_state::waiting_for_room;
    table.want_room();
    if (const connection_ptr oldest = table.take_longest_waiting()) {
      oldest->close();
      return;
    }
    // Every connection is busy with a request: the client stays in the backlog until one
    // leaves or starts waiting for its next request.
    if (table.size() >= m_max_connections && !table.any_waiting()) return;
    if (!table.cancel_room()) return;  // the call is on its way
    m_accept_state = accept_state::idle;
  }
}

void server::on_room_locked() {
  if (!m_listening || m_accept_state != accept_state::waiting_for_room) return;
  m_accept_state = accept_state::idle;
  continue_accepting_locked(true);
}

void server::accept_next() {
  m_accept_state = accept_state::accepting;
  const connection_ptr conn = connection::create(
      m_scheduler.next_io_context(),
      [shared = m_core](const connection_ptr& c) {
        // The owner is cleared before the server closes its connections and joins its
        // threads, so one read here stays valid for this call. Holding the small core
        // strongly spares every hand-back a reference count shared by all threads.
        if (server* owner = shared->owner.load()) return owner->finish_connection(c);
        c->close();  // also stops its watchdog, which would otherwise hold the threads
      },
      m_timeouts);
  m_acceptor->async_accept(conn->get_socket(),
                           [this, conn, generation = m_generation](const boost::system::error_code& ec) {
                             handle_accept(conn, ec, generation);
                           });
}

void server::wait_for_peer() {
  m_accept_state = accept_state::waiting_for_peer;
  m_acceptor->async_wait(boost::asio::socket_base::wait_read,
                         [this, generation = m_generation](const boost::system::error_code& ec) {
                           std::lock_guard<std::mutex> hold(m_core->mutex);
                           if (generation != m_generation || !m_listening) return;
                           if (ec) return retry_later(generation);
                           m_accept_state = accept_state::idle;
                           continue_accepting_locked(true);
                         });
}

// After a failed accept (out of descriptors, say) the next one waits a moment instead of
// failing again at once in a tight loop.
void server::retry_later(std::uint64_t generation) {
  m_accept_state = accept_state::retrying;
  if (!m_accept_retry)
    m_accept_retry = std::make_unique<boost::asio::steady_timer>(m_scheduler.get_io_service());
  m_accept_retry->expires_after(std::chrono::milliseconds(100));
  m_accept_retry->async_wait([this, generation](const boost::system::error_code& wait_ec) {
    std::lock_guard<std::mutex> again(m_core->mutex);
    if (wait_ec || generation != m_generation || !m_listening) return;
    m_accept_state = accept_state::idle;
    continue_accepting_locked(false);
  });
}

void server::handle_accept(const connection_ptr& conn, const boost::system::error_code& ec,
                           std::uint64_t generation) {
  std::lock_guard<std::mutex> hold(m_core->mutex);
  if (generation != m_generation || !m_listening || ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    PION_LOG_WARN(m_logger, "Accept error on port " << m_endpoint.port() << ": " << ec.message());
    return retry_later(generation);
  }
  // Each response is one gathered write: waiting to coalesce it only adds latency.
  boost::system::error_code ignored;
  conn->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  m_core->table->add(m_core->table, *conn, m_next_shard++);
  m_accept_state = accept_state::idle;
  continue_accepting_locked(false);
  boost::asio::post(conn->get_strand(), [this, conn] {
    // The server outlives every handler (shutdown_engine).
    handle_connection(conn);
  });
}

// On the connection's strand. The keep-alive path takes no lock: it only reads the flag.
void server::finish_connection(const connection_ptr& conn) {
  if (m_listening && conn->get_keep_alive() && conn->is_open()) {
    handle_connection(conn);
    return;
  }
  // Out of the table before the socket closes: a client that sees the close finds its slot free.
  m_core->table->remove(*conn);
  conn->close();
}

void server::handle_connection(const connection_ptr& tcp_conn) {
  tcp_conn->set_lifecycle(connection::LIFECYCLE_CLOSE);
  tcp_conn->abandon();
}

void server::stop(bool wait_until_finished, int bound) {
  std::unique_lock<std::mutex> hold(m_core->mutex);
  if (!m_listening) return;
  PION_LOG_INFO(m_logger, "Shutting down server on port " << m_endpoint.port());
  m_listening = false;
  m_accept_state = accept_state::idle;
  boost::system::error_code ec;
  m_acceptor->close(ec);
  if (m_accept_retry) m_accept_retry->cancel();
  if (ec) throw boost::system::system_error(ec, "close");
  connection_table& table = *m_core->table;
  if (!wait_until_finished) {
    for (const connection_ptr& conn : table.snapshot()) conn->close();
  }
  // A negative bound counts as none; a large one saturates instead of wrapping.
  const long long limit = bound > 0 ? 4LL * bound : 0;
  long long rounds = 0;
  while (table.size() != 0) {
    if (bound > 0 && rounds > limit) {
      PION_LOG_WARN(m_logger, "Stopping, but the connection pool still has " << table.size() << " entries!");
      break;
    }
    if (bound > 0) ++rounds;
    PION_LOG_INFO(m_logger, "Waiting for open connections to finish");
    table.wait_for_empty(hold, std::chrono::milliseconds(250));
  }
  m_scheduler.remove_active_user();
  after_stopping();
  m_server_has_stopped.notify_all();
}

void server::shutdown_engine() {
  if (is_listening()) stop(false, 0);
  std::vector<connection_ptr> open;
  {
    std::lock_guard<std::mutex> hold(m_core->mutex);
    if (m_engine_down) return;
    m_engine_down = true;
    m_core->owner = nullptr;
    open = m_core->table->snapshot();
    m_core->table->clear();
  }
  for (const connection_ptr& conn : open) {
    conn->close();
    conn->detach();
  }
  open.clear();
  // Every socket is closed, so the context runs out of work and the threads end.
  m_scheduler.shutdown();
}

}  // namespace tcp
}  // namespace pion
