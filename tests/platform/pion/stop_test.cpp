// keln-test-label: thread
// Stopping with connections that never finish, with and without a bound.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

// Logged once per round of waiting, so its count tells the tests how far a stop has got.
const std::string kWaiting = "Waiting for open connections to finish";

// Keeps every request it gets without answering.
class Holder {
 public:
  pion::http::server::request_handler_t Handler() {
    return [this](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
      {
        std::lock_guard<std::mutex> hold(mMutex);
        // Storing both pointers keeps the request and its connection alive after the handler
        // returns, so the server still counts the connection as open.
        mHeld.emplace_back(request, conn);
      }
      mChanged.notify_all();
    };
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, std::chrono::seconds(10), [&] { return mHeld.size() >= count; });
  }
  // Moving the list out leaves the holder empty and passes the last say over the connections to
  // the caller: they live as long as the returned list does.
  std::vector<std::pair<pion::http::request_ptr, pion::tcp::connection_ptr>> Take() {
    std::lock_guard<std::mutex> hold(mMutex);
    return std::move(mHeld);
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::pair<pion::http::request_ptr, pion::tcp::connection_ptr>> mHeld;
};

class PionStop : public ::testing::Test {
 protected:
  // The log book is shared by all tests in the process, and the exact counts below hold just when
  // it starts empty.
  void SetUp() override { LogBook::Instance().Clear(); }
};

// Once constructed, the server has exactly one request in a handler and unanswered. The checks are
// EXPECT because gtest's ASSERT macros return and cannot be used in a constructor.
struct HeldServer {
  HeldServer() {
    t.server.add_resource("/hold", holder.Handler());
    t.Start();
    client = std::make_unique<RawClient>(t.Port());
    EXPECT_TRUE(client->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(holder.WaitFor(1));
  }
  TestServer t;
  Holder holder;
  std::unique_ptr<RawClient> client;
};

TEST_F(PionStop, BoundedStopGivesUpAfterNineWaits) {
  HeldServer s;
  s.t.server.stop(false, 2);
  EXPECT_FALSE(s.t.server.is_listening());
  EXPECT_EQ(LogBook::Instance().Count(kWaiting), 9u);
  EXPECT_EQ(LogBook::Instance().Count("Stopping, but the connection pool still has 1 entries!"), 1u);
  EXPECT_EQ(LogBook::Instance().Count("Shutting down server on port " + std::to_string(s.t.Port())), 1u);
  // The holder still has its pointer, so the pool entry outlasts the stop that gave up on it.
  EXPECT_EQ(s.t.server.get_connections(), 1u);
  // Without waiting, the open connection was closed under the client.
  std::string all;
  EXPECT_TRUE(s.client->ReadUntilClosed(all));
  EXPECT_EQ(all, "");
}

TEST_F(PionStop, UnboundedStopWaitsUntilTheConnectionIsHandedBack) {
  HeldServer s;
  // stop() blocks the calling thread, so the release has to come from another one, started
  // beforehand. It acts on log entries and not on a fixed delay.
  std::thread releaser([&s] {
    // Once the stop has waited a few rounds, hand the connection back unanswered.
    ASSERT_TRUE(LogBook::Instance().WaitFor(kWaiting, 3, std::chrono::seconds(20)));
    for (auto& held : s.holder.Take()) held.second->finish();
  });
  // A second argument of 0 sets no bound: this returns once the pool is empty, however many rounds
  // that takes.
  s.t.server.stop(false, 0);
  releaser.join();
  EXPECT_GE(LogBook::Instance().Count(kWaiting), 3u);
  EXPECT_EQ(LogBook::Instance().Count("Stopping, but"), 0u);
  EXPECT_EQ(s.t.server.get_connections(), 0u);
}

TEST_F(PionStop, DroppedConnectionsArePrunedAsOrphans) {
  HeldServer s;
  std::thread releaser([&s] {
    ASSERT_TRUE(LogBook::Instance().WaitFor(kWaiting, 2, std::chrono::seconds(20)));
    // The returned list is a temporary and dies at the end of this statement, and the handler's
    // pointers with it. The stop then has to notice that no one else holds the connection.
    s.holder.Take();  // the handler's holds go away without a finish()
  });
  s.t.server.stop(false, 0);
  releaser.join();
  EXPECT_EQ(s.t.server.get_connections(), 0u);
  EXPECT_EQ(LogBook::Instance().Count("Closing orphaned connection on port " + std::to_string(s.t.Port())),
            1u);
  EXPECT_EQ(LogBook::Instance().Count("Stopping, but"), 0u);
}

TEST_F(PionStop, GracefulStopLetsTheHeldRequestBeAnswered) {
  HeldServer s;
  std::thread answerer([&s] {
    ASSERT_TRUE(LogBook::Instance().WaitFor(kWaiting, 2, std::chrono::seconds(20)));
    for (auto& held : s.holder.Take()) WriteText(held.first, held.second, "late");
  });
  // Unlike stop(false, ...), this leaves the open connection usable, so the answer written during
  // the wait still reaches the client. The bound has to leave room for the two rounds the answerer
  // waits for.
  s.t.server.stop(true, 2);
  answerer.join();
  std::string all;
  EXPECT_TRUE(s.client->ReadUntilClosed(all));
  EXPECT_EQ(all.substr(all.size() - 4), "late");
  EXPECT_EQ(LogBook::Instance().Count("Stopping, but"), 0u);
}

TEST_F(PionStop, StopWithoutListeningDoesNothingAndStartAgainServes) {
  TestServer t;
  t.server.add_resource("/", Reply("again"));
  t.server.stop(false, 2);
  EXPECT_EQ(LogBook::Instance().Count("Shutting down"), 0u);
  t.Start();
  t.server.stop();
  // The first start replaced port 0 by the chosen number; setting it back asks for a free port
  // again.
  t.server.set_port(0);
  t.Start();
  CurlClient client;
  EXPECT_EQ(client.Fetch(t.Url("/")).body, "again");
  t.server.clear();
  EXPECT_FALSE(t.server.is_listening());
}

TEST_F(PionStop, DestroyingAServerWithHeldConnectionsCompletes) {
  std::vector<std::pair<pion::http::request_ptr, pion::tcp::connection_ptr>> kept;
  {
    HeldServer s;
    s.t.server.stop(false, 1);
    // The list moves to the outer scope, so the request and connection survive the server's
    // destruction at the closing brace.
    kept = s.holder.Take();
  }
  // The connection outlives its server; handing it back now is harmless.
  ASSERT_EQ(kept.size(), 1u);
  kept[0].second->finish();
  // No check follows: the test passes if both calls return with the server already gone.
  WriteText(kept[0].first, kept[0].second, "too late");
}

}  // namespace
}  // namespace pion_test
