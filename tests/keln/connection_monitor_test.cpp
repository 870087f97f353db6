// keln-test-label: thread
// The connection monitor: counted start and stop, the network state, and a message on the
// host's UI thread for every connectivity change, from a scripted network source and, in
// a network namespace of the test's own, from the kernel.
#include <atlbase.h>
#include <com_layer/NetworkSource.h>
#include <com_layer/ScriptedNetworkSource.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "keln/ConnectionMonitor.h"
#include "platform/com/ManagerWithEvents.h"
#include "platform/com/RecordingSink.h"
#include "platform/morva/ChildProcess.h"
#include "support/NetworkNamespace.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

namespace monitor = keln::ConnectionMonitor;
using monitor::ConnectionChangedMessage;

// Only the first field varies, so equal numbers name the same network and different numbers
// different ones.
GUID Network(std::uint32_t inNumber) { return GUID{inNumber, 0xbeef, 0x4e00, {0x80, 0, 0, 0, 0, 0, 0, 1}}; }

// Subscribes to the monitor's current station and keeps every message delivered there.
class MessageCatcher {
 public:
  // Binds to the station that exists at this moment, so the monitor has to be started first; a
  // later start has a new station and needs a new catcher. The callback captures this, which is
  // why the destructor unsubscribes.
  MessageCatcher() {
    mSubscription =
        morva::messaging::Subscribe(monitor::GetStationID(), [this](const morva::messaging::Message& m) {
          const auto* changed = dynamic_cast<const ConnectionChangedMessage*>(&m);
          ASSERT_NE(changed, nullptr);
          EXPECT_EQ(changed->GetMessageID(), ConnectionChangedMessage::MessageID());
          mConnected.push_back(changed->connected);
        });
  }
  ~MessageCatcher() { morva::messaging::Unsubscribe(mSubscription); }
  bool Subscribed() const { return mSubscription != 0; }

  // Runs the UI loop until inCount messages have arrived, for at most ten seconds.
  const std::vector<bool>& WaitFor(std::size_t inCount) {
    // Messages are handed to the callback while this loop pumps, in slices of 50 ms up to the
    // deadline. The list may hold more than inCount entries, and comparing it whole lets an extra
    // message fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mConnected.size() < inCount && std::chrono::steady_clock::now() < deadline) {
      morva::messaging::PumpUIThreadMessages(50);
    }
    return mConnected;
  }

 private:
  std::uint64_t mSubscription = 0;
  std::vector<bool> mConnected;
};

// ATL counts the COM objects that are alive on its module. A return to 0 after Stop shows that the
// monitor has released its event sink.
long ModuleLocks() { return _pAtlModule.load()->GetLockCount(); }

class ConnectionMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source has to be selected before Start, which attaches its watcher to the source in use
    // at the time.
    com_layer::SelectNetworkSource(mSource);
    morva::messaging::PumpUIThreadMessages(0);  // nothing left over from an earlier test
  }
  void TearDown() override { com_layer::SelectNetworkSource(nullptr); }

  std::shared_ptr<com_layer::ScriptedNetworkSource> mSource =
      std::make_shared<com_layer::ScriptedNetworkSource>();
};

// The state before the process ever started the monitor: checked in a fresh process.
TEST_F(ConnectionMonitorTest, StateIsUndeterminedBeforeAnyStart) {
  // The parent runs this same test again in a child process and checks its exit code; the child
  // skips the branch and does the real checks. The name passed has to match the test's own name.
  if (!morva::testing::InChildProcess()) {
    EXPECT_EQ(morva::testing::RunTestInChild("ConnectionMonitorTest.StateIsUndeterminedBeforeAnyStart", {}),
              morva::testing::kChildPassed);
    return;
  }
  EXPECT_EQ(monitor::GetNetworkState(), kNetworkState_Undetermined);
  EXPECT_EQ(monitor::GetStationID(), morva::utility::ImmutableString());
  EXPECT_EQ(monitor::GetConnectionType(), static_cast<ConnectionType>(4));
  morva::testing::FinishChild();
}

TEST_F(ConnectionMonitorTest, OnlyTheStopThatMatchesTheFirstStartStopsIt) {
  monitor::Start();
  const morva::utility::ImmutableString first = monitor::GetStationID();
  EXPECT_NE(first, morva::utility::ImmutableString());
  EXPECT_EQ(mSource->WatcherCount(), 1u);
  EXPECT_EQ(ModuleLocks(), 1);  // the event sink

  // The second Start raises the count to 2 and changes nothing else: same station, still one
  // watcher. The next Stop brings it back to 1, so changes are still delivered below.
  monitor::Start();
  EXPECT_EQ(monitor::GetStationID(), first);
  EXPECT_EQ(mSource->WatcherCount(), 1u);
  monitor::Stop();
  EXPECT_EQ(mSource->WatcherCount(), 1u);
  {
    MessageCatcher catcher;
    ASSERT_TRUE(catcher.Subscribed());
    mSource->SetConnectivity(Network(1), NLM_CONNECTIVITY_IPV4_INTERNET);
    EXPECT_EQ(catcher.WaitFor(1), std::vector<bool>{true});
  }

  monitor::Stop();
  // Sink, manager and station are gone; the state keeps its last value.
  EXPECT_EQ(mSource->WatcherCount(), 0u);
  EXPECT_EQ(ModuleLocks(), 0);
  // A subscription to a station that no longer exists returns 0.
  EXPECT_EQ(morva::messaging::Subscribe(first, [](const morva::messaging::Message&) {}), 0u);
  EXPECT_EQ(monitor::GetNetworkState(), kNetworkState_Connected);

  // A later start has a station of its own.
  monitor::Start();
  EXPECT_NE(monitor::GetStationID(), first);
  EXPECT_EQ(mSource->WatcherCount(), 1u);
  monitor::Stop();
  EXPECT_EQ(ModuleLocks(), 0);
}

TEST_F(ConnectionMonitorTest, EveryConnectivityChangePostsTheStateAfterIt) {
  enum class Op { kAdd, kDelete, kConnect, kDisconnect };
  struct Step {
    Op op;
    std::uint32_t network;
    // The true and false in the table convert to 1 and 0, which leaves -1 free for a step that
    // posts nothing.
    int posts;  // -1: no message; else the message's connected flag
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> connectedAtStart;
    NetworkState stateAtStart;
    std::vector<Step> steps;
    NetworkState stateAtEnd;
  };
  const Case cases[] = {
      {"no network at the start, then one connects",
       {},
       kNetworkState_NotConnected,
       {{Op::kConnect, 1, true}},
       kNetworkState_Connected},
      {"one of two disconnects, then the other",
       {1, 2},
       kNetworkState_Connected,
       {{Op::kDisconnect, 1, true}, {Op::kDisconnect, 2, false}},
       kNetworkState_NotConnected},
      {"an added network counts at the next change",
       {},
       kNetworkState_NotConnected,
       {{Op::kAdd, 1, -1}, {Op::kDisconnect, 2, true}},
       kNetworkState_Connected},
      {"a deleted network stops counting at the next change",
       {1},
       kNetworkState_Connected,
       {{Op::kDelete, 1, -1}, {Op::kDisconnect, 2, false}},
       kNetworkState_NotConnected},
      {"a message also when the state stays the same",
       {1},
       kNetworkState_Connected,
       {{Op::kConnect, 1, true}, {Op::kConnect, 2, true}, {Op::kDisconnect, 3, true}},
       kNetworkState_Connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh source for each case, or networks from the case before would still count.
    mSource = std::make_shared<com_layer::ScriptedNetworkSource>();
    com_layer::SelectNetworkSource(mSource);
    for (std::uint32_t network : c.connectedAtStart) {
      // These changes come before Start, so they produce no messages. Connectivity limited to the
      // subnet is already enough for the state to be connected.
      mSource->SetConnectivity(Network(network), NLM_CONNECTIVITY_IPV4_SUBNET);
    }
    // Known but disconnected at the start: not counted.
    mSource->Add(Network(99));
    monitor::Start();
    EXPECT_EQ(monitor::GetNetworkState(), c.stateAtStart);
    MessageCatcher catcher;
    ASSERT_TRUE(catcher.Subscribed());
    std::vector<bool> expected;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::kAdd:
          // Adding posts nothing by itself. In the third case network 1 is added, and the event
          // for network 2 makes the monitor look again; 1 now counts, so the message says true
          // although the event itself was a disconnect.
          mSource->Add(Network(step.network));
          break;
        case Op::kDelete:
          // Deleting is silent as well: the state is brought up to date by the next change, which
          // then says false.
          mSource->Delete(Network(step.network));
          break;
        case Op::kConnect:
          mSource->SetConnectivity(Network(step.network), NLM_CONNECTIVITY_IPV4_INTERNET);
          break;
        case Op::kDisconnect:
          mSource->SetConnectivity(Network(step.network), NLM_CONNECTIVITY_DISCONNECTED);
          break;
      }
      if (step.posts >= 0) expected.push_back(step.posts == 1);
    }
    EXPECT_EQ(catcher.WaitFor(expected.size()), expected);
    EXPECT_EQ(monitor::GetNetworkState(), c.stateAtEnd);
    EXPECT_EQ(monitor::GetConnectionType(), static_cast<ConnectionType>(4));
    monitor::Stop();
    EXPECT_EQ(ModuleLocks(), 0);
  }
}

// A host's UI thread usually holds an apartment of its own, so the monitor's CoUninitialize
// does not end it. Sinks are the only objects that lock keln's module, and a manager
// watches its source from its making to its end: the two counts are the live objects.
TEST_F(ConnectionMonitorTest, StopLetsGoOfSinkAndManagerWhenTheThreadKeepsItsApartment) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  struct Leave {
    ~Leave() { CoUninitialize(); }
  } leave;
  for (int cycle = 0; cycle < 10; ++cycle) {
    monitor::Start();
    monitor::Stop();
  }
  EXPECT_EQ(ModuleLocks(), 0);
  EXPECT_EQ(mSource->WatcherCount(), 0u);

  monitor::Start();
  {
    MessageCatcher catcher;
    ASSERT_TRUE(catcher.Subscribed());
    // Advised after the monitor's sink, in the same apartment: once it has the event, every
    // sink before it has had it too, and posted what it posts.
    com_test::RecordingSink last;
    CComPtr<INetworkListManager> manager;
    CComPtr<IConnectionPoint> point;
    com_test::MakeManagerWithEvents(manager, point);
    ASSERT_NE(point.p, nullptr);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(&last, &cookie), S_OK);
    mSource->SetConnectivity(Network(1), NLM_CONNECTIVITY_IPV4_INTERNET);
    EXPECT_EQ(last.WaitFor(1).size(), 1u);
    EXPECT_EQ(catcher.WaitFor(1), std::vector<bool>{true});
    morva::messaging::PumpUIThreadMessages(0);
    EXPECT_EQ(catcher.WaitFor(1), std::vector<bool>{true});
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
  }
  monitor::Stop();
  EXPECT_EQ(ModuleLocks(), 0);
  EXPECT_EQ(mSource->WatcherCount(), 0u);
}

// A host that exits without stopping the monitor: it is released as the library's statics
// go (sink, manager, apartment), without a crash or a hang.
TEST_F(ConnectionMonitorTest, AMonitorLeftRunningIsReleasedAtExit) {
  if (!morva::testing::InChildProcess()) {
    EXPECT_EQ(morva::testing::RunTestInChild("ConnectionMonitorTest.AMonitorLeftRunningIsReleasedAtExit", {}),
              morva::testing::kChildPassed);
    return;
  }
  monitor::Start();
  MessageCatcher catcher;
  mSource->SetConnectivity(Network(1), NLM_CONNECTIVITY_IPV4_INTERNET);
  EXPECT_EQ(catcher.WaitFor(1), std::vector<bool>{true});
  // Events still on their way while the process ends.
  for (std::uint32_t n = 2; n < 50; ++n) mSource->SetConnectivity(Network(n), NLM_CONNECTIVITY_IPV4_SUBNET);
  // std::exit destroys statics but not the locals of this function, so the catcher is still
  // subscribed and the monitor still running when the library's statics go. The exit code has to
  // carry failures itself, since control does not return to googletest.
  std::exit(HasFailure() ? 1 : morva::testing::kChildPassed);  // runs the static destructors
}

TEST_F(ConnectionMonitorTest, TheMessageIdentifierIsTheOneTheHostDerives) {
  // The identifier is a hash of the type's name as the compiler spells it, so renaming the class
  // or moving it to another namespace changes the identifier.
  EXPECT_EQ(ConnectionChangedMessage::MessageID(),
            morva::messaging::HashMessageTypeNameToMessageID(typeid(ConnectionChangedMessage).name()));
  const ConnectionChangedMessage message(ConnectionChangedMessage::MessageID(), true);
  std::unique_ptr<morva::messaging::Message> copy(message.Clone());
  const auto* cloned = dynamic_cast<const ConnectionChangedMessage*>(copy.get());
  ASSERT_NE(cloned, nullptr);
  EXPECT_TRUE(cloned->connected);
  EXPECT_EQ(cloned->GetMessageID(), message.GetMessageID());
}

TEST_F(ConnectionMonitorTest, AStopWithoutAStartIsIgnoredWithAWarning) {
  const std::string warning = "keln::ConnectionMonitor::Stop without a matching Start; ignored\r\n";
  test::TraceRecorder traces("keln::ConnectionMonitor:4");
  monitor::Stop();
  EXPECT_EQ(traces.CountEndingWith(warning), 1u);
  monitor::Stop();
  EXPECT_EQ(traces.CountEndingWith(warning), 2u);
  // The count stayed at zero: the next Start starts the monitor.
  monitor::Start();
  // Had the two extra Stops lowered the count to -2, this Start would not have counted as the
  // first one and no watcher would be there.
  EXPECT_EQ(mSource->WatcherCount(), 1u);
  MessageCatcher catcher;
  ASSERT_TRUE(catcher.Subscribed());
  monitor::Stop();
  EXPECT_EQ(mSource->WatcherCount(), 0u);
  EXPECT_EQ(traces.CountEndingWith(warning), 2u);
  monitor::Stop();
  EXPECT_EQ(traces.CountEndingWith(warning), 3u);
}

TEST_F(ConnectionMonitorTest, StateAndStationCanBeReadFromAnyThreadWhileItStartsAndStops) {
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> reads{0};
  std::thread reader([&] {
    while (reading.load()) {
      const morva::utility::ImmutableString station = monitor::GetStationID();
      const NetworkState state = monitor::GetNetworkState();
      EXPECT_LE(static_cast<int>(state), static_cast<int>(kNetworkState_Undetermined));
      EXPECT_EQ(monitor::GetConnectionType(), static_cast<ConnectionType>(4));
      // Comparing the string with itself reads its text, so the copy has to stay valid after the
      // monitor that made it has stopped. It also counts the reads, which the main thread waits
      // for.
      reads += station.Compare(station) == 0 ? 1 : 0;
    }
  });
  for (int round = 0; round < 50; ++round) {
    monitor::Start();
    // Even rounds disconnect and odd ones connect, so the state the reader sees can keep changing.
    mSource->SetConnectivity(Network(1),
                             round % 2 ? NLM_CONNECTIVITY_IPV4_INTERNET : NLM_CONNECTIVITY_DISCONNECTED);
    monitor::Stop();
  }
  // Let the reader overlap at least one start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reads.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  monitor::Start();
  monitor::Stop();
  // The flag must be cleared before join, or the reader's loop would not end.
  reading = false;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(ModuleLocks(), 0);
  morva::messaging::PumpUIThreadMessages(0);
}

TEST_F(ConnectionMonitorTest, AVethLinkInANetworkNamespacePostsItsConnectivity) {
  test::NetworkNamespace space;
  KELN_REQUIRE_NETWORK_NAMESPACE(space);
  // Drops the scripted source chosen in SetUp, so the events in this test come from the kernel.
  com_layer::SelectNetworkSource(nullptr);
  std::string output;
  const auto ip = [&](const std::vector<std::string>& inArguments) {
    const bool ran = space.Ip(inArguments, &output);
    EXPECT_TRUE(ran) << output;
    return ran;
  };
  KELN_REQUIRE_VETH_PAIR(space, "nm-a", "nm-b");
  ASSERT_TRUE(ip({"addr", "add", "10.78.0.1/24", "dev", "nm-a"}));
  monitor::Start();
  EXPECT_EQ(monitor::GetNetworkState(), kNetworkState_NotConnected);
  MessageCatcher catcher;
  ASSERT_TRUE(catcher.Subscribed());

  // A veth end has a carrier only while both ends are up. With nm-b raised first, nm-a stays down
  // until its own turn, so the end with the address connects in one step.
  ASSERT_TRUE(ip({"link", "set", "nm-b", "up"}));
  ASSERT_TRUE(ip({"link", "set", "nm-a", "up"}));
  EXPECT_EQ(catcher.WaitFor(1), std::vector<bool>{true});
  EXPECT_EQ(monitor::GetNetworkState(), kNetworkState_Connected);

  ASSERT_TRUE(ip({"link", "set", "nm-a", "down"}));
  // WaitFor returns the whole history, so the first true is still in it. The extra parentheses
  // keep the macro from splitting the braces at the comma.
  EXPECT_EQ(catcher.WaitFor(2), (std::vector<bool>{true, false}));
  EXPECT_EQ(monitor::GetNetworkState(), kNetworkState_NotConnected);
  monitor::Stop();
  EXPECT_EQ(ModuleLocks(), 0);
}

}  // namespace
}  // namespace keln
