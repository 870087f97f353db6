#include "pion/tcp/connection_table.hpp"

namespace pion {
namespace tcp {

connection_table::connection_table(std::function<void()> on_room) : m_on_room(std::move(on_room)) {}

connection_table::~connection_table() { clear(); }

void connection_table::add(const std::shared_ptr<connection_table>& self, connection& conn,
                           std::size_t index) {
  conn.m_table = self;
  conn.m_shard = index % SHARDS;
  shard& s = m_shards[conn.m_shard];
  std::lock_guard<std::mutex> hold(s.mutex);
  s.members.push_back(conn);
  m_size.fetch_add(1);
}

bool connection_table::unlink(connection& conn) {
  shard& s = m_shards[conn.m_shard];
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (conn.m_waiting_hook.is_linked()) s.waiting.erase(s.waiting.iterator_to(conn));
    if (!conn.m_table_hook.is_linked()) return false;
    s.members.erase(s.members.iterator_to(conn));
  }
  if (m_size.fetch_sub(1) == 1) announce_empty();
  room();
  return true;
}

void connection_table::remove(connection& conn) { unlink(conn); }

void connection_table::remove_orphan(connection& conn) {
  if (unlink(conn)) {
    PION_LOG_WARN(m_logger, "Closing orphaned connection on port " << m_port.load());
  }
}

void connection_table::await_head(connection& conn) {
  shard& s = m_shards[conn.m_shard];
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    // Only a connection in the table counts; one that left (or never came) is not evictable.
    if (!conn.m_table_hook.is_linked() || conn.m_waiting_hook.is_linked()) return;
    conn.m_waiting_since = std::chrono::steady_clock::now();
    s.waiting.push_back(conn);
  }
  room();
}

void connection_table::stop_waiting(connection& conn) {
  shard& s = m_shards[conn.m_shard];
  std::lock_guard<std::mutex> hold(s.mutex);
  if (conn.m_waiting_hook.is_linked()) s.waiting.erase(s.waiting.iterator_to(conn));
}

connection_ptr connection_table::take_longest_waiting() {
  // Each shard's waiting list is in the order the waits began, so its front is its oldest.
  for (std::size_t attempt = 0; attempt < SHARDS; ++attempt) {
    std::size_t best = SHARDS;
    std::chrono::steady_clock::time_point best_since;
    for (std::size_t i = 0; i < SHARDS; ++i) {
      shard& s = m_shards[i];
      std::lock_guard<std::mutex> hold(s.mutex);
      if (s.waiting.empty()) continue;
      const auto since = s.waiting.front().m_waiting_since;
      if (best == SHARDS || since < best_since) {
        best = i;
        best_since = since;
      }
    }
    if (best == SHARDS) return connection_ptr();
    shard& s = m_shards[best];
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.waiting.empty()) continue;  // its waiter moved on meanwhile: look again
    connection& oldest = s.waiting.front();
    s.waiting.pop_front();
    // Null when the connection is being destroyed; its leaving then makes the room.
    if (connection_ptr strong = oldest.weak_from_this().lock()) return strong;
  }
  return connection_ptr();
}

bool connection_table::any_waiting() {
  for (shard& s : m_shards) {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (!s.waiting.empty()) return true;
  }
  return false;
}

std::vector<connection_ptr> connection_table::snapshot() {
  std::vector<connection_ptr> out;
  out.reserve(size());
  for (shard& s : m_shards) {
    std::lock_guard<std::mutex> hold(s.mutex);
    for (connection& conn : s.members) {
      if (connection_ptr strong = conn.weak_from_this().lock()) out.push_back(std::move(strong));
    }
  }
  // Released by the caller, outside every shard lock: a last reference may destroy one.
  return out;
}

void connection_table::clear() {
  for (shard& s : m_shards) {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.waiting.clear();
    const std::size_t count = static_cast<std::size_t>(std::distance(s.members.begin(), s.members.end()));
    s.members.clear();
    m_size.fetch_sub(count);
  }
  announce_empty();
}

void connection_table::announce_empty() {
  { std::lock_guard<std::mutex> waiters(m_empty_mutex); }
  m_emptied.notify_all();
}

void connection_table::wait_for_empty(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds limit) {
  // The caller's lock is not the one the emptying threads take: it is let go while this
  // waits, as a wait on it would.
  hold.unlock();
  {
    std::unique_lock<std::mutex> waiting(m_empty_mutex);
    m_emptied.wait_for(waiting, limit, [this] { return size() == 0; });
  }
  hold.lock();
}

void connection_table::room() {
  if (m_wants_room.load() && m_wants_room.exchange(false) && m_on_room) m_on_room();
}

}  // namespace tcp
}  // namespace pion
