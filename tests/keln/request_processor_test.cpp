// keln-test-label: thread
#include <gtest/gtest.h>
#include <morva/threads/AsyncExecutor.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <future>
#include <thread>

#include "keln/RequestProcessor.h"
#include "support/Printers.h"
#include "support/RefusingProcessor.h"

namespace keln {
namespace {

// A bottom processor that accepts no requests and posts tasks to an executor (or
// refuses them when it has none).
class BottomProcessor : public test::RefusingProcessor {
 public:
  explicit BottomProcessor(boost::shared_ptr<morva::threads::AsyncExecutor> executor)
      : mExecutor(std::move(executor)) {}

  void TryToCancelRequest(const Guid& requestID) override { mCancelled = requestID; }
  // Notes the URL before refusing, so a test can tell that the call came all the way down. The
  // false travels back up and the callback is left alone.
  bool GET(const Guid&, const CompletionCallback&, const ImmutableString& url, const HeaderMap&,
           const Configuration&) override {
    mLastURL = url;
    return false;
  }
  // Without an executor the answer is false and the task is not run here, which leaves it to the
  // caller to run it.
  bool CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) override {
    return mExecutor && mExecutor->Post(task, delayMs);
  }
  bool QueryExecutor() override { return mExecutor && mExecutor->Query(); }

  Guid mCancelled;
  ImmutableString mLastURL;

 private:
  boost::shared_ptr<morva::threads::AsyncExecutor> mExecutor;
};

class Forwarder : public http::ForwardingProcessor {
 public:
  explicit Forwarder(const boost::shared_ptr<http::RequestProcessor>& next) : ForwardingProcessor(next) {}
};

TEST(ForwardingProcessor, PassesOperationsDownAndSharesTheBottomID) {
  auto bottom = boost::make_shared<BottomProcessor>(nullptr);
  auto top = boost::make_shared<Forwarder>(boost::make_shared<Forwarder>(bottom));
  // Addresses are compared, not values: each forwarder must hand on a reference to the bottom's
  // own GUID, and a copy with equal bytes would fail.
  EXPECT_EQ(&top->GetProcessUniqueID(), &bottom->GetProcessUniqueID());
  const Guid id = Guid::CreateUnique();
  top->TryToCancelRequest(id);
  EXPECT_EQ(bottom->mCancelled, id);
  EXPECT_FALSE(
      top->GET(id, CompletionCallback(), ImmutableString::Create("http://h/"), HeaderMap(), Configuration()));
  EXPECT_EQ(bottom->mLastURL, ImmutableString::Create("http://h/"));
  top->Shutdown();  // the interface's own Shutdown does nothing
}

TEST(CallCompletion, RefusedPostCallsAtOnceOnTheCallingThread) {
  auto processor = boost::make_shared<BottomProcessor>(nullptr);
  const Guid id = Guid::CreateUnique();
  auto response = boost::make_shared<Response>();
  int calls = 0;
  std::thread::id thread;
  // The callback writes plain locals without a lock. That works because the post is refused and
  // the call has finished, on this same thread, before CallCompletion returns.
  processor->CallCompletion(
      [&](const Guid& requestID, const boost::shared_ptr<Response>& delivered) {
        EXPECT_EQ(requestID, id);
        EXPECT_EQ(delivered, response);
        thread = std::this_thread::get_id();
        ++calls;
      },
      id, response);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(CallCompletion, AcceptedPostRunsOnAnExecutorThread) {
  auto pool = morva::threads::CreateThreadPoolExecutor(2);
  // With a forwarder on top, the post has to be passed down before it can reach the pool.
  auto processor = boost::make_shared<Forwarder>(boost::make_shared<BottomProcessor>(pool));
  std::promise<std::thread::id> ran;
  std::atomic<int> calls{0};
  processor->CallCompletion(
      [&](const Guid&, const boost::shared_ptr<Response>&) {
        // Counted before set_value, so that the count is already 1 when the waiting thread wakes.
        ++calls;
        ran.set_value(std::this_thread::get_id());
      },
      Guid::CreateUnique(), boost::make_shared<Response>());
  // The future may be asked for after the post, even if the callback has run by then: the promise
  // keeps a result that was set earlier.
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  pool->Stop();
  pool->Wait();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace keln
