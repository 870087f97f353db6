// A fixed set of I/O threads, each running its own I/O context: a connection is given one
// context, so its handlers always run on one thread and the threads never contend for one
// queue. The threads start with the first active user and outlive every stop; they are
// joined when the scheduler is destroyed.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pion/logger.hpp"

namespace pion {

class scheduler : private boost::noncopyable {
 public:
  static constexpr std::uint32_t DEFAULT_NUM_THREADS = 8;

  scheduler();
  virtual ~scheduler();

  // A server that starts counts as a user; the threads start with the first one.
  void add_active_user();
  void remove_active_user();
  std::uint32_t get_active_users() const;

  void set_num_threads(std::uint32_t n);
  std::uint32_t get_num_threads() const;

  // The first thread's context: the acceptor's and the servers' own timers.
  boost::asio::io_context& get_io_service() { return *m_contexts.front(); }
  // Sockets and timers hold their context so that it outlives every one of them.
  const std::shared_ptr<boost::asio::io_context>& get_io_context_ptr() const { return m_contexts.front(); }
  // The context for the next connection, in turn among the threads that run.
  std::shared_ptr<boost::asio::io_context> next_io_context();

  // Lets the context run out of work and joins the threads; handlers still queued run
  // (the servers close their sockets first, so those see operation_aborted).
  void shutdown();
  bool is_running() const;

 private:
  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Only grows, under the mutex; the first is made with the scheduler and never changes.
  std::vector<std::shared_ptr<boost::asio::io_context>> m_contexts;
  mutable std::mutex m_mutex;
  std::vector<std::unique_ptr<work_guard>> m_work;
  std::size_t m_next_context = 0;
  std::vector<std::thread> m_threads;
  std::uint32_t m_num_threads = DEFAULT_NUM_THREADS;
  std::uint32_t m_active_users = 0;
  logger m_logger{0};
};

}  // namespace pion
