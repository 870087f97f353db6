// keln-test-label: thread
// The pool's bound: silent connections give way to clients that ask something, and a
// connection that is done leaves the pool at once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kGetAndClose = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

bool Answered(const std::string& response) {
  return response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && response.size() >= 6 &&
         response.substr(response.size() - 6) == "served";
}

// Sends a request on a new connection and reads its answer; the connection stays open.
std::unique_ptr<RawClient> AskAndKeep(unsigned short port) {
  auto client = std::make_unique<RawClient>(port);
  EXPECT_TRUE(client->Send(kGet));
  std::string pending, response;
  EXPECT_TRUE(client->ReadResponse(pending, response, std::chrono::seconds(20)));
  EXPECT_TRUE(Answered(response)) << response;
  return client;
}

TEST(PionConnectionLimit, TheLongestWaiterForARequestMakesRoom) {
  TestServer t;
  // One I/O thread: connections start waiting in the order they were accepted.
  t.server.get_active_scheduler().set_num_threads(1);
  t.server.set_max_connections(3);
  EXPECT_EQ(t.server.get_max_connections(), 3u);
  t.server.add_resource("/", Reply("served"));
  t.Start();
  RawClient silentA(t.Port());
  RawClient silentB(t.Port());
  ASSERT_TRUE(silentB.Send("GET / HTTP/1.1\r\n"));  // a head begun but never ended
  std::unique_ptr<RawClient> idleC = AskAndKeep(t.Port());
  // Full: each new client closes the oldest of those waiting for a request head, the
  // kept-alive connection idle since its answer included.
  std::vector<std::unique_ptr<RawClient>> later;
  RawClient* expectClosed[] = {&silentA, &silentB, idleC.get()};
  for (RawClient* closed : expectClosed) {
    later.push_back(AskAndKeep(t.Port()));
    std::string rest;
    EXPECT_TRUE(closed->ReadUntilClosed(rest, std::chrono::seconds(20)));
    EXPECT_EQ(rest, "");
  }
  EXPECT_LE(t.server.get_connections(), 3u);
  // The newest are still served on their kept-alive connections.
  ASSERT_TRUE(later.back()->Send(kGet));
  std::string pending, response;
  ASSERT_TRUE(later.back()->ReadResponse(pending, response, std::chrono::seconds(20)));
  EXPECT_TRUE(Answered(response)) << response;
}

TEST(PionConnectionLimit, AClientWaitsInTheBacklogWhileEveryConnectionIsBusy) {
  TestServer t;
  t.server.set_max_connections(1);
  std::mutex mutex;
  std::vector<std::pair<pion::http::request_ptr, pion::tcp::connection_ptr>> held;
  std::condition_variable changed;
  t.server.add_resource("/hold",
                        [&](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                          {
                            std::lock_guard<std::mutex> hold(mutex);
                            held.emplace_back(request, conn);
                          }
                          changed.notify_all();
                        });
  t.server.add_resource("/", Reply("served"));
  t.Start();
  RawClient busy(t.Port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return held.size() == 1; }));
  }
  // The one slot is busy with a request: the next client is not accepted, and the busy
  // one is not closed for it.
  RawClient next(t.Port());
  ASSERT_TRUE(next.Send(kGetAndClose));
  std::string early;
  EXPECT_FALSE(next.ReadAtLeast(early, 1, std::chrono::milliseconds(300)));
  EXPECT_EQ(t.server.get_connections(), 1u);
  // Once the busy request is answered, the waiting client is.
  {
    std::lock_guard<std::mutex> hold(mutex);
    WriteText(held[0].first, held[0].second, "late");
  }
  std::string pending, response;
  ASSERT_TRUE(busy.ReadResponse(pending, response, std::chrono::seconds(20)));
  EXPECT_EQ(response.substr(response.size() - 4), "late");
  std::string all = early;
  ASSERT_TRUE(next.ReadUntilClosed(all, std::chrono::seconds(20)));
  EXPECT_TRUE(Answered(all)) << all;
}

TEST(PionConnectionLimit, ConnectionsThatAreDoneLeaveThePoolAtOnce) {
  TestServer t;
  t.server.add_resource("/", Reply("served"));
  t.server.add_resource("/refuse", [](const pion::http::request_ptr&, const pion::tcp::connection_ptr& conn) {
    conn->finish();
  });
  // Lets go of the connection without handing it back.
  t.server.add_resource("/drop", [](const pion::http::request_ptr&, const pion::tcp::connection_ptr&) {});
  t.Start();
  struct Case {
    const char* name;
    std::string request;
    bool answered;
  } cases[] = {
      {"answered, then closed", kGetAndClose, true},
      {"handed back unanswered", "GET /refuse HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"dropped by its handler", "GET /drop HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"malformed", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      RawClient raw(t.Port());
      ASSERT_TRUE(raw.Send(c.request));
      std::string all;
      ASSERT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(5)));
      EXPECT_EQ(Answered(all), c.answered) << all;
      // The slot is free by the time the client sees the close.
      ASSERT_EQ(t.server.get_connections(), 0u);
    }
  }
}

// In a child process whose descriptor limit is 256, a server with the default bound and a
// long head deadline; it serves until the parent closes the pipe, and exits 0 when all
// went well.
[[noreturn]] void ServeWithFewDescriptors(int portPipe, int stopPipe) {
  rlimit limit{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  int status = 0;
  {
    TestServer t;
    pion::tcp::timeouts slow;
    slow.request_head = std::chrono::seconds(120);
    t.server.set_timeouts(slow);
    t.server.add_resource("/", Reply("served"));
    t.Start();
    if (t.server.get_max_connections() >= 256) status = 3;
    const unsigned short port = t.Port();
    if (::write(portPipe, &port, sizeof(port)) != sizeof(port)) status = 4;
    char ignored;
    while (::read(stopPipe, &ignored, 1) > 0) {
    }
    t.server.stop(false, 2);
  }
  ::_exit(status);
}

TEST(PionConnectionLimit, OrdinaryClientsAreAnsweredWhileSilentOnesHoldEveryDescriptor) {
  int portPipe[2], stopPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  ASSERT_EQ(::pipe(stopPipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(stopPipe[1]);
    ServeWithFewDescriptors(portPipe[1], stopPipe[0]);
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  unsigned short port = 0;
  pollfd ready{portPipe[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  ASSERT_EQ(::read(portPipe[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  {
    // More silent connections than the child has descriptors; they wait in the backlog
    // for the ones that do not fit.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 300; ++i) {
      silent.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(silent.back()->Connected()) << i;
    }
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      RawClient ordinary(port);
      ASSERT_TRUE(ordinary.Send(kGetAndClose));
      std::string all;
      ASSERT_TRUE(ordinary.ReadUntilClosed(all, std::chrono::seconds(20)));
      EXPECT_TRUE(Answered(all)) << all;
    }
  }
  ::close(stopPipe[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(portPipe[0]);
}

TEST(PionConnectionLimit, TheDefaultLeavesAReserveOfTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    std::size_t bound;
  } cases[] = {{1024, 768}, {256, 192}, {200, 136}, {100, 50}, {1, 1}};
  for (const Case& c : cases) {
    if (c.soft > saved.rlim_max) continue;
    SCOPED_TRACE(c.soft);
    rlimit lowered{c.soft, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t bound = pion::tcp::server::default_max_connections();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(bound, c.bound);
  }
}

}  // namespace
}  // namespace pion_test
