// keln-test-label: thread
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "keln/ThrottlingProcessors.h"
#include "keln/Vocabulary.h"
#include "support/Printers.h"
#include "support/ScriptedProcessor.h"

namespace keln::http {
namespace {

using test::CallbackRecorder;
using test::ScriptedProcessor;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// Exposes the delaying base with its default hooks: every request is held back.
class HoldingProcessor : public DelayingProcessorBase {
 public:
  // The using-declaration under this constructor makes ContinueDelayedRequest callable from the
  // tests, which decide themselves when a held request moves on to `next`.
  explicit HoldingProcessor(const boost::shared_ptr<RequestProcessor>& next) : DelayingProcessorBase(next) {}
  using DelayingProcessorBase::ContinueDelayedRequest;
};

// mHolder sits directly on mBottom, so a request in mBottom's record has been released and one
// missing from it is still held or already answered. Cancelled answers are queued on mBottom's
// executor, which is why tests call RunAll before they look at a recorder.
class DelayingTest : public ::testing::Test {
 protected:
  DelayingTest()
      : mBottom(boost::make_shared<ScriptedProcessor>()),
        mHolder(boost::make_shared<HoldingProcessor>(mBottom)) {}
  ~DelayingTest() override { mBottom->Forget(); }
  // Has to stay declared before mHolder: members are built in declaration order, and mHolder's
  // initializer reads mBottom.
  boost::shared_ptr<ScriptedProcessor> mBottom;
  boost::shared_ptr<HoldingProcessor> mHolder;
  CallbackRecorder mCallbacks;
  const ImmutableString mURL = S("http://h/x");
};

// Holds one request with form parts and one with a payload, so that a mix-up between the two kinds
// of body shows as a field filled in the wrong record.
TEST_F(DelayingTest, HeldRequestsKeepTheirArgumentsUntilContinued) {
  const Guid form = Guid::CreateUnique();
  const Guid put = Guid::CreateUnique();
  FormParts parts;
  parts.emplace_back(S("field"), morva::ToUTF8String(std::string("value")));
  auto payload = morva::allocator::RecycledMemory::Create(4);
  HeaderMap headers;
  headers.emplace(kHEADER_ETAG, S("e"));
  EXPECT_TRUE(mHolder->PUTForm(form, mCallbacks.Callback(), mURL, parts, headers, Configuration()));
  EXPECT_TRUE(mHolder->PUT(put, mCallbacks.Callback(), mURL, PayloadPtr(payload), headers, Configuration()));
  // Both calls returned true although nothing has been sent: acceptance only means that the
  // request is held.
  EXPECT_EQ(mBottom->ReceivedCount(), 0u);

  // Continuing takes the request out of the held set, so the repeat for the same Guid returns
  // false and sends nothing. The count below is therefore 2, not 3.
  EXPECT_TRUE(mHolder->ContinueDelayedRequest(form));
  EXPECT_FALSE(mHolder->ContinueDelayedRequest(form));
  EXPECT_TRUE(mHolder->ContinueDelayedRequest(put));
  ASSERT_EQ(mBottom->ReceivedCount(), 2u);
  EXPECT_EQ(mBottom->At(0).verb, "PUTForm");
  EXPECT_EQ(mBottom->At(0).parts, parts);
  EXPECT_EQ(mBottom->At(0).payload, nullptr);
  EXPECT_EQ(mBottom->At(0).headers, headers);
  EXPECT_EQ(mBottom->At(1).verb, "PUT");
  // Compares addresses, not contents: the very buffer passed to PUT must arrive below, without a
  // copy in between.
  EXPECT_EQ(mBottom->At(1).payload.get(), payload.get());
  EXPECT_TRUE(mBottom->At(1).parts.empty());
}

TEST_F(DelayingTest, ARefusedContinuationAnswersCancelled) {
  const Guid id = Guid::CreateUnique();
  // Set before the GET to show that holding does not consult the next processor: the GET is still
  // accepted, and the refusal only shows once the request is continued.
  mBottom->Refuse(true);
  EXPECT_TRUE(mHolder->GET(id, mCallbacks.Callback(), mURL, HeaderMap(), Configuration()));
  // True says that a held request was found under this Guid, not that the next processor took it.
  // The caller learns of the refusal through its callback alone.
  EXPECT_TRUE(mHolder->ContinueDelayedRequest(id));
  mBottom->Executor().RunAll();
  ASSERT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(mCallbacks.Calls()[0].response->Status, kHTTPStatus_Cancelled);
}

TEST_F(DelayingTest, CancelAnswersHeldRequestsAndForwardsOthers) {
  const Guid held = Guid::CreateUnique();
  mHolder->DEL(held, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  // A held request has never reached mBottom, so it is answered here and the cancel is not passed
  // down; Cancels() stays empty.
  mHolder->TryToCancelRequest(held);
  mBottom->Executor().RunAll();
  ASSERT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(mCallbacks.Calls()[0].response->Status, kHTTPStatus_Cancelled);
  EXPECT_TRUE(mBottom->Cancels().empty());
  const Guid other = Guid::CreateUnique();
  // This Guid was never given to mHolder. An id that is not held may belong to a request already
  // sent on, so the cancel has to be forwarded.
  mHolder->TryToCancelRequest(other);
  EXPECT_EQ(mBottom->Cancels(), std::vector<Guid>{other});
}

// Both requests were accepted: the replaced one is answered once, as cancelled, and only
// the later one is sent.
TEST_F(DelayingTest, ASecondRequestUnderOneGuidReplacesTheFirstAndAnswersItCancelled) {
  const Guid id = Guid::CreateUnique();
  CallbackRecorder first;
  EXPECT_TRUE(mHolder->GET(id, first.Callback(), S("http://h/first"), HeaderMap(), Configuration()));
  EXPECT_TRUE(mHolder->GET(id, mCallbacks.Callback(), S("http://h/second"), HeaderMap(), Configuration()));
  // The cancelled answer for the first request is already queued by the second GET, so it is
  // delivered here without any continue or shut-down.
  mBottom->Executor().RunAll();
  ASSERT_EQ(first.Count(), 1u);
  EXPECT_EQ(first.Calls()[0].id, id);
  EXPECT_EQ(first.Calls()[0].response->Status, kHTTPStatus_Cancelled);
  EXPECT_EQ(mCallbacks.Count(), 0u);
  EXPECT_TRUE(mHolder->ContinueDelayedRequest(id));
  ASSERT_EQ(mBottom->ReceivedCount(), 1u);
  EXPECT_EQ(mBottom->At(0).url, S("http://h/second"));
  // By now nothing is held under the Guid, so shutting down must add no second answer for the
  // replaced request and no cancelled answer for the one already sent.
  mHolder->Shutdown();
  mBottom->Executor().RunAll();
  EXPECT_EQ(first.Count(), 1u);
  EXPECT_EQ(mCallbacks.Count(), 0u);  // sent below, not yet answered
}

TEST_F(DelayingTest, ShutdownCancelsHeldRequestsInGuidOrderAndKeepsWorking) {
  std::vector<Guid> ids(3);
  for (auto& id : ids) {
    id = Guid::CreateUnique();
    mHolder->HEAD(id, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  }
  mHolder->Shutdown();
  EXPECT_EQ(mBottom->Shutdowns(), 1);
  mBottom->Executor().RunAll();
  // Creation order need not be Guid order, so the ids are sorted before they are compared with the
  // order in which the answers came.
  std::sort(ids.begin(), ids.end());
  const auto calls = mCallbacks.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].id, ids[i]);
  // Shutdown empties the held set but does not close the processor: a request made afterwards is
  // held and continued as before.
  const Guid later = Guid::CreateUnique();
  EXPECT_TRUE(mHolder->GET(later, mCallbacks.Callback(), mURL, HeaderMap(), Configuration()));
  EXPECT_TRUE(mHolder->ContinueDelayedRequest(later));
}

// Each test builds its own throttle over mBottom, because the kind and the maximum differ.
// AnswerOldest frees a slot at once but only queues the callback on the executor, so slot use can
// be checked before RunAll delivers anything.
class ThrottleTest : public ::testing::Test {
 protected:
  ThrottleTest() : mBottom(boost::make_shared<ScriptedProcessor>()) {}
  ~ThrottleTest() override { mBottom->Forget(); }
  boost::shared_ptr<ScriptedProcessor> mBottom;
  CallbackRecorder mCallbacks;
  const ImmutableString mURL = S("http://h/x");
};

TEST_F(ThrottleTest, AtMostTheMaximumInFlightStartedInArrivalOrder) {
  auto throttle = ThrottlingReadProcessor::Create(2, mBottom);
  std::vector<Guid> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(Guid::CreateUnique());
    EXPECT_TRUE(throttle->GET(ids.back(), mCallbacks.Callback(), mURL, HeaderMap(), Configuration()));
    // Checked after each request, not just at the end, so a brief overshoot while the queue fills
    // would be caught too.
    EXPECT_LE(mBottom->Unanswered().size(), 2u);
  }
  EXPECT_EQ(mBottom->ReceivedCount(), 2u);
  for (int answered = 0; answered < 10; ++answered) {
    const std::size_t deliveriesBefore = mBottom->Executor().QueuedCount();
    // With 2 already started, the first answer (answered = 0) brings the count to 3 and the eighth
    // (answered = 7) to 10. The last two answers find nobody waiting, so the count stays at 10.
    mBottom->AnswerOldest(200);
    // The next waiting request started before the finished one's callback was handed on.
    EXPECT_EQ(mBottom->ReceivedCount(), std::min<std::size_t>(10, 3 + static_cast<std::size_t>(answered)));
    // Exactly one delivery is added per answer: the finished request's own. Starting the next
    // request must not queue one.
    EXPECT_EQ(mBottom->Executor().QueuedCount(), deliveriesBefore + 1);
    EXPECT_LE(mBottom->Unanswered().size(), 2u);
  }
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(mBottom->At(i).id, ids[i]);
  mBottom->Executor().RunAll();
  EXPECT_EQ(mCallbacks.Count(), 10u);
  // All slots are free again: two more start at once.
  throttle->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  throttle->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  // 10 earlier requests plus these 2. A slot lost during the run would leave one of them waiting
  // and the count at 11.
  EXPECT_EQ(mBottom->ReceivedCount(), 12u);
}

TEST_F(ThrottleTest, CancellingAWaitingRequestAnswersItAndSkipsIt) {
  // With a single slot, `first` starts and the other two wait in the order of the list below.
  auto throttle = ThrottlingWriteProcessor::Create(1, mBottom);
  const Guid first = Guid::CreateUnique();
  const Guid waiting = Guid::CreateUnique();
  const Guid last = Guid::CreateUnique();
  for (const Guid& id : {first, waiting, last})
    throttle->POST(id, mCallbacks.Callback(), mURL, nullptr, HeaderMap(), Configuration());
  throttle->TryToCancelRequest(waiting);
  mBottom->Executor().RunAll();
  // Only the cancelled request is answered; `first` is still running below and `last` still waits.
  ASSERT_EQ(mCallbacks.Count(), 1u);
  EXPECT_EQ(mCallbacks.Calls()[0].id, waiting);
  EXPECT_EQ(mCallbacks.Calls()[0].response->Status, kHTTPStatus_Cancelled);
  // Frees the only slot. The cancelled request must not use up this turn, so `last` is the second
  // request to arrive below.
  mBottom->AnswerOldest(201);
  ASSERT_EQ(mBottom->ReceivedCount(), 2u);
  EXPECT_EQ(mBottom->At(1).id, last);
}

// A waiting request replaced by a later one under its Guid is answered once; the later one
// takes its turn, and every slot is free again afterwards.
TEST_F(ThrottleTest, AWaitingRequestReplacedUnderItsGuidIsAnsweredAndNoSlotIsLost) {
  auto throttle = ThrottlingReadProcessor::Create(1, mBottom);
  const Guid running = Guid::CreateUnique();
  const Guid reused = Guid::CreateUnique();
  CallbackRecorder replaced;
  throttle->GET(running, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  // Waits behind `running`, which holds the only slot, so the next call finds this request still
  // replaceable.
  EXPECT_TRUE(throttle->GET(reused, replaced.Callback(), S("http://h/first"), HeaderMap(), Configuration()));
  EXPECT_TRUE(
      throttle->GET(reused, mCallbacks.Callback(), S("http://h/second"), HeaderMap(), Configuration()));
  mBottom->Executor().RunAll();
  ASSERT_EQ(replaced.Count(), 1u);
  EXPECT_EQ(replaced.Calls()[0].response->Status, kHTTPStatus_Cancelled);

  // Ends `running`. The first turn queued for the reused Guid starts the request now stored under
  // it, which is the later one.
  mBottom->AnswerOldest(200);
  ASSERT_EQ(mBottom->ReceivedCount(), 2u);
  EXPECT_EQ(mBottom->At(1).url, S("http://h/second"));
  // Ends the second request and brings up the Guid's leftover turn, for which no request is stored
  // any more.
  mBottom->AnswerOldest(200);
  mBottom->Executor().RunAll();
  // One answer for `running` and one for the later request; the replaced one was answered through
  // its own recorder.
  EXPECT_EQ(mCallbacks.Count(), 2u);
  EXPECT_EQ(replaced.Count(), 1u);
  // The Guid waited twice; its second turn finds nothing and passes the slot on.
  throttle->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  // If the leftover turn had kept the slot, this request would wait and the count would stay at 2.
  EXPECT_EQ(mBottom->ReceivedCount(), 3u);
}

TEST_F(ThrottleTest, ARefusedStartAnswersCancelledAndPassesTheSlotOn) {
  auto throttle = ThrottlingReadProcessor::Create(1, mBottom);
  const Guid running = Guid::CreateUnique();
  const Guid refused = Guid::CreateUnique();
  const Guid after = Guid::CreateUnique();
  throttle->GET(running, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  throttle->GET(refused, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  throttle->GET(after, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  // The order of these steps matters. Refusal must be on before the answer, because the answer
  // itself starts `refused`, and off again before RunAll, because `after` is started while the
  // executor runs.
  mBottom->Refuse(true);
  mBottom->AnswerOldest(200);  // starts `refused`, which the next processor refuses
  mBottom->Refuse(false);
  mBottom->Executor().RunAll();  // its -1 answer frees the slot for `after`
  // Only `after` is in flight: `running` has been answered and `refused` was never taken.
  ASSERT_EQ(mBottom->Unanswered().size(), 1u);
  EXPECT_EQ(mBottom->Unanswered()[0].id, after);
  const auto calls = mCallbacks.Calls();
  // Two answers in this order: the 200 for `running`, queued first, then the cancelled one for
  // `refused`.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].id, refused);
  EXPECT_EQ(calls[1].response->Status, kHTTPStatus_Cancelled);
}

// After a shut-down (or at termination) the processor below refuses every request and
// every post, so each refused start is answered on the calling thread and frees its slot
// at once: a backlog of any length drains with each request answered -1 once.
TEST_F(ThrottleTest, ARefusingProcessorBelowDrainsALongBacklog) {
  // Large enough that one nested call per refused start would be likely to exhaust the stack, so
  // draining has to work without recursion that grows with the backlog.
  constexpr std::size_t kWaiting = 100000;
  auto throttle = ThrottlingReadProcessor::Create(1, mBottom);
  std::map<Guid, int> answers;
  std::size_t cancelled = 0;
  // Counts answers per Guid, so that a doubled answer shows as a 2 instead of vanishing in a
  // total. It needs no lock, because every answer here arrives on the test's own thread.
  const CompletionCallback count = [&](const Guid& id, const boost::shared_ptr<Response>& response) {
    ++answers[id];
    if (response->Status == kHTTPStatus_Cancelled) ++cancelled;
  };
  ASSERT_TRUE(throttle->GET(Guid::CreateUnique(), count, mURL, HeaderMap(), Configuration()));
  for (std::size_t i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(throttle->GET(Guid::CreateUnique(), count, mURL, HeaderMap(), Configuration()));
  }
  mBottom->Refuse(true);
  // With posts refused as well, answers cannot be queued and are delivered directly. That is why
  // no RunAll follows.
  mBottom->Executor().Refuse(true);
  // This single answer drains everything: it frees the slot, the next start is refused and frees
  // it again, and so on until nobody waits.
  mBottom->AnswerOldest(200);
  // The extra one is the request that was running. It got its 200, so it is missing from the
  // cancelled count on the next line.
  EXPECT_EQ(answers.size(), kWaiting + 1);
  EXPECT_EQ(cancelled, kWaiting);
  EXPECT_TRUE(
      std::all_of(answers.begin(), answers.end(), [](const auto& entry) { return entry.second == 1; }));
  // Every slot came back: a new request starts at once.
  mBottom->Refuse(false);
  mBottom->Executor().Refuse(false);
  // The new request is measured against the count taken just before it, so the check does not
  // depend on how refused starts were counted.
  const std::size_t received = mBottom->ReceivedCount();
  ASSERT_TRUE(throttle->GET(Guid::CreateUnique(), count, mURL, HeaderMap(), Configuration()));
  EXPECT_EQ(mBottom->ReceivedCount(), received + 1);
}

// One Guid serves all the calls, which is fine because none of them is accepted and so none can
// replace another.
TEST_F(ThrottleTest, AnEmptyCallbackIsRefusedBeforeAnythingIsSent) {
  const CompletionCallback none;
  const Guid id = Guid::CreateUnique();
  const Configuration configuration;
  // Each processor throttles some of the verbs and passes the others through.
  const boost::shared_ptr<ThrottlingProcessorBase> throttles[] = {
      ThrottlingReadProcessor::Create(1, mBottom), ThrottlingWriteProcessor::Create(1, mBottom)};
  // Running all eight verbs through both kinds covers each verb once as throttled and once as
  // passed through; the check for an empty callback must come before that choice.
  for (const auto& throttle : throttles) {
    EXPECT_FALSE(throttle->GET(id, none, mURL, HeaderMap(), configuration));
    EXPECT_FALSE(throttle->HEAD(id, none, mURL, HeaderMap(), configuration));
    EXPECT_FALSE(throttle->DEL(id, none, mURL, HeaderMap(), configuration));
    EXPECT_FALSE(throttle->PUT(id, none, mURL, nullptr, HeaderMap(), configuration));
    EXPECT_FALSE(throttle->POST(id, none, mURL, nullptr, HeaderMap(), configuration));
    EXPECT_FALSE(throttle->PATCH(id, none, mURL, nullptr, HeaderMap(), configuration));
    EXPECT_FALSE(throttle->PUTForm(id, none, mURL, FormParts(), HeaderMap(), configuration));
    EXPECT_FALSE(throttle->POSTForm(id, none, mURL, FormParts(), HeaderMap(), configuration));
  }
  EXPECT_EQ(mBottom->ReceivedCount(), 0u);
}

TEST_F(ThrottleTest, ShutdownAnswersWaitingRequestsAndStartedOnesKeepTheirSlots) {
  auto throttle = ThrottlingWriteProcessor::Create(2, mBottom);
  std::vector<Guid> waiting;
  for (int i = 0; i < 5; ++i) {
    const Guid id = Guid::CreateUnique();
    // Requests 0 and 1 take the two slots, so only 2, 3 and 4 are expected to be answered by the
    // shut-down.
    if (i >= 2) waiting.push_back(id);
    throttle->DEL(id, mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
  }
  throttle->Shutdown();
  EXPECT_EQ(mBottom->Shutdowns(), 1);
  mBottom->Executor().RunAll();
  // The waiting ones are answered in Guid order, not in arrival order.
  std::sort(waiting.begin(), waiting.end());
  auto calls = mCallbacks.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].id, waiting[i]);
  // The two started ones still hold the slots: a new request waits.
  throttle->PUT(Guid::CreateUnique(), mCallbacks.Callback(), mURL, nullptr, HeaderMap(), Configuration());
  // Still 2, so Shutdown gave no slots back for requests that are in flight. Only the answer below
  // frees one and lets the PUT through as the third.
  EXPECT_EQ(mBottom->ReceivedCount(), 2u);
  mBottom->AnswerOldest(204);
  EXPECT_EQ(mBottom->ReceivedCount(), 3u);
}

TEST_F(ThrottleTest, WhichRequestsCount) {
  // `longPoll` lists the values of a possibly repeated header. A read escapes the throttle when
  // the last value begins with "true" in any letter case: "truely" passes, while "tru", "1" and "
  // true" do not.
  struct Case {
    const char* name;
    std::vector<std::string> longPoll;
    bool throttled;
  } reads[] = {
      {"no header", {}, true},
      {"true", {"true"}, false},
      {"TRUE", {"TRUE"}, false},
      {"True", {"True"}, false},
      {"truely", {"truely"}, false},
      {"false", {"false"}, true},
      {"1", {"1"}, true},
      {"empty", {""}, true},
      {"leading blank", {" true"}, true},
      {"tru", {"tru"}, true},
      {"last counts", {"true", "no"}, true},
      {"last counts too", {"no", "true"}, false},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    // A new processor for each row starts its count at zero and leaves no slot taken by the row
    // before.
    auto bottom = boost::make_shared<ScriptedProcessor>();
    auto throttle = ThrottlingReadProcessor::Create(1, bottom);
    HeaderMap headers;
    // The two rows with repeated values rely on the map keeping both entries in the order in which
    // they were added.
    for (const auto& value : c.longPoll) headers.emplace(kHEADER_XLONGPOLL, S(value));
    throttle->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(),
                  Configuration());  // takes the slot
    throttle->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, headers, Configuration());
    throttle->HEAD(Guid::CreateUnique(), mCallbacks.Callback(), mURL, headers, Configuration());
    // When throttled, only the slot's holder has arrived, giving 1. Otherwise the GET and the HEAD
    // pass as well, giving 3 although the maximum is 1.
    EXPECT_EQ(bottom->ReceivedCount(), c.throttled ? 1u : 3u);
    throttle->PUT(Guid::CreateUnique(), mCallbacks.Callback(), mURL, nullptr, HeaderMap(), Configuration());
    EXPECT_EQ(bottom->ReceivedCount(), c.throttled ? 2u : 4u);  // writes pass a read throttle
    // This processor is local, so the fixture's destructor, which only reaches mBottom, does not
    // do this for it.
    bottom->Forget();
  }

  auto bottom = boost::make_shared<ScriptedProcessor>();
  auto writes = ThrottlingWriteProcessor::Create(1, bottom);
  const Configuration configuration;
  // Takes the only slot. The five other write verbs then have to wait, which shows that all six
  // share one count.
  writes->PATCH(Guid::CreateUnique(), mCallbacks.Callback(), mURL, nullptr, HeaderMap(), configuration);
  writes->PUT(Guid::CreateUnique(), mCallbacks.Callback(), mURL, nullptr, HeaderMap(), configuration);
  writes->PUTForm(Guid::CreateUnique(), mCallbacks.Callback(), mURL, FormParts(), HeaderMap(), configuration);
  writes->POST(Guid::CreateUnique(), mCallbacks.Callback(), mURL, nullptr, HeaderMap(), configuration);
  writes->POSTForm(Guid::CreateUnique(), mCallbacks.Callback(), mURL, FormParts(), HeaderMap(),
                   configuration);
  writes->DEL(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), configuration);
  EXPECT_EQ(bottom->ReceivedCount(), 1u);
  writes->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), configuration);
  writes->HEAD(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), configuration);
  // The one started write plus the GET and the HEAD, which a write throttle passes on even while
  // its slot is taken.
  EXPECT_EQ(bottom->ReceivedCount(), 3u);
  bottom->Forget();
}

// Four threads send while a fifth answers, so slots are taken and freed at the same time on
// different threads.
TEST_F(ThrottleTest, ConcurrentRequestsNeverExceedTheMaximum) {
  auto throttle = ThrottlingReadProcessor::Create(3, mBottom);
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    // Both conditions are needed: `done` alone could end the loop with requests still open, and an
    // empty list alone could end it before the senders have begun.
    while (!done.load() || !mBottom->Unanswered().empty()) {
      // Only this thread answers, so a request seen here is still there when AnswerOldest runs.
      if (!mBottom->Unanswered().empty()) {
        EXPECT_LE(mBottom->Unanswered().size(), 3u);
        mBottom->AnswerOldest(200);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        throttle->GET(Guid::CreateUnique(), mCallbacks.Callback(), mURL, HeaderMap(), Configuration());
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // Set only after all senders have joined, so no new request can arrive once the answering thread
  // sees it.
  done = true;
  answerer.join();
  // Runs after the answering thread has ended, when every answer has been queued. The expected
  // total is 4 threads times 200 requests, with none lost or answered twice.
  mBottom->Executor().RunAll();
  EXPECT_EQ(mCallbacks.Count(), 800u);
  EXPECT_EQ(mBottom->ReceivedCount(), 800u);
}

}  // namespace
}  // namespace keln::http
