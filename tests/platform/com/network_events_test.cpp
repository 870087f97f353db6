// keln-test-label: thread
// The Network List Manager on a scripted source: what it lists, and how events reach an
// advised sink (on the apartment's thread, in order, never after Unadvise).
#include <atlbase.h>
#include <com_layer/ScriptedNetworkSource.h>
#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <objbase.h>

#include <memory>
#include <thread>

#include "ManagerWithEvents.h"
#include "RecordingSink.h"

namespace {

using com_test::RecordingSink;
using com_test::SeenEvent;
using com_test::TestNetwork;

// Gives each test a scripted source, an initialised apartment and one manager with its
// INetworkEvents connection point. Tests change the source and watch what comes out of the
// manager.
class NetworkEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    com_layer::SelectNetworkSource(mSource);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    com_test::MakeManagerWithEvents(mManager, mPoint);
  }
  void TearDown() override {
    // Both pointers are let go while the apartment still exists; left to the fixture's destructor,
    // they would be released after CoUninitialize.
    mPoint.Release();
    mManager.Release();
    CoUninitialize();
    com_layer::SelectNetworkSource(nullptr);
  }

  // The identifiers GetNetworks lists for the flags, in order, with their IsConnected.
  std::vector<std::pair<GUID, bool>> Listed(NLM_ENUM_NETWORK inFlags) {
    std::vector<std::pair<GUID, bool>> listed;
    CComPtr<IEnumNetworks> networks;
    EXPECT_EQ(mManager->GetNetworks(inFlags, &networks), S_OK);
    for (;;) {
      // A new empty pointer for each pass, so the reference Next hands out is released before the
      // next one is fetched.
      CComPtr<INetwork> network;
      // Asking for one gives S_OK or, at the end, S_FALSE with nothing fetched, so no network is
      // lost by stopping here.
      if (networks->Next(1, &network, nullptr) != S_OK) break;
      GUID id{};
      VARIANT_BOOL connected = VARIANT_FALSE;
      EXPECT_EQ(network->GetNetworkId(&id), S_OK);
      EXPECT_EQ(network->get_IsConnected(&connected), S_OK);
      listed.emplace_back(id, connected == VARIANT_TRUE);
    }
    return listed;
  }

  std::shared_ptr<com_layer::ScriptedNetworkSource> mSource =
      std::make_shared<com_layer::ScriptedNetworkSource>();
  CComPtr<INetworkListManager> mManager;
  CComPtr<IConnectionPoint> mPoint;
};

TEST_F(NetworkEventsTest, GetNetworksChoosesByConnectivity) {
  // Leaves network 1 connected, 2 added but never connected, 3 connected and then dropped, and 4
  // deleted. Only the first three may be listed.
  mSource->SetConnectivity(TestNetwork(1), NLM_CONNECTIVITY_IPV4_INTERNET);
  mSource->Add(TestNetwork(2));
  mSource->SetConnectivity(TestNetwork(3), NLM_CONNECTIVITY_IPV6_SUBNET);
  mSource->SetConnectivity(TestNetwork(3), NLM_CONNECTIVITY_DISCONNECTED);
  mSource->SetConnectivity(TestNetwork(4), NLM_CONNECTIVITY_IPV4_SUBNET);
  mSource->Delete(TestNetwork(4));
  // A deleted network reported disconnected afterwards is not listed again.
  mSource->SetConnectivity(TestNetwork(4), NLM_CONNECTIVITY_DISCONNECTED);

  using Listing = std::vector<std::pair<GUID, bool>>;
  const struct {
    NLM_ENUM_NETWORK flags;
    Listing expected;
  } cases[] = {
      {NLM_ENUM_NETWORK_CONNECTED, {{TestNetwork(1), true}}},
      {NLM_ENUM_NETWORK_DISCONNECTED, {{TestNetwork(2), false}, {TestNetwork(3), false}}},
      {NLM_ENUM_NETWORK_ALL, {{TestNetwork(1), true}, {TestNetwork(2), false}, {TestNetwork(3), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(Listed(c.flags), c.expected);
  }
}

TEST_F(NetworkEventsTest, NextReturnsWhatIsLeftAndSaysWhenItIsFewer) {
  for (std::uint32_t n = 1; n <= 3; ++n)
    mSource->SetConnectivity(TestNetwork(n), NLM_CONNECTIVITY_IPV4_SUBNET);
  CComPtr<IEnumNetworks> networks;
  ASSERT_EQ(mManager->GetNetworks(NLM_ENUM_NETWORK_ALL, &networks), S_OK);
  // Changes after GetNetworks do not reach an enumerator already made.
  mSource->Delete(TestNetwork(2));
  INetwork* batch[2] = {nullptr, nullptr};
  // 9 cannot be a result here, so a count that was not written would show.
  ULONG fetched = 9;
  EXPECT_EQ(networks->Next(2, batch, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  for (INetwork* network : batch) network->Release();
  // Of three networks two are gone, so asking for two more gives one and S_FALSE. Only batch[0] is
  // new; batch[1] must not be touched.
  EXPECT_EQ(networks->Next(2, batch, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  GUID last{};
  batch[0]->GetNetworkId(&last);
  // The third one listed is network 3 although 2 has been deleted since, because the enumerator
  // keeps the list it was made with.
  EXPECT_EQ(last, TestNetwork(3));
  batch[0]->Release();
  EXPECT_EQ(networks->Next(1, batch, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Without a place for the count the caller could not tell how many came, so null is accepted
  // only when one is asked for, as Listed does.
  EXPECT_EQ(networks->Next(2, batch, nullptr), E_POINTER);
}

TEST_F(NetworkEventsTest, EventsReachTheSinkInOrderOnTheApartmentThread) {
  RecordingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(mPoint->Advise(&sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(sink.References(), 1u);  // the connection point's

  // Raised from another thread, delivered on neither.
  std::thread([&] {
    for (std::uint32_t n = 1; n <= 50; ++n) {
      mSource->Add(TestNetwork(n));
      mSource->SetConnectivity(TestNetwork(n), static_cast<NLM_CONNECTIVITY>(n));
    }
    // The last event: 50 networks with two events each, then this one, make 101.
    mSource->Delete(TestNetwork(7));
  }).join();
  const std::vector<SeenEvent> events = sink.WaitFor(101);
  // WaitFor also returns when its time runs out, so the size is checked before anything is
  // indexed.
  ASSERT_EQ(events.size(), 101u);
  for (std::uint32_t n = 1; n <= 50; ++n) {
    SCOPED_TRACE(n);
    // Network n fills positions 2(n - 1) and 2(n - 1) + 1: network 1 has 0 and 1, network 50 has
    // 98 and 99, and the deletion is at 100.
    const SeenEvent& added = events[2 * (n - 1)];
    const SeenEvent& changed = events[2 * (n - 1) + 1];
    EXPECT_EQ(added.kind, SeenEvent::Kind::kAdded);
    EXPECT_EQ(added.network, TestNetwork(n));
    EXPECT_EQ(changed.kind, SeenEvent::Kind::kConnectivity);
    EXPECT_EQ(changed.value, static_cast<std::int32_t>(n));
  }
  EXPECT_EQ(events.back().kind, SeenEvent::Kind::kDeleted);
  EXPECT_EQ(events.back().network, TestNetwork(7));
  for (const SeenEvent& event : events) {
    // All events share one thread, and it is not the one that runs the test.
    EXPECT_EQ(event.thread, events.front().thread);
    EXPECT_NE(event.thread, std::this_thread::get_id());
  }

  EXPECT_EQ(mPoint->Unadvise(cookie), S_OK);
  EXPECT_EQ(sink.References(), 0u);
  // A cookie is good for one Unadvise only.
  EXPECT_EQ(mPoint->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

TEST_F(NetworkEventsTest, NoEventReachesTheSinkOnceUnadviseHasReturned) {
  // A source raising without pause while sinks come and go.
  std::atomic<bool> raising{true};
  std::thread raiser([&] {
    // Runs until the flag is cleared after the last round, so each Advise and Unadvise below
    // competes with new events.
    for (std::uint32_t n = 0; raising.load(); ++n) {
      mSource->SetConnectivity(TestNetwork(n % 8), static_cast<NLM_CONNECTIVITY>(n % 2 ? 0x40 : 0));
    }
  });
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    RecordingSink sink;
    DWORD cookie = 0;
    ASSERT_EQ(mPoint->Advise(&sink, &cookie), S_OK);
    // Even rounds unadvise a sink that is already receiving; odd rounds do so right after Advise,
    // when a first event may still be on its way.
    if (round % 2 == 0) sink.WaitFor(1);
    ASSERT_EQ(mPoint->Unadvise(cookie), S_OK);
    // Closed only after Unadvise has returned, so an event delivered while it ran is not counted
    // as late.
    sink.Close();
    EXPECT_EQ(sink.References(), 0u);
    // Anything still queued for it would arrive now, ahead of this sink's events.
    RecordingSink later;
    ASSERT_EQ(mPoint->Advise(&later, &cookie), S_OK);
    // Gives leftover events time to be delivered before the late count is read, while sink is
    // still alive to record them.
    later.WaitFor(1);
    ASSERT_EQ(mPoint->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.EventsAfterClose(), 0u);
  }
  raising = false;
  raiser.join();
}

TEST_F(NetworkEventsTest, TheLastUninitialiseDisconnectsAndReleasesTheSinks) {
  RecordingSink sink;
  DWORD cookie = 0;
  HRESULT advised = E_FAIL;
  std::thread other([&] {
    // A second apartment, on its own thread, advised on the same point.
    CoInitialize(nullptr);
    advised = mPoint->Advise(&sink, &cookie);
    CoInitialize(nullptr);
    // Undoes only the nested CoInitialize (2 to 1), so the connection has to survive it.
    CoUninitialize();
    EXPECT_EQ(sink.References(), 1u);  // still initialised once
    CoUninitialize();
  });
  // After the join, advised, cookie and the sink can be read here without a lock.
  other.join();
  ASSERT_EQ(advised, S_OK);
  EXPECT_EQ(sink.References(), 0u);
  sink.Close();
  mSource->SetConnectivity(TestNetwork(1), NLM_CONNECTIVITY_IPV4_INTERNET);
  // The connection is gone: its cookie no longer names one.
  EXPECT_EQ(mPoint->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(sink.EventsAfterClose(), 0u);
}

TEST_F(NetworkEventsTest, AdviseNeedsAnInitialisedThreadAndAnEventSink) {
  RecordingSink sink;
  // Starts at a non-zero value, so the zero expected below proves that the refused Advise cleared
  // it.
  DWORD cookie = 5;
  HRESULT result = S_OK;
  std::thread([&] { result = mPoint->Advise(&sink, &cookie); }).join();
  EXPECT_EQ(result, CO_E_NOTINITIALIZED);
  EXPECT_EQ(cookie, 0u);
  // The manager itself serves as an object that has IUnknown but not INetworkEvents.
  CComPtr<IUnknown> notASink;
  ASSERT_EQ(mManager.QueryInterface(IID_IUnknown, &notASink), S_OK);
  EXPECT_EQ(mPoint->Advise(notASink, &cookie), E_NOINTERFACE);
  // Neither refused call may leave a reference behind.
  EXPECT_EQ(sink.References(), 0u);
}

TEST_F(NetworkEventsTest, AManagerWatchesItsSourceUntilItsLastReferenceGoes) {
  // The one watcher is the manager made by the fixture.
  EXPECT_EQ(mSource->WatcherCount(), 1u);
  RecordingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(mPoint->Advise(&sink, &cookie), S_OK);
  // TearDown releases both again, which does nothing on an empty CComPtr.
  mPoint.Release();
  mManager.Release();
  // Released while advised: the sink is let go of with it.
  EXPECT_EQ(mSource->WatcherCount(), 0u);
  EXPECT_EQ(sink.References(), 0u);
}

}  // namespace
