// One I/O context run by a fixed set of threads. The threads start with the first active
// user and outlive every stop; they are joined when the scheduler is destroyed.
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

  boost::asio::io_context& get_io_service() { return *m_context; }
  // Sockets and timers hold the context so that it outlives every one of them.
  const std::shared_ptr<boost::asio::io_context>& get_io_context_ptr() const { return m_context; }

  // Lets the context run out of work and joins the threads; handlers still queued run
  // (the servers close their sockets first, so those see operation_aborted).
  void shutdown();
  bool is_running() const;

 private:
  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::shared_ptr<boost::asio::io_context> m_context;
  mutable std::mutex m_mutex;
  std::unique_ptr<work_guard> m_work;
  std::vector<std::thread> m_threads;
  std::uint32_t m_num_threads = DEFAULT_NUM_THREADS;
  std::uint32_t m_active_users = 0;
  logger m_logger{0};
};

}  // namespace pion
