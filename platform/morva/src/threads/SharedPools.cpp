#include <algorithm>
#include <boost/make_shared.hpp>
#include <thread>

#include "morva/threads/AsyncExecutor.h"
#include "threads/ThreadPoolExecutor.h"

namespace morva::threads {
namespace {

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// The shared pools are made on first use and never destroyed, so that tasks still
// running at exit and the destructors of static objects never meet a destroyed pool.
boost::shared_ptr<AsyncExecutor>& MakeImmortalPool(unsigned threads, const char* name) {
  return *new boost::shared_ptr<AsyncExecutor>(boost::make_shared<detail::ThreadPoolExecutor>(threads, name));
}

}  // namespace

boost::shared_ptr<AsyncExecutor> CreateCPUBoundExecutor() {
  static boost::shared_ptr<AsyncExecutor>& pool = MakeImmortalPool(CoreCount(), "morva-cpu");
  return pool;
}

boost::shared_ptr<AsyncExecutor> CreateIOBoundExecutor() {
  // Threads that wait on I/O leave their cores idle: twice the cores, and never few.
  static boost::shared_ptr<AsyncExecutor>& pool = MakeImmortalPool(std::max(8u, 2 * CoreCount()), "morva-io");
  return pool;
}

}  // namespace morva::threads
