// The connections a server holds, and which of them wait for a request head. Spread over
// a few shards, each with its own lock, so that the per-request bookkeeping of one I/O
// thread seldom meets another's; every change is O(1), and only the choice of the longest
// waiter looks at one entry per shard.
#pragma once

#include <array>
#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "pion/logger.hpp"
#include "pion/tcp/connection.hpp"

namespace pion {
namespace tcp {

class connection_table {
 public:
  static constexpr std::size_t SHARDS = 16;

  // Runs (once per want_room()) when a slot frees or a connection starts waiting for a
  // head, on whatever thread did that; it must only post work elsewhere.
  explicit connection_table(std::function<void()> on_room);
  ~connection_table();
  connection_table(const connection_table&) = delete;
  connection_table& operator=(const connection_table&) = delete;

  // The connection joins the table; `self` is the table's owner, which the connection holds.
  void add(const std::shared_ptr<connection_table>& self, connection& conn, std::size_t index);
  // The connection leaves the table (handed back). Does nothing when it already left.
  void remove(connection& conn);
  // The connection goes away while still in the table: nothing handed it back.
  void remove_orphan(connection& conn);

  void await_head(connection& conn);
  void stop_waiting(connection& conn);

  // Takes the connection that has waited longest for a request head off the waiting list,
  // or nothing when none waits (or the one found is already going away).
  connection_ptr take_longest_waiting();
  bool any_waiting();

  std::size_t size() const { return m_size.load(); }
  // Every connection still alive in the table.
  std::vector<connection_ptr> snapshot();
  // Drops every entry; the connections no longer count.
  void clear();

  // Asks for one on_room call; cancel_room() takes the request back and tells whether it
  // was still pending (false: the call has been made or is being made).
  void want_room() { m_wants_room.store(true); }
  bool cancel_room() { return m_wants_room.exchange(false); }

  void set_port(unsigned short port) { m_port.store(port); }
  // Waits up to the limit for the table to empty, with the caller's lock released.
  void wait_for_empty(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds limit);

 private:
  using member_list =
      boost::intrusive::list<connection,
                             boost::intrusive::member_hook<connection, boost::intrusive::list_member_hook<>,
                                                           &connection::m_table_hook>,
                             boost::intrusive::constant_time_size<false>>;
  using waiting_list =
      boost::intrusive::list<connection,
                             boost::intrusive::member_hook<connection, boost::intrusive::list_member_hook<>,
                                                           &connection::m_waiting_hook>,
                             boost::intrusive::constant_time_size<false>>;

  struct alignas(64) shard {
    std::mutex mutex;
    member_list members;
    waiting_list waiting;
  };

  bool unlink(connection& conn);
  void room();
  // Wakes the waiters for an empty table; taking their lock first means none of them is
  // between its look at the size and its wait.
  void announce_empty();

  std::array<shard, SHARDS> m_shards;
  std::atomic<std::size_t> m_size{0};
  std::atomic<bool> m_wants_room{false};
  std::function<void()> m_on_room;
  std::mutex m_empty_mutex;  // only for waiting on m_emptied
  std::condition_variable m_emptied;
  std::atomic<unsigned short> m_port{0};
  logger m_logger{0};
};

}  // namespace tcp
}  // namespace pion
