// keln-test-label: thread
#include "morva/messaging/Messaging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morva::messaging;
using morva::utility::ImmutableString;

// Upper limit for waits on another thread. A passing test goes on as soon as its message arrives,
// so the size costs time only on failure.
constexpr std::uint32_t kPatienceMs = 10000;

// Passing the struct itself to MessageImpl lets the base supply an identifier and a Clone for this
// exact type.
struct ConnectivityMessage : MessageImpl<ConnectivityMessage> {
  explicit ConnectivityMessage(bool isConnected) : connected(isConnected) {}
  bool connected;
};

struct OtherMessage : MessageImpl<OtherMessage> {};

// What subscribers saw, from any thread.
class Recorder {
 public:
  // The returned subscriber holds a pointer to this recorder and its own copy of the name, so the
  // recorder must outlive any delivery. Casting the pointer gives null for another message type,
  // which is then noted as ":other".
  Subscriber For(const std::string& name) {
    return [this, name](const Message& message) {
      std::lock_guard<std::mutex> hold(mMutex);
      const auto* connectivity = dynamic_cast<const ConnectivityMessage*>(&message);
      mEvents.push_back(name + (connectivity ? (connectivity->connected ? ":up" : ":down") : ":other"));
      mThreads.push_back(std::this_thread::get_id());
    };
  }
  // Returns a copy made under the lock, so a test can compare it while other threads may still
  // deliver.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mEvents;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mThreads;
  }

 private:
  // Guards both vectors, which grow together: entry i of mThreads is the thread that delivered
  // entry i of mEvents.
  std::mutex mMutex;
  std::vector<std::string> mEvents;
  std::vector<std::thread::id> mThreads;
};

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A station of its own keeps a test's subscribers apart from those of other tests, while the
    // queue of posted messages is shared.
    station = RegisterUniqueStation();
    PumpUIThreadMessages(0);  // nothing left over from elsewhere
  }
  void TearDown() override {
    // Disposing first makes the pump drop leftover messages. In the other order they would reach
    // subscribers whose captured test locals have already ended.
    DisposeStation(station);
    PumpUIThreadMessages(0);
  }

  ImmutableString station;
  Recorder recorder;
};

TEST(MessageIdentityTest, TypeNamesHashToStableNonZeroIdentifiers) {
  // The type's typeid name is the hash input, so the static MessageID, the virtual-style call on
  // an object and this direct hash must agree.
  const std::uint32_t id = HashMessageTypeNameToMessageID(typeid(ConnectivityMessage).name());
  EXPECT_NE(id, 0u);
  EXPECT_EQ(ConnectivityMessage::MessageID(), id);
  EXPECT_EQ(ConnectivityMessage(true).GetMessageID(), id);
  EXPECT_NE(OtherMessage().GetMessageID(), id);
  // FNV-1a of "a".
  EXPECT_EQ(HashMessageTypeNameToMessageID("a"), 0xE40C292Cu);
  EXPECT_EQ(HashMessageTypeNameToMessageID(""), 2166136261u);
}

TEST(MessageIdentityTest, CloneIsAHeapCopyOfTheWholeMessage) {
  const ConnectivityMessage original(true);
  Message* copy = original.Clone();
  auto* typed = dynamic_cast<ConnectivityMessage*>(copy);
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->connected);
  EXPECT_EQ(copy->GetMessageID(), original.GetMessageID());
  // The clone's real type is a wrapper that still casts to ConnectivityMessage, as the cast above
  // shows.
  EXPECT_NE(dynamic_cast<DynamicallyAllocatedMessage<ConnectivityMessage>*>(copy), nullptr);
  // The caller owns the clone and deletes it through the base pointer.
  delete copy;
}

TEST(StationTest, UniqueStationsHaveNamesOfTheirOwn) {
  const ImmutableString first = RegisterUniqueStation();
  const ImmutableString second = RegisterUniqueStation();
  EXPECT_FALSE(first.IsNull());
  EXPECT_NE(first, second);
  DisposeStation(first);
  const ImmutableString third = RegisterUniqueStation();
  // A disposed name is not given out again, so a holder of the old name cannot reach a newer
  // station.
  EXPECT_NE(third, first);
  DisposeStation(second);
  DisposeStation(third);
}

// The events are complete when BroadcastMessage returns, with no pump needed, in the order of
// subscription.
TEST_F(MessagingTest, BroadcastReachesEverySubscriberOnTheCallingThreadInOrder) {
  Subscribe(station, recorder.For("a"));
  Subscribe(station, recorder.For("b"));
  BroadcastMessage(station, ConnectivityMessage(false));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"a:down", "b:down"}));
  for (auto id : recorder.Threads()) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(MessagingTest, APostFromAnotherThreadIsDeliveredOnTheUIThread) {
  std::promise<std::thread::id> delivered;
  Subscribe(station, [&](const Message& message) {
    EXPECT_TRUE(static_cast<const ConnectivityMessage&>(message).connected);
    delivered.set_value(std::this_thread::get_id());
  });
  // The thread that runs the loop acts as the UI thread. It need not have started before the post,
  // since the message waits in the queue.
  std::thread ui([] { RunUIThreadLoop(); });
  const std::thread::id uiId = ui.get_id();
  std::thread poster(
      [this] { EXPECT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(true), true)); });
  poster.join();
  auto future = delivered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  EXPECT_EQ(future.get(), uiId);
  StopUIThreadLoop();
  // Joined before the promise that the subscriber captures goes out of scope.
  ui.join();
}

// The last argument of the post selects broadcast. With false, "up" goes to the first subscriber
// only; with true, "down" goes to both.
TEST_F(MessagingTest, APostGoesToAllSubscribersOnlyWhenBroadcast) {
  Subscribe(station, recorder.For("first"));
  Subscribe(station, recorder.For("second"));
  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(true), false));
  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(false), true));
  EXPECT_TRUE(recorder.Events().empty());  // nothing before the UI thread runs
  // The pump counts messages, not calls: two messages here make three calls.
  EXPECT_EQ(PumpUIThreadMessages(0), 2u);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"first:up", "first:down", "second:down"}));
}

// The message is copied at the post: the caller's object may be gone at delivery.
TEST_F(MessagingTest, APostedMessageIsACopy) {
  Subscribe(station, recorder.For("s"));
  {
    ConnectivityMessage message(true);
    ASSERT_TRUE(PostMessageToUIThread(station, message, false));
    // Changes the caller's object after the post. The expected "s:up" shows that the queued copy
    // kept the old value.
    message.connected = false;
  }
  EXPECT_EQ(PumpUIThreadMessages(0), 1u);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"s:up"}));
}

TEST_F(MessagingTest, ADisposedStationTakesNoPostsAndDropsWhatWasQueued) {
  Subscribe(station, recorder.For("s"));
  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(true), true));
  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(true), false));
  DisposeStation(station);
  // Messages dropped for a disposed station still count as taken from the queue, although no
  // subscriber runs.
  EXPECT_EQ(PumpUIThreadMessages(0), 2u);
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_FALSE(PostMessageToUIThread(station, ConnectivityMessage(true), true));
  // Zero is the identifier for a refused subscription, as it also is for an empty Subscriber.
  EXPECT_EQ(Subscribe(station, recorder.For("late")), 0u);
  BroadcastMessage(station, ConnectivityMessage(true));
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(MessagingTest, AnUnsubscribedSubscriberIsNotCalledEvenWithinTheSameBroadcast) {
  std::uint64_t second = 0;
  // Captures second by reference, as its identifier is assigned only on the next line. By the time
  // of the broadcast it names the subscriber due to run next.
  Subscribe(station, [&](const Message&) { Unsubscribe(second); });
  second = Subscribe(station, recorder.For("second"));
  Subscribe(station, recorder.For("third"));
  BroadcastMessage(station, ConnectivityMessage(true));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"third:up"}));
  EXPECT_EQ(Subscribe(station, Subscriber()), 0u);
}

// No lock is held while a subscriber runs: it may use the messaging itself.
TEST_F(MessagingTest, SubscribersMayCallBackIntoTheMessaging) {
  const ImmutableString other = RegisterUniqueStation();
  Subscribe(other, recorder.For("other"));
  // In the first broadcast "other" gets the message, then "added" is subscribed but not called, as
  // that broadcast is already running. In the second, "other" is disposed and silent, and the
  // "added" from the first round is called once; the one subscribed now waits for a further
  // message.
  Subscribe(station, [&](const Message& message) {
    BroadcastMessage(other, message);
    Subscribe(station, recorder.For("added"));
    DisposeStation(other);
  });
  BroadcastMessage(station, ConnectivityMessage(true));
  BroadcastMessage(station, ConnectivityMessage(false));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"other:up", "added:down"}));
}

TEST_F(MessagingTest, AThrowingSubscriberNeitherStopsTheOthersNorTheLoop) {
  Subscribe(station, [](const Message&) { throw std::runtime_error("subscriber failed"); });
  Subscribe(station, recorder.For("after"));
  // The exception reaches the broadcaster only after the remaining subscribers have run, so
  // "after" is still notified.
  EXPECT_THROW(BroadcastMessage(station, ConnectivityMessage(true)), std::runtime_error);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"after:up"}));

  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(false), true));
  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(true), true));
  // From the queue the exception does not leave the pump, and the second message is delivered
  // despite the failure on the first.
  EXPECT_EQ(PumpUIThreadMessages(0), 2u);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"after:up", "after:down", "after:up"}));
}

TEST_F(MessagingTest, PumpWaitsBoundedlyForTheFirstMessage) {
  // With a wait of 0 an empty queue returns at once; with 1 the pump gives up after about a
  // millisecond.
  EXPECT_EQ(PumpUIThreadMessages(0), 0u);
  EXPECT_EQ(PumpUIThreadMessages(1), 0u);
  Subscribe(station, recorder.For("s"));
  // Holds the post back until the pump is about to start. Whether the message arrives before or
  // during the wait, one delivery is expected.
  std::promise<void> pumping;
  std::thread poster([&] {
    pumping.get_future().wait();
    PostMessageToUIThread(station, ConnectivityMessage(true), true);
  });
  pumping.set_value();
  const std::size_t delivered = PumpUIThreadMessages(kPatienceMs);
  poster.join();
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"s:up"}));
}

TEST_F(MessagingTest, AStopRequestedBeforeTheLoopEndsItAtOnceAndKeepsTheQueue) {
  Subscribe(station, recorder.For("s"));
  // The request is remembered until a loop takes it up. That loop returns without delivering, and
  // the message posted in between stays queued for the later pump.
  StopUIThreadLoop();
  ASSERT_TRUE(PostMessageToUIThread(station, ConnectivityMessage(true), true));
  RunUIThreadLoop();  // returns at once: the stop is pending
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(PumpUIThreadMessages(0), 1u);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"s:up"}));
}

TEST_F(MessagingTest, ManyPostersAllReachTheLoop) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  std::atomic<int> received{0};
  std::promise<void> all;
  Subscribe(station, [&](const Message&) {
    // The total is 4 * 500 = 2000. Testing for equality sets the promise once, as a second
    // set_value would throw.
    if (++received == kPosters * kEach) all.set_value();
  });
  std::thread ui([] { RunUIThreadLoop(); });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        PostMessageToUIThread(station, ConnectivityMessage(i % 2 == 0), p % 2 == 0);
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(all.get_future().wait_for(std::chrono::milliseconds(kPatienceMs)), std::future_status::ready);
  // Stopping only after the total is reached matters, because a stop may leave queued messages
  // undelivered.
  StopUIThreadLoop();
  ui.join();
  // Checked again after the join, to catch a message delivered twice after the total was reached.
  EXPECT_EQ(received.load(), kPosters * kEach);
}

}  // namespace
