// A long run of the server under wrk while services come and go, then a stop with
// connections open. KELN_SOAK_SECONDS sets the load's duration (default 30, and 5 in
// the sanitizer builds).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "keln/server/Server.h"
#include "support/ServerTesting.h"
#include "support/Wrk.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (its header does not come with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define KELN_SANITIZED 1
#else
#define KELN_SANITIZED 0
#endif

namespace keln {
namespace {

using http::server::MutableResponse;
using http::server::Request;
using http::server::ServiceCompletion;
using test::MakeService;
using test::PayloadOf;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

std::size_t AllocatedBytes() {
#if KELN_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Counts what it serves and wakes a waiter once the count reaches its mark.
class Counter {
 public:
  void Add() {
    const std::uint64_t now = ++mCount;
    if (now == mMark.load()) {
      std::lock_guard<std::mutex> hold(mMutex);
      mReached.notify_all();
    }
  }
  bool WaitFor(std::uint64_t more, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(mMutex);
    const std::uint64_t mark = mCount.load() + more;
    mMark.store(mark);
    return mReached.wait_for(hold, timeout, [&] { return mCount.load() >= mark; });
  }
  std::uint64_t Count() const { return mCount.load(); }

 private:
  std::atomic<std::uint64_t> mCount{0};
  std::atomic<std::uint64_t> mMark{0};
  std::mutex mMutex;
  std::condition_variable mReached;
};

boost::shared_ptr<http::server::Service> Counting(Counter& counter, const std::string& body) {
  return MakeService([&counter, body](const boost::shared_ptr<Request>&,
                                      const boost::shared_ptr<MutableResponse>& response,
                                      const ServiceCompletion& done) {
    counter.Add();
    response->SetPayload(PayloadOf(body));
    done(response);
  });
}

// Half the requests go to the path service, half to the pattern service.
constexpr char kAlternatingScript[] = R"(
counter = 0
request = function()
  counter = counter + 1
  if counter % 2 == 0 then
    return wrk.format("GET", "/path/" .. counter)
  end
  return wrk.format("GET", "/pattern/" .. counter)
end
)";

TEST(ServerSoak, LoadWithServicesComingAndGoingThenStopWithConnectionsOpen) {
  const int seconds = test::SecondsFromEnvironment("KELN_SOAK_SECONDS", KELN_SANITIZED ? 5 : 30);
  peers::TempDir dir;
  const std::string script = dir.Write("alternate.lua", kAlternatingScript);

  // A first server warms the process's pools and caches, so that what the soak leaves
  // behind can be told from what a first use sets up.
  {
    test::StartedServer warm;
    warm->RegisterService(boost::regex("/w/.*"), test::Answering("w"));
    ASSERT_TRUE(warm.Start());
    test::WrkRun(warm.Url("/w/1"), 1, 64, 2).Finish();
  }
  const std::size_t before = AllocatedBytes();

  Counter served;
  auto server = std::make_unique<http::server::Server>(0, true, -1);
  ASSERT_TRUE(server->RegisterService(S("/path"), Counting(served, "path")));
  ASSERT_TRUE(server->RegisterService(boost::regex("/pattern/([0-9]+)"), Counting(served, "pattern")));
  ASSERT_TRUE(server->Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(server->GetPort());

  // Registrations on another thread while the load runs, none of them for what wrk asks.
  std::atomic<bool> churning{true};
  std::atomic<std::uint64_t> rounds{0};
  std::thread churn([&] {
    Counter unused;
    for (std::uint64_t i = 0; churning.load(); ++i) {
      const std::string n = std::to_string(i % 50);
      server->RegisterService(S("/churn/" + n), Counting(unused, "churn"));
      server->RegisterService(boost::regex("/churn-re/" + n), Counting(unused, "churn"));
      if (i % 10 == 0) server->RegisterNotFoundService(test::Answering("missing", 404));
      server->UnregisterService(S("/churn/" + n));
      server->UnregisterService(boost::regex("/churn-re/" + n));
      ++rounds;
    }
  });

  const test::WrkSummary load = test::WrkRun(url + "/", seconds, 64, 4, {"-s", script}).Finish();
  ASSERT_TRUE(load.finished) << load.output;
  EXPECT_GT(load.requests, 0u);
  EXPECT_EQ(load.non2xx, 0u) << load.output;
  EXPECT_EQ(load.SocketErrors(), 0u) << load.output;
  EXPECT_GE(served.Count(), load.requests);
  EXPECT_GT(rounds.load(), 0u);

  // Stop under load, with kept-alive idle connections as well.
  std::vector<std::unique_ptr<test::CurlClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<test::CurlClient>());
    ASSERT_EQ(idle.back()->Fetch(url + "/path/idle").body, "path");
  }
  test::WrkRun stopped(url + "/", 5, 64, 4, {"-s", script});
  EXPECT_TRUE(served.WaitFor(1000, std::chrono::seconds(30)));
  const auto stopStart = std::chrono::steady_clock::now();
  server->Stop();
  const auto stopTook = std::chrono::steady_clock::now() - stopStart;
  EXPECT_LT(stopTook, std::chrono::seconds(10));
  const test::WrkSummary underStop = stopped.Finish();
  EXPECT_EQ(underStop.non2xx, 0u) << underStop.output;
  for (auto& client : idle) EXPECT_NE(client->Fetch(url + "/path/idle").error, CURLE_OK);

  churning = false;
  churn.join();
  idle.clear();
  server.reset();
  const std::size_t after = AllocatedBytes();
  std::printf(
      "soak: %d s, %llu requests (%.0f/s), %llu registration rounds; stop took %lld ms; "
      "heap %zu bytes before, %zu after\n",
      seconds, static_cast<unsigned long long>(load.requests), load.requestsPerSecond,
      static_cast<unsigned long long>(rounds.load()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()), before,
      after);
  // Pools and recyclers keep some memory; a leak of every request or connection would not fit.
  EXPECT_LT(after, before + (8u << 20)) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace keln
