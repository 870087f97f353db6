// keln-test-label: thread
// The machine's source for real, inside a network namespace that the test makes: a veth
// pair brought up and down, an address added and removed, a link deleted.
#include <atlbase.h>
#include <com_layer/NetworkSource.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "ManagerWithEvents.h"
#include "RecordingSink.h"
#include "RtnetlinkSource.h"
#include "support/NetworkNamespace.h"

namespace {

using com_test::RecordingSink;
using com_test::SeenEvent;
using keln::test::NetworkNamespace;

constexpr std::int32_t kSubnetOnly = NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC;

// Waits for links to be running (up, with carrier) as the kernel reports them. A veth's
// carrier follows "link set up" a moment later, so a dump made at once may not show it.
// Made before the links change, so that no change goes by unseen.
class RunningLinks {
 public:
  RunningLinks()
      : mEvents(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)),
        mQuery(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    mSubscribed = mEvents >= 0 && mQuery >= 0 &&
                  bind(mEvents, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RunningLinks() {
    if (mEvents >= 0) close(mEvents);
    if (mQuery >= 0) close(mQuery);
  }
  RunningLinks(const RunningLinks&) = delete;
  RunningLinks& operator=(const RunningLinks&) = delete;

  // True once every named link runs; false when the bound passes first.
  bool WaitFor(const std::vector<std::string>& inNames, std::chrono::milliseconds inBound) {
    if (!mSubscribed) return false;
    const auto deadline = std::chrono::steady_clock::now() + inBound;
    for (;;) {
      if (std::all_of(inNames.begin(), inNames.end(), [this](const std::string& name) { return Runs(name); }))
        return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd watched{mEvents, POLLIN, 0};
      if (poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      char buffer[8192];
      while (recv(mEvents, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }

 private:
  bool Runs(const std::string& inName) const {
    ifreq request{};
    std::strncpy(request.ifr_name, inName.c_str(), IFNAMSIZ - 1);
    if (ioctl(mQuery, SIOCGIFFLAGS, &request) != 0) return false;
    const int needed = IFF_UP | IFF_RUNNING;
    return (request.ifr_flags & needed) == needed;
  }

  const int mEvents;
  const int mQuery;
  bool mSubscribed = false;
};

class RtnetlinkNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELN_REQUIRE_NETWORK_NAMESPACE(mSpace);
    com_layer::SelectNetworkSource(nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    mInitialised = true;
    KELN_REQUIRE_VETH_PAIR(mSpace, "nm-a", "nm-b");
  }
  void TearDown() override {
    mPoint.Release();
    mManager.Release();
    if (mInitialised) CoUninitialize();
  }

  bool Ip(const std::vector<std::string>& inArguments) {
    std::string output;
    const bool ran = mSpace.Ip(inArguments, &output);
    EXPECT_TRUE(ran) << "ip failed: " << output;
    return ran;
  }

  void MakeManager() { com_test::MakeManagerWithEvents(mManager, mPoint); }

  std::vector<GUID> Connected() {
    std::vector<GUID> connected;
    CComPtr<IEnumNetworks> networks;
    EXPECT_EQ(mManager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks), S_OK);
    for (CComPtr<INetwork> network; networks->Next(1, &network, nullptr) == S_OK;) {
      GUID id{};
      network->GetNetworkId(&id);
      connected.push_back(id);
    }
    return connected;
  }

  NetworkNamespace mSpace;
  bool mInitialised = false;
  CComPtr<INetworkListManager> mManager;
  CComPtr<IConnectionPoint> mPoint;
};

TEST_F(RtnetlinkNamespaceTest, ALinkWithAnAddressBecomesANetworkAndStopsBeingOne) {
  MakeManager();
  EXPECT_TRUE(Connected().empty());
  RecordingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(mPoint->Advise(&sink, &cookie), S_OK);
  const GUID a = com_layer::NetworkIdForInterface("nm-a");

  // Up with carrier (the peer is up too) and an address: a network.
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "nm-a"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-b", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "up"}));
  std::vector<SeenEvent> events = sink.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, SeenEvent::Kind::kAdded);
  EXPECT_EQ(events[0].network, a);
  EXPECT_EQ(events[1].kind, SeenEvent::Kind::kConnectivity);
  EXPECT_EQ(events[1].network, a);
  EXPECT_EQ(events[1].value, kSubnetOnly);
  EXPECT_EQ(Connected(), std::vector<GUID>{a});

  // Down: disconnected, still known.
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "down"}));
  events = sink.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, SeenEvent::Kind::kConnectivity);
  EXPECT_EQ(events[2].value, NLM_CONNECTIVITY_DISCONNECTED);
  EXPECT_TRUE(Connected().empty());

  // Up again, then the address goes: connected, then disconnected once more.
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "up"}));
  events = sink.WaitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].value, kSubnetOnly);
  ASSERT_TRUE(Ip({"addr", "del", "10.77.0.1/24", "dev", "nm-a"}));
  events = sink.WaitFor(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].kind, SeenEvent::Kind::kConnectivity);
  EXPECT_EQ(events[4].value, NLM_CONNECTIVITY_DISCONNECTED);

  // A default route through a gateway on the link's subnet reaches the internet.
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "nm-a"}));
  events = sink.WaitFor(6);
  ASSERT_EQ(events.size(), 6u);
  ASSERT_TRUE(Ip({"route", "add", "default", "via", "10.77.0.2", "dev", "nm-a"}));
  events = sink.WaitFor(7);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[6].value, NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);

  // The link goes away (with its peer): deleted and disconnected. The kernel may first
  // report it down, in a message of its own, so the two can come in either order.
  ASSERT_TRUE(Ip({"link", "del", "nm-a"}));
  events = sink.WaitFor(9);
  ASSERT_EQ(events.size(), 9u);
  const bool deletedFirst = events[7].kind == SeenEvent::Kind::kDeleted;
  const SeenEvent& deleted = events[deletedFirst ? 7 : 8];
  const SeenEvent& disconnected = events[deletedFirst ? 8 : 7];
  EXPECT_EQ(deleted.kind, SeenEvent::Kind::kDeleted);
  EXPECT_EQ(disconnected.kind, SeenEvent::Kind::kConnectivity);
  EXPECT_EQ(disconnected.value, NLM_CONNECTIVITY_DISCONNECTED);
  for (const SeenEvent& event : events) EXPECT_EQ(event.network, a);
  EXPECT_EQ(mPoint->Unadvise(cookie), S_OK);
}

// The kernel tells of a port leaving its bridge with a bridge-family RTM_DELLINK; the link
// stays, with its address, and is still a network.
TEST_F(RtnetlinkNamespaceTest, ALinkThatJoinsABridgeAndLeavesItStaysANetwork) {
  std::string output;
  if (!mSpace.Ip({"link", "add", "nm-br", "type", "bridge"}, &output))
    GTEST_SKIP() << "no bridge for this test: " << output;
  MakeManager();
  RecordingSink sink;
  DWORD cookie = 0;
  ASSERT_EQ(mPoint->Advise(&sink, &cookie), S_OK);
  const GUID a = com_layer::NetworkIdForInterface("nm-a");
  const GUID b = com_layer::NetworkIdForInterface("nm-b");
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "nm-a"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-br", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-b", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "up"}));
  std::vector<SeenEvent> events = sink.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].network, a);
  EXPECT_EQ(events[1].value, kSubnetOnly);

  ASSERT_TRUE(Ip({"link", "set", "nm-a", "master", "nm-br"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "nomaster"}));
  // Events come in order: once the peer's arrive, any of nm-a's would have come first.
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.2/24", "dev", "nm-b"}));
  events = sink.WaitFor(4);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2].kind, SeenEvent::Kind::kAdded);
  EXPECT_EQ(events[2].network, b);
  EXPECT_EQ(events[3].network, b);
  std::vector<GUID> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Connected(), expected);
  EXPECT_EQ(mPoint->Unadvise(cookie), S_OK);
}

TEST_F(RtnetlinkNamespaceTest, NetworksThatExistBeforeTheManagerAreListed) {
  RunningLinks links;
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "nm-a"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.2/24", "dev", "nm-b"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-b", "up"}));
  ASSERT_TRUE(links.WaitFor({"nm-a", "nm-b"}, std::chrono::seconds(30)));
  MakeManager();
  std::vector<GUID> expected{com_layer::NetworkIdForInterface("nm-a"),
                             com_layer::NetworkIdForInterface("nm-b")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Connected(), expected);
  // A second manager shares the running source and sees the same.
  CComPtr<INetworkListManager> second;
  ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&second)),
            S_OK);
  CComPtr<IEnumNetworks> networks;
  ASSERT_EQ(second->GetNetworks(NLM_ENUM_NETWORK_ALL, &networks), S_OK);
  INetwork* listed[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(networks->Next(3, listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  for (ULONG i = 0; i < fetched; ++i) listed[i]->Release();
}

// Holds the reader up inside its first event, so that the kernel has to drop what it
// sends meanwhile; then lets it go and keeps what it reports.
class StallingListener final : public com_layer::NetworkListener {
 public:
  void OnNetworkEvent(const com_layer::NetworkEvent& inEvent) override {
    std::unique_lock<std::mutex> hold(mMutex);
    if (!mStalled) {
      mStalled = true;
      mChanged.notify_all();
      mChanged.wait(hold, [this] { return mReleased; });
    }
    if (inEvent.kind == com_layer::NetworkEvent::Kind::kAdded) mAdded.insert(inEvent.network);
    if (inEvent.kind == com_layer::NetworkEvent::Kind::kConnectivityChanged) {
      if (inEvent.connectivity != NLM_CONNECTIVITY_DISCONNECTED) {
        mConnected.insert(inEvent.network);
      } else {
        mConnected.erase(inEvent.network);
      }
    }
    mChanged.notify_all();
  }
  bool WaitUntilStalled() {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, std::chrono::seconds(10), [this] { return mStalled; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }
  std::set<GUID> WaitForAdded(std::size_t inCount) {
    std::unique_lock<std::mutex> hold(mMutex);
    mChanged.wait_for(hold, std::chrono::seconds(10), [&] { return mAdded.size() >= inCount; });
    return mAdded;
  }
  // A network's connectivity comes after its NetworkAdded, in an event of its own.
  std::set<GUID> WaitForConnected(std::size_t inCount) {
    std::unique_lock<std::mutex> hold(mMutex);
    mChanged.wait_for(hold, std::chrono::seconds(10), [&] { return mConnected.size() >= inCount; });
    return mConnected;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStalled = false;
  bool mReleased = false;
  std::set<GUID> mAdded;
  std::set<GUID> mConnected;
};

TEST_F(RtnetlinkNamespaceTest, ChangesTheKernelHadToDropAreFoundByDumpingAgain) {
  auto source = std::make_shared<com_layer::RtnetlinkSource>(1);  // the smallest buffer there is
  StallingListener listener;
  source->Watch(&listener);
  EXPECT_GE(source->DumpsStarted(), 1u);
  ASSERT_TRUE(Ip({"addr", "add", "10.77.0.1/24", "dev", "nm-a"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-b", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "nm-a", "up"}));
  ASSERT_TRUE(listener.WaitUntilStalled());
  // On a busy machine the tiny buffer can overflow before the stall already; what counts
  // is a dump after it.
  const auto dumpsBeforeTheFlood = source->DumpsStarted();

  // Far more than the buffer holds, while nobody reads.
  constexpr int kPairs = 24;
  char path[] = "/tmp/keln-netns-batch-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  close(file);
  {
    std::ofstream batch(path);
    for (int i = 0; i < kPairs; ++i) {
      const std::string a = "nm-x" + std::to_string(i);
      const std::string b = "nm-y" + std::to_string(i);
      batch << "link add " << a << " type veth peer name " << b << "\n"
            << "addr add 10.79." << i << ".1/24 dev " << a << "\n"
            << "link set " << b << " up\n"
            << "link set " << a << " up\n";
    }
  }
  const bool ran = Ip({"-batch", path});
  std::remove(path);
  ASSERT_TRUE(ran);
  listener.Release();

  std::set<GUID> expected{com_layer::NetworkIdForInterface("nm-a")};
  for (int i = 0; i < kPairs; ++i)
    expected.insert(com_layer::NetworkIdForInterface("nm-x" + std::to_string(i)));
  EXPECT_EQ(listener.WaitForAdded(expected.size()), expected);
  // The last one added may not have its connectivity yet: the source's list is read
  // once it has.
  EXPECT_EQ(listener.WaitForConnected(expected.size()), expected);
  EXPECT_GT(source->DumpsStarted(), dumpsBeforeTheFlood);
  std::set<GUID> connected;
  for (const com_layer::NetworkEntry& entry : source->Networks()) {
    if (entry.connectivity != NLM_CONNECTIVITY_DISCONNECTED) connected.insert(entry.network);
  }
  EXPECT_EQ(connected, expected);
  source->Unwatch(&listener);
  EXPECT_TRUE(source->Networks().empty());
}

}  // namespace
