#include "pion/scheduler.hpp"

#include <exception>

namespace pion {
namespace {

// Each context is run by one thread; handlers may still be posted from any thread.
std::shared_ptr<boost::asio::io_context> make_context() {
  return std::make_shared<boost::asio::io_context>(1);
}

}  // namespace

scheduler::scheduler() { m_contexts.push_back(make_context()); }

scheduler::~scheduler() { shutdown(); }

void scheduler::add_active_user() {
  std::lock_guard<std::mutex> hold(m_mutex);
  ++m_active_users;
  if (!m_threads.empty()) return;
  while (m_contexts.size() < m_num_threads) m_contexts.push_back(make_context());
  for (std::uint32_t i = 0; i < m_num_threads; ++i) {
    const std::shared_ptr<boost::asio::io_context>& context = m_contexts[i];
    m_work.push_back(std::make_unique<work_guard>(context->get_executor()));
    context->restart();
    // The thread holds what it uses, so that it may outlive the scheduler when detached.
    m_threads.emplace_back([context, log = m_logger] {
      // A handler that raises is logged and the thread carries on.
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          PION_LOG_ERROR(log, "Caught exception in pool thread: " << e.what());
        } catch (...) {
          PION_LOG_ERROR(log, "Caught unrecognized exception in pool thread");
        }
      }
    });
  }
}

std::shared_ptr<boost::asio::io_context> scheduler::next_io_context() {
  std::lock_guard<std::mutex> hold(m_mutex);
  // Before the threads start, and after they end, every connection shares the first.
  if (m_threads.empty()) return m_contexts.front();
  m_next_context = (m_next_context + 1) % m_threads.size();
  return m_contexts[m_next_context];
}

void scheduler::remove_active_user() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_active_users > 0) --m_active_users;
}

std::uint32_t scheduler::get_active_users() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_active_users;
}

void scheduler::set_num_threads(std::uint32_t n) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_num_threads = n == 0 ? 1 : n;
}

std::uint32_t scheduler::get_num_threads() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_num_threads;
}

bool scheduler::is_running() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return !m_threads.empty();
}

void scheduler::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_work.clear();
    threads.swap(m_threads);
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last holder let go on an I/O thread; it ends when run() returns
    } else {
      t.join();
    }
  }
}

}  // namespace pion
