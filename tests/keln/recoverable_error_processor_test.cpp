// keln-test-label: thread
#include <gtest/gtest.h>
#include <morva/threads/AsyncExecutor.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "keln/RecoverableErrorProcessor.h"
#include "keln/Vocabulary.h"
#include "support/LogRecorder.h"
#include "support/Printers.h"
#include "support/ScriptedProcessor.h"
#include "support/TraceRecorder.h"

namespace keln::http {
namespace {

using test::CallbackRecorder;
using test::ScriptedProcessor;

// Tests how failed requests are retried, given up, cancelled and reported, with no network and no
// real waiting. A ScriptedProcessor stands below the retrying processor and holds requests until a
// test answers them with AnswerOldest. A retryable failure puts the request in a waiting table and
// posts a delayed task on the bottom's executor; a final response is normally posted there too,
// with delay 0. Tests therefore alternate between answering and running the queue, then look at
// callbacks, log records and traces. Health reports are the exception: they arrive on a shared
// pool and need locks and timed waits.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

std::string Text(const Guid& id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

HeaderMap RetryAfter(const std::string& value) {
  HeaderMap headers;
  headers.emplace(kHEADER_RETRYAFTER, S(value));
  return headers;
}

// The processor takes its executor from the bottom processor, so retries and deliveries both stand
// still until RunQueued. The empty health callback leaves reports out of these tests.
class RetryTest : public ::testing::Test {
 protected:
  RetryTest()
      : mBottom(boost::make_shared<ScriptedProcessor>()),
        mProcessor(RecoverableErrorProcessor::Create(RecoverableErrorProcessor::HealthCallback(), mBottom)) {}
  ~RetryTest() override { mBottom->Forget(); }

  // Expects acceptance, so tests of refused requests call GET themselves.
  Guid Get(HeaderMap headers = HeaderMap()) {
    const Guid id = Guid::CreateUnique();
    EXPECT_TRUE(mProcessor->GET(id, mCallbacks.Callback(), mURL, headers, Configuration()));
    return id;
  }
  // Delays of the tasks queued on the bottom executor since the last call; then runs
  // them and whatever they post in turn.
  std::vector<std::uint32_t> RunQueued() {
    const auto delays = mBottom->Executor().Delays();
    std::vector<std::uint32_t> fresh(delays.begin() + static_cast<long>(mSeenDelays), delays.end());
    mBottom->Executor().RunAll();
    // Delays posted while the tasks ran are marked as seen as well, so a later call does not
    // return them. A retry that fires and posts a delivery thus yields the retry's delay alone.
    mSeenDelays = mBottom->Executor().Delays().size();
    return fresh;
  }

  const ImmutableString mURL = S("http://service.example/items");
  boost::shared_ptr<ScriptedProcessor> mBottom;
  boost::shared_ptr<RecoverableErrorProcessor> mProcessor;
  CallbackRecorder mCallbacks;
  std::size_t mSeenDelays = 0;
};

// Two counters act here: the retries left to this request, and the processor's count of failures
// since the last success. With no success in between, the eleventh failure finds no retries left
// but a count above ten, so the request is kept going instead of being given up.
TEST_F(RetryTest, BackOffGrowsThenHoldsWhileTheCountIsAboveTen) {
  test::TraceRecorder traces("RecoverableErrorProcessor.*:10");
  const Guid id = Get();
  std::vector<std::uint32_t> delays;
  for (int attempt = 0; attempt < 13; ++attempt) {
    // Exactly one attempt is outstanding at a time; the retry sent by the previous round is the
    // one answered here.
    ASSERT_EQ(mBottom->Unanswered().size(), 1u);
    mBottom->AnswerOldest(503);
    const auto queued = RunQueued();
    ASSERT_EQ(queued.size(), 1u) << "attempt " << attempt;
    delays.push_back(queued[0]);
  }
  // The wait is 1000 + 36 * 2^(9 - remaining) ms. Remaining goes from 9 down to 0 over the first
  // ten failures, giving 1036 up to 1000 + 36 * 512 = 19432. From the eleventh on it is held at 4,
  // giving 1000 + 36 * 32 = 2152.
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{1036, 1072, 1144, 1288, 1576, 2152, 3304, 5608, 10216, 19432,
                                                2152, 2152, 2152}));
  EXPECT_EQ(mCallbacks.Count(), 0u);
  // The eleventh failure was traced by the remaining retries before they were raised.
  EXPECT_EQ(traces.CountEndingWith("Error: " + mURL.ToNarrowString() + " RequestID: " + Text(id) +
                                   " no more retries\r\n"),
            1u);

  mBottom->AnswerOldest(200);
  RunQueued();
  ASSERT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(mCallbacks.Calls()[0].response->Status, 200);
  // The retries reported are 10 minus the 4 remaining, not the 13 really made, because the
  // remaining number was raised on the way.
  EXPECT_EQ(traces.CountEndingWith("Completed: " + mURL.ToNarrowString() + " RequestID: " + Text(id) +
                                   " StatusCode: 200 Duration: 0ms After 6 retries.\r\n"),
            1u);
  // Every attempt carried the caller's GUID.
  for (std::size_t i = 0; i < mBottom->ReceivedCount(); ++i) EXPECT_EQ(mBottom->At(i).id, id);
}

// A positive number of seconds replaces the computed wait, with leading blanks skipped and
// trailing text ignored, so " 7x" gives 7000. Zero, negative and unreadable values fall back to
// the first back-off step of 1036. A 429 waits 30000 only if the header is absent; a date in it
// counts as unreadable. Values too large for 32 bits of milliseconds are capped.
TEST_F(RetryTest, RetryAfterDecidesTheWait) {
  struct Case {
    int status;
    const char* retryAfter;  // null: no header
    std::uint32_t delay;
  } cases[] = {
      {503, "5", 5000},      {503, nullptr, 1036},
      {503, "0", 1036},      {503, "-3", 1036},
      {503, "soon", 1036},   {503, " 7x", 7000},
      {502, "120", 120000},  {504, "99999999999", 4294967295u},
      {429, nullptr, 30000}, {429, "Wed, 21 Oct 2015 07:28:00 GMT", 1036},
      {0, "2", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + (c.retryAfter ? c.retryAfter : "(none)"));
    Get();
    // Status 0 means that no HTTP response came, so the library error decides. 12029 is retried
    // here, while 12175 in a later table is not.
    mBottom->AnswerOldest(c.status, c.retryAfter ? RetryAfter(c.retryAfter) : HeaderMap(),
                          c.status == 0 ? 12029 : 0);
    const auto queued = RunQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], c.delay);
    // Ends the request and resets the failure count, so the next case starts from the same state.
    mBottom->AnswerOldest(200);  // the retry succeeds
    RunQueued();
  }
  EXPECT_EQ(mCallbacks.Count(), std::size(cases));
}

TEST_F(RetryTest, TooManyRequestsWithoutRetryAfterIsTraced) {
  test::TraceRecorder traces("RecoverableErrorProcessor.Error:5");
  const Guid id = Get();
  // The trace is written while the answer is being handled, before any queued task runs.
  mBottom->AnswerOldest(429);
  EXPECT_EQ(traces.CountEndingWith("over-aggressive client requests. RequestID: " + Text(id) +
                                   " URL: " + mURL.ToNarrowString() + "\r\n"),
            1u);
  Get();
  mBottom->AnswerOldest(429, RetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"));
  EXPECT_EQ(traces.CountEndingWith("over-aggressive client requests. RequestID: " + Text(id) +
                                   " URL: " + mURL.ToNarrowString() + "\r\n"),
            1u);
}

// These statuses end the request on its first attempt. Success and 304 leave no record; the others
// leave one, with a message chosen by status. Cancellation is status -1, which the unsigned 64-bit
// field shows as 2^64 - 1 = 18446744073709551615.
TEST_F(RetryTest, ResponsesThatAreNotRetriedGoStraightToTheCaller) {
  test::LogRecorder logs;
  struct Case {
    int status;
    int error;
    const char* message;  // the result record, null for none
    std::uint64_t statusField;
  } cases[] = {
      {200, 0, nullptr, 0},
      {304, 0, nullptr, 0},
      {404, 0, "Unrecoverable server error", 404},
      {409, 0, "Conflict for resource", 409},
      {500, 0, "Unrecoverable server error", 500},
      {0, 12175, "Unrecoverable server error", 0},
      {-1, 0, "Server request canceled", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::size_t before = logs.Records().size();
    Get();
    mBottom->AnswerOldest(c.status, HeaderMap(), c.error);
    // A retry would have shown up as a delay of at least 1036.
    EXPECT_TRUE(RunQueued() == std::vector<std::uint32_t>{0});  // only the delivery, no retry
    EXPECT_EQ(mCallbacks.Calls().back().response->Status, c.status);
    const auto records = logs.Records();
    if (!c.message) {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    ASSERT_EQ(records.size(), before + 1);
    const auto& record = *records.back();
    EXPECT_STREQ(record.message, c.message);
    EXPECT_STREQ(record.function, "keln::http::RecoverableErrorProcessor::CompletionFunction");
    EXPECT_STREQ(record.fields[0].name, "url");
    EXPECT_STREQ(record.fields[1].name, "remainingRetries");
    // No retry was spent, so the full allowance of ten is reported.
    EXPECT_EQ(boost::any_cast<std::int64_t>(record.fields[1].value), 10);
    EXPECT_STREQ(record.fields[4].name, "httpStatusCode");
    EXPECT_EQ(boost::any_cast<std::uint64_t>(record.fields[4].value), c.statusField);
    EXPECT_STREQ(record.fields[5].name, "httpLibCode");
    EXPECT_EQ(boost::any_cast<std::int64_t>(record.fields[5].value), c.error);
    EXPECT_STREQ(record.fields[6].name, "payload");
  }
}

// Fails the request's attempts while another request's success resets the count each time.
TEST_F(RetryTest, GivesUpOnlyWhenTheCountStaysLow) {
  for (const bool longPoll : {false, true}) {
    SCOPED_TRACE(longPoll ? "long poll" : "plain");
    test::LogRecorder logs;
    HeaderMap headers;
    if (longPoll) headers.emplace(kHEADER_XLONGPOLL, kHEADERVALUE_TRUE);
    const std::size_t answeredBefore = mCallbacks.Count();
    Get(headers);
    // Eleven failures: ten use up the retries and the eleventh finds none left. The count is then
    // just 1, so the request is not extended as in the back-off test.
    for (int attempt = 0; attempt <= 10; ++attempt) {
      mBottom->AnswerOldest(503);
      Get();  // another request succeeds in between
      // The failing request is waiting in the processor and not held below, so the oldest
      // unanswered one is the request just sent.
      mBottom->AnswerOldest(200);
      RunQueued();
    }
    // Eleven requests that succeeded plus the one given up.
    ASSERT_EQ(mCallbacks.Count(), answeredBefore + 12);
    EXPECT_EQ(mBottom->Unanswered().size(), 0u);
    // A long poll gives up at the same point but without this extra record; the result record
    // below is written in both cases.
    EXPECT_EQ(logs.WithMessage("No more retries").size(), longPoll ? 0u : 1u);
    const auto results = logs.WithMessage("Unrecoverable server error");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(boost::any_cast<std::int64_t>(results[0]->fields[1].value), 0);
  }
}

TEST_F(RetryTest, CancelAnswersAWaitingRequestAndForwards) {
  const Guid id = Get();
  mBottom->AnswerOldest(503);
  mProcessor->TryToCancelRequest(id);
  // The cancel is passed down even though the request was waiting here and the processor below no
  // longer held it.
  EXPECT_EQ(mBottom->Cancels(), std::vector<Guid>{id});
  RunQueued();  // the -1 delivery and the retry task, which finds nothing to send
  ASSERT_EQ(mCallbacks.Count(), 1u);
  const auto& response = *mCallbacks.Calls()[0].response;
  EXPECT_EQ(response.Status, kHTTPStatus_Cancelled);
  EXPECT_TRUE(response.Headers.empty());
  EXPECT_EQ(response.Payload, nullptr);
  EXPECT_EQ(response.UnderlyingLibraryError, 0);
  // The retry task was still queued when the request was cancelled. It must look the request up
  // again when it fires, or a cancelled request would be sent a second time.
  EXPECT_EQ(mBottom->ReceivedCount(), 1u);

  // An id that is not waiting may still be held further down, so it is forwarded without an answer
  // from here.
  const Guid unknown = Guid::CreateUnique();
  mProcessor->TryToCancelRequest(unknown);
  EXPECT_EQ(mBottom->Cancels().back(), unknown);
  EXPECT_EQ(mCallbacks.Count(), 1u);
}

// Runs an action once, from inside the processor, when a trace line with the marker is
// written: the failed-attempt trace comes after the processor below has let the attempt
// go and before the processor has decided what comes next.
class ActOnTrace : public test::TraceRecorder {
 public:
  ActOnTrace(const std::string& marker, std::function<void()> action)
      : TraceRecorder("RecoverableErrorProcessor.*:10"), mMarker(marker), mAction(std::move(action)) {}
  void HandleTrace(const morva::UTF8String& line) override {
    TraceRecorder::HandleTrace(line);
    // The action is taken out of the member before it is called, so traces written by the action
    // itself cannot start it again.
    if (mAction && morva::ToNarrowString(line).find(mMarker) != std::string::npos)
      std::exchange(mAction, nullptr)();
  }
  using TraceRecorder::HandleTrace;

 private:
  std::string mMarker;
  std::function<void()> mAction;
};

// A bottom processor that runs a hook inside the next GET before it holds the request.
class HookedProcessor : public ScriptedProcessor {
 public:
  bool GET(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const Configuration& configuration) override {
    // The hook runs while the request is not yet held, so a cancel made from it finds nothing to
    // cancel below. It is emptied first and so fires for one GET.
    if (mBeforeTake) std::exchange(mBeforeTake, nullptr)();
    return ScriptedProcessor::GET(id, callback, url, headers, configuration);
  }
  std::function<void()> mBeforeTake;
};

// A cancel between two attempts reaches neither the waiting table nor the processor
// below; it must still end the request, answered -1 once, with no attempt after it.
TEST(RetryCancel, BetweenAttemptsEndsTheRequest) {
  for (const bool whileWaitingToBeRecorded : {true, false}) {
    SCOPED_TRACE(whileWaitingToBeRecorded ? "after the attempt failed, before it waits"
                                          : "after it waited, before the next attempt is held below");
    auto bottom = boost::make_shared<HookedProcessor>();
    auto processor = RecoverableErrorProcessor::Create(RecoverableErrorProcessor::HealthCallback(), bottom);
    CallbackRecorder callbacks;
    const Guid id = Guid::CreateUnique();
    ASSERT_TRUE(processor->GET(id, callbacks.Callback(), S("http://h/"), HeaderMap(), Configuration()));
    const auto cancel = [&] { processor->TryToCancelRequest(id); };
    if (whileWaitingToBeRecorded) {
      // The recorder lives for this block alone, and the cancel runs inside AnswerOldest, on the
      // same call stack as the failure handling.
      ActOnTrace during("RecoverableError: ", cancel);
      bottom->AnswerOldest(503);
    } else {
      bottom->AnswerOldest(503);
      // Set after the first attempt has gone out, so the hook meets the retry and not the original
      // GET.
      bottom->mBeforeTake = cancel;
      bottom->Executor().RunAll();  // the retry: the cancel comes inside its GET below
    }
    // Whatever the processor below still answers, nothing is sent again.
    for (int round = 0; round < 3; ++round) {
      while (!bottom->Unanswered().empty()) bottom->AnswerOldest(503);
      // Several rounds give a wrongly scheduled retry the chance to be sent and fail again, which
      // would raise the received count.
      bottom->Executor().RunAll();
    }
    const auto calls = callbacks.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].response->Status, kHTTPStatus_Cancelled);
    // In the first case the cancel comes before a second attempt exists. In the second that
    // attempt is already on its way down and is held after the cancel; its 503 must then be
    // neither retried nor delivered.
    EXPECT_EQ(bottom->ReceivedCount(), whileWaitingToBeRecorded ? 1u : 2u);
    EXPECT_EQ(bottom->Executor().QueuedCount(), 0u);
    bottom->Forget();
  }
}

// Like the transport, the processor refuses a request that has nobody to answer, before
// anything is sent.
TEST_F(RetryTest, AnEmptyCallbackIsRefusedBeforeAnythingIsSent) {
  const CompletionCallback none;
  const Guid id = Guid::CreateUnique();
  const Configuration configuration;
  EXPECT_FALSE(mProcessor->GET(id, none, mURL, HeaderMap(), configuration));
  EXPECT_FALSE(mProcessor->HEAD(id, none, mURL, HeaderMap(), configuration));
  EXPECT_FALSE(mProcessor->DEL(id, none, mURL, HeaderMap(), configuration));
  EXPECT_FALSE(mProcessor->PUT(id, none, mURL, nullptr, HeaderMap(), configuration));
  EXPECT_FALSE(mProcessor->POST(id, none, mURL, nullptr, HeaderMap(), configuration));
  EXPECT_FALSE(mProcessor->PUTForm(id, none, mURL, FormParts(), HeaderMap(), configuration));
  EXPECT_FALSE(mProcessor->POSTForm(id, none, mURL, FormParts(), HeaderMap(), configuration));
  EXPECT_EQ(mBottom->ReceivedCount(), 0u);
}

TEST_F(RetryTest, ShutdownAnswersWaitingRequestsInGuidOrderThenShutsTheNextDown) {
  std::vector<Guid> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Get());
    // Answering at once moves the request to the waiting table, so the next one is alone below.
    mBottom->AnswerOldest(503);
  }
  mProcessor->Shutdown();
  // The ids were created in no particular order; sorting them gives the order in which the waiting
  // requests are expected to be walked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(mBottom->Cancels(), ids);
  EXPECT_EQ(mBottom->Shutdowns(), 1);
  // Runs the three cancelled deliveries together with the three old retry tasks, which find their
  // requests gone.
  RunQueued();
  const auto calls = mCallbacks.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].id, ids[i]);
    EXPECT_EQ(calls[i].response->Status, kHTTPStatus_Cancelled);
  }
  EXPECT_EQ(mBottom->ReceivedCount(), 3u);  // no retry went out
}

// PATCH goes to the next processor with the caller's own callback, so this processor neither
// traces it nor sees its 503.
TEST_F(RetryTest, PatchPassesThroughUntouched) {
  test::TraceRecorder traces("RecoverableErrorProcessor.*:10");
  bool called = false;
  EXPECT_TRUE(mProcessor->PATCH(
      Guid::CreateUnique(), [&](const Guid&, const boost::shared_ptr<Response>&) { called = true; }, mURL,
      nullptr, HeaderMap(), Configuration()));
  mBottom->AnswerOldest(503);
  EXPECT_TRUE(called);  // straight from the next processor, no retry, no delivery task
  EXPECT_EQ(mBottom->Executor().QueuedCount(), 0u);
  EXPECT_TRUE(traces.Lines().empty());
}

TEST_F(RetryTest, SwitchedOffWhileWaitingDeliversTheLastResponse) {
  test::TraceRecorder traces("RecoverableErrorProcessor.Warn:6");
  const Guid id = Get();
  mBottom->AnswerOldest(503);
  // The switch is read again when the retry fires, not just when the failure arrives. The waiting
  // request is then closed with the 503 it already had instead of being left unanswered.
  mProcessor->SetShouldRecoverErrors(false);
  RunQueued();
  ASSERT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(mCallbacks.Calls()[0].response->Status, 503);
  EXPECT_EQ(traces.CountEndingWith("Failed to retry RequestID: " + Text(id) +
                                   " URL: " + mURL.ToNarrowString() + "\r\n"),
            1u);
  // While switched off a 503 is delivered at once.
  Get();
  mBottom->AnswerOldest(503);
  // A single task with delay 0 is the delivery; the failure was never put in the waiting table.
  EXPECT_TRUE(RunQueued() == std::vector<std::uint32_t>{0});
  EXPECT_EQ(mCallbacks.Count(), 2u);
}

TEST_F(RetryTest, RefusedRetriesEndTheRequest) {
  test::LogRecorder logs;
  Get();
  // The executor now refuses deliveries as well as retries, so the callback has to run inside
  // AnswerOldest or the answer would be lost.
  mBottom->Executor().Refuse(true);
  mBottom->AnswerOldest(503);  // the retry cannot be scheduled: delivered at once
  ASSERT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(logs.WithMessage("Unrecoverable server error").size(), 1u);
  mBottom->Executor().Refuse(false);

  Get();
  mBottom->AnswerOldest(503);
  // The first attempt was accepted, so the caller is owed an answer. When the retry is refused
  // below, the last response, the 503, is delivered.
  mBottom->Refuse(true);  // the retry is refused by the next processor
  RunQueued();
  ASSERT_EQ(mCallbacks.Count(), 2u);
  EXPECT_EQ(mCallbacks.Calls()[1].response->Status, 503);
  // A first attempt refused below is reported by the return value alone; the callback count stays
  // at 2.
  EXPECT_FALSE(
      mProcessor->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), Configuration()));
  RunQueued();
  EXPECT_EQ(mCallbacks.Count(), 2u);
}

// Waiting requests are found by GUID, so two with the same one compete for a single place. The
// cancel answers one of them, and the two retry tasks then find nothing to send, which leaves the
// received count at the two original attempts.
TEST_F(RetryTest, TwoWaitingRequestsWithOneGuidAreAnsweredAtMostOnce) {
  const Guid id = Guid::CreateUnique();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(mProcessor->GET(id, mCallbacks.Callback(), mURL, HeaderMap(), Configuration()));
    mBottom->AnswerOldest(503);
  }
  mProcessor->TryToCancelRequest(id);
  RunQueued();
  EXPECT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(mBottom->ReceivedCount(), 2u);
}

// Health reports run on the shared CPU-bound pool, which nothing else in this test uses.
bool ReportPoolIsIdle() {
  // Shared with the detached thread, which may still be waiting after this function has timed out
  // and returned.
  auto idle = std::make_shared<std::promise<void>>();
  std::future<void> done = idle->get_future();
  // Wait has no time limit of its own, so it runs on a separate thread and the limit is put on the
  // future.
  std::thread([idle] {
    morva::threads::CreateCPUBoundExecutor()->Wait();
    idle->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Reports tell whether the failure count is high: three failures are unhealthy, one is not.
// Several changes may be folded into one report, so the test relies on the latest value and on how
// many reports follow a known point, not on one report per request.
TEST(RetryHealth, ReportsCoalesceAndFollowTheCount) {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<bool> reports;
  auto bottom = boost::make_shared<ScriptedProcessor>();
  auto processor = RecoverableErrorProcessor::Create(
      [&](bool unhealthy) {
        std::lock_guard<std::mutex> hold(mutex);
        reports.push_back(unhealthy);
        reported.notify_all();
      },
      bottom);
  auto waitFor = [&](auto predicate) {
    std::unique_lock<std::mutex> hold(mutex);
    return reported.wait_for(hold, std::chrono::seconds(30), [&] { return predicate(reports); });
  };
  CallbackRecorder callbacks;
  auto send = [&](int status) {
    ASSERT_TRUE(processor->GET(Guid::CreateUnique(), callbacks.Callback(), S("http://h/"), HeaderMap(),
                               Configuration()));
    bottom->AnswerOldest(status);
  };
  // Three failures: a report (maybe an earlier one too, if the pool is slow) says unhealthy.
  for (int i = 0; i < 3; ++i) send(404);
  // Reports for the first or second failure may come separately on a slow pool, so the last value
  // is what counts.
  ASSERT_TRUE(waitFor([](const std::vector<bool>& r) { return !r.empty() && r.back(); }));
  std::size_t seen = 0;
  {
    std::lock_guard<std::mutex> hold(mutex);
    seen = reports.size();
  }
  send(200);  // resets a non-zero count: healthy again
  // Waiting for this report before the next request keeps the two from being folded together.
  ASSERT_TRUE(waitFor([&](const std::vector<bool>& r) { return r.size() > seen; }));
  send(200);  // the count is already 0: nothing to report
  // A report queued by it would run on the shared pool: once the pool is idle it would
  // have arrived. The next report must then be the failure's alone.
  ASSERT_TRUE(ReportPoolIsIdle());
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(reports.size(), seen + 1);
  }
  send(404);  // one failure is still healthy
  ASSERT_TRUE(waitFor([&](const std::vector<bool>& r) { return r.size() > seen + 1; }));
  bottom->Forget();
  std::lock_guard<std::mutex> hold(mutex);
  // One report for the recovery and one for the single failure. A report from the success at count
  // 0 would have made it three.
  EXPECT_EQ(std::vector<bool>(reports.begin() + static_cast<long>(seen), reports.end()),
            (std::vector<bool>{false, false}));
}

// Arguments are the retries remaining and the seconds asked for. Zero or negative seconds select
// the back-off, so 4 and -5 give 1000 + 36 * 2^5 = 2152. Otherwise seconds become milliseconds:
// 2147483 gives 2147483000, while 2147483647 * 1000 does not fit in 32 bits and is capped instead
// of wrapping to a short wait.
TEST(RetryDelay, Table) {
  EXPECT_EQ(RecoverableErrorProcessor::RetryDelayMs(9, 0), 1036u);
  EXPECT_EQ(RecoverableErrorProcessor::RetryDelayMs(0, 0), 19432u);
  EXPECT_EQ(RecoverableErrorProcessor::RetryDelayMs(4, -5), 2152u);
  EXPECT_EQ(RecoverableErrorProcessor::RetryDelayMs(4, 2147483), 2147483000u);
  EXPECT_EQ(RecoverableErrorProcessor::RetryDelayMs(4, 2147483647), 4294967295u);
}

}  // namespace
}  // namespace keln::http
