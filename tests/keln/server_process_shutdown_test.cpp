// pion's process-wide shutdown is signalled once, by the last server to go. The signal
// is one-way, so this suite keeps a process of its own.
#include <gtest/gtest.h>

#include <memory>
#include <pion/process.hpp>
#include <thread>

#include "keln/server/Server.h"

namespace keln {
namespace {

TEST(ServerLifetime, OnlyTheLastServerDestroyedSignalsPionsShutdown) {
  ASSERT_FALSE(pion::process::is_shutting_down());
  auto first = std::make_unique<http::server::Server>(0, true, -1);
  auto second = std::make_unique<http::server::Server>(0, true, 1);
  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(second->Start());
  // Destroyed without Stop, and on another thread than the one that made it.
  std::thread([&] { first.reset(); }).join();
  EXPECT_FALSE(pion::process::is_shutting_down());
  {
    http::server::Server third(0, true, -1);
    EXPECT_FALSE(pion::process::is_shutting_down());
  }
  EXPECT_FALSE(pion::process::is_shutting_down());
  second->Stop();
  second.reset();
  EXPECT_TRUE(pion::process::is_shutting_down());
  pion::process::wait_for_shutdown();  // returns at once once signalled
}

}  // namespace
}  // namespace keln
