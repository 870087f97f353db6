// From rtnetlink messages to networks: what makes an interface a network, its
// connectivity, and the events that follow a change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "LinkTable.h"

namespace {

using com_layer::InterfaceView;
using com_layer::LinkTable;
using com_layer::NetworkEvent;
using com_layer::NetworkIdForInterface;

// The payload of one message: a family header, then attributes.
class Payload {
 public:
  // Takes any rtnetlink family header (ifinfomsg, ifaddrmsg, rtmsg) as raw bytes. Calls can be
  // chained because each attribute method returns the payload itself.
  template <class Header>
  explicit Payload(const Header& inHeader) {
    Append(&inHeader, sizeof inHeader);
  }
  Payload& Attribute(std::uint16_t inType, const void* inData, std::size_t inSize) {
    // The length covers the 4-byte header and the data but not the padding after it. The name
    // "eth0" with its terminator is 5 bytes, so the length says 9 while Append stores 12.
    rtattr header{static_cast<unsigned short>(((sizeof(rtattr) + 3u) & ~std::size_t{3}) + inSize), inType};
    Append(&header, sizeof header);
    Append(inData, inSize);
    return *this;
  }
  Payload& Text(std::uint16_t inType, const std::string& inText) {
    // The terminating zero is part of the attribute, hence the extra byte.
    return Attribute(inType, inText.c_str(), inText.size() + 1);
  }
  Payload& U32(std::uint16_t inType, std::uint32_t inValue) {
    return Attribute(inType, &inValue, sizeof inValue);
  }
  // The message type travels beside the bytes, since the payload starts after the nlmsghdr that
  // would carry it.
  void ApplyTo(LinkTable& ioTable, std::uint16_t inType) const {
    ioTable.Apply(inType, mBytes.data(), mBytes.size());
  }

 private:
  void Append(const void* inData, std::size_t inSize) {
    const auto* bytes = static_cast<const unsigned char*>(inData);
    mBytes.insert(mBytes.end(), bytes, bytes + inSize);
    // Netlink aligns each attribute to 4 bytes, so the end is filled with zeros: 21 bytes become
    // 24, and 24 stay 24.
    mBytes.resize((mBytes.size() + 3u) & ~std::size_t{3});
  }
  std::vector<unsigned char> mBytes;
};

void Link(LinkTable& ioTable, int inIndex, const std::string& inName, unsigned inFlags, bool inNew = true,
          unsigned char inFamily = AF_UNSPEC) {
  ifinfomsg info{};
  info.ifi_family = inFamily;
  info.ifi_index = inIndex;
  info.ifi_flags = inFlags;
  Payload(info).Text(IFLA_IFNAME, inName).ApplyTo(ioTable, inNew ? RTM_NEWLINK : RTM_DELLINK);
}

void Address(LinkTable& ioTable, int inIndex, const char* inText, bool inNew = true,
             std::uint32_t inFlags = 0, unsigned char inScope = RT_SCOPE_UNIVERSE) {
  // Only IPv6 text contains a colon, which is enough to choose the family.
  const bool v6 = std::strchr(inText, ':') != nullptr;
  unsigned char bytes[16];
  // A failed ASSERT leaves only this helper, not the calling test; the message names the address
  // that did not parse.
  ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, inText, bytes), 1) << inText;
  ifaddrmsg info{};
  info.ifa_family = v6 ? AF_INET6 : AF_INET;
  info.ifa_prefixlen = v6 ? 64 : 24;
  info.ifa_scope = inScope;
  info.ifa_index = static_cast<unsigned>(inIndex);
  Payload payload(info);
  payload.Attribute(IFA_ADDRESS, bytes, v6 ? 16 : 4);
  // For IPv4 the kernel sends the interface's own address as IFA_LOCAL; IFA_ADDRESS differs from
  // it on point-to-point links. Here both are the same, and IPv6 carries IFA_ADDRESS alone.
  if (!v6) payload.Attribute(IFA_LOCAL, bytes, 4);
  // The flags go only into the 32-bit attribute; the header's 8-bit ifa_flags stays zero, so a
  // table that read just the header would miss IFA_F_TENTATIVE.
  payload.U32(IFA_FLAGS, inFlags).ApplyTo(ioTable, inNew ? RTM_NEWADDR : RTM_DELADDR);
}

// With rtm_dst_len zero and no RTA_DST attribute the route matches every destination, which makes
// it a default route.
void DefaultRoute(LinkTable& ioTable, int inIndex, int inFamily, bool inNew = true) {
  rtmsg info{};
  info.rtm_family = static_cast<unsigned char>(inFamily);
  info.rtm_table = RT_TABLE_MAIN;
  info.rtm_type = RTN_UNICAST;
  Payload(info)
      .U32(RTA_OIF, static_cast<std::uint32_t>(inIndex))
      .ApplyTo(ioTable, inNew ? RTM_NEWROUTE : RTM_DELROUTE);
}

// IFF_UP is the administrative state and IFF_RUNNING the operational one; the cases below show
// that the first alone is not enough.
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

TEST(LinkTableTest, AnInterfaceIsANetworkWhenUpRunningAndRoutablyAddressed) {
  struct Case {
    const char* name;
    unsigned flags;
    std::vector<const char*> addresses;
    std::uint32_t addressFlags;
    std::vector<int> defaultRoutes;  // families
    std::int32_t expected;
  };
  // The rows that end disconnected each lack one condition: carrier, the up flag, a routable
  // address or a usable one. The "no address" row has a default route as well, to show that a
  // route alone does not make a network.
  const Case cases[] = {
      {"IPv4 on its subnet",
       kUpRunning,
       {"10.1.0.2"},
       0,
       {},
       NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC},
      {"IPv4 with a default route",
       kUpRunning,
       {"10.1.0.2"},
       0,
       {AF_INET},
       NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC},
      {"both families, IPv6 routed",
       kUpRunning,
       {"10.1.0.2", "2001:db8::2"},
       0,
       {AF_INET6},
       NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_INTERNET},
      {"up without carrier", IFF_UP, {"10.1.0.2"}, 0, {}, NLM_CONNECTIVITY_DISCONNECTED},
      {"down", 0, {"10.1.0.2"}, 0, {}, NLM_CONNECTIVITY_DISCONNECTED},
      {"loopback", kUpRunning | IFF_LOOPBACK, {"10.1.0.2"}, 0, {}, NLM_CONNECTIVITY_DISCONNECTED},
      {"no address", kUpRunning, {}, 0, {AF_INET}, NLM_CONNECTIVITY_DISCONNECTED},
      {"IPv4 link-local only", kUpRunning, {"169.254.3.4"}, 0, {}, NLM_CONNECTIVITY_DISCONNECTED},
      {"IPv6 link-local only", kUpRunning, {"fe80::1"}, 0, {}, NLM_CONNECTIVITY_DISCONNECTED},
      {"IPv6 still tentative",
       kUpRunning,
       {"2001:db8::2"},
       IFA_F_TENTATIVE,
       {},
       NLM_CONNECTIVITY_DISCONNECTED},
      {"IPv6 failed its duplicate check",
       kUpRunning,
       {"2001:db8::2"},
       IFA_F_DADFAILED,
       {},
       NLM_CONNECTIVITY_DISCONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTable table;
    Link(table, 3, "eth0", c.flags);
    for (const char* address : c.addresses) Address(table, 3, address, true, c.addressFlags);
    for (int family : c.defaultRoutes) DefaultRoute(table, 3, family);
    // A link that is no network is still listed, as disconnected, so the whole view is compared
    // and not just the connected entries.
    EXPECT_EQ(table.Interfaces(), (InterfaceView{{"eth0", static_cast<NLM_CONNECTIVITY>(c.expected)}}));
  }
}

TEST(LinkTableTest, FollowsRemovalsAndWhatTheKernelRemovesSilently) {
  LinkTable table;
  Link(table, 3, "eth0", kUpRunning);
  Address(table, 3, "10.1.0.2");
  Address(table, 3, "10.1.0.3");
  DefaultRoute(table, 3, AF_INET);
  // at throws when eth0 is missing, so each use also checks that the link is still listed.
  const auto connectivity = [&] { return static_cast<std::int32_t>(table.Interfaces().at("eth0")); };
  EXPECT_EQ(connectivity(), NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  DefaultRoute(table, 3, AF_INET, false);
  EXPECT_EQ(connectivity(), NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  DefaultRoute(table, 3, AF_INET);
  Address(table, 3, "10.1.0.2", false);
  EXPECT_EQ(connectivity(), NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  // The last IPv4 address takes the link's IPv4 routes with it.
  Address(table, 3, "10.1.0.3", false);
  // Putting the address back without a route exposes what the table remembered: a route kept by
  // mistake would give IPv4 internet here instead of subnet.
  Address(table, 3, "10.1.0.3");
  EXPECT_EQ(connectivity(), NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  // So does taking the link down.
  DefaultRoute(table, 3, AF_INET);
  Link(table, 3, "eth0", 0);
  // The address is not sent again, yet IPv4 subnet is expected: going down drops the routes but
  // keeps the addresses.
  Link(table, 3, "eth0", kUpRunning);
  EXPECT_EQ(connectivity(), NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
  // A renamed link is known by its new name only; a deleted one not at all.
  Link(table, 3, "wan0", kUpRunning);
  // The index stayed 3, so the new name replaces the old one instead of adding a second link.
  EXPECT_EQ(table.Interfaces().count("eth0"), 0u);
  EXPECT_EQ(table.Interfaces().count("wan0"), 1u);
  Link(table, 3, "wan0", kUpRunning, false);
  EXPECT_TRUE(table.Interfaces().empty());
  // Messages shorter than their header change nothing.
  const unsigned char crumbs[3] = {1, 2, 3};
  // Three bytes are fewer than an ifinfomsg (16) or an ifaddrmsg (8), so reading either header
  // would run past the end.
  table.Apply(RTM_NEWLINK, crumbs, sizeof crumbs);
  table.Apply(RTM_NEWADDR, crumbs, sizeof crumbs);
  EXPECT_TRUE(table.Interfaces().empty());
}

// A port that leaves its bridge is told of as a bridge-family RTM_DELLINK; the link itself
// stays, with its addresses and routes, and the kernel sends none of them again.
TEST(LinkTableTest, ABridgePortsMessagesLeaveTheLinkAsItIs) {
  LinkTable table;
  Link(table, 4, "vb", kUpRunning);
  Address(table, 4, "10.9.2.1");
  DefaultRoute(table, 4, AF_INET);
  const InterfaceView expected{{"vb", static_cast<NLM_CONNECTIVITY>(NLM_CONNECTIVITY_IPV4_INTERNET |
                                                                    NLM_CONNECTIVITY_IPV6_NOTRAFFIC)}};
  ASSERT_EQ(table.Interfaces(), expected);
  // Joining, then leaving, as the kernel reports it.
  Link(table, 4, "vb", kUpRunning, true, AF_BRIDGE);
  Link(table, 4, "vb", kUpRunning);
  EXPECT_EQ(table.Interfaces(), expected);
  Link(table, 4, "vb", kUpRunning, false, AF_BRIDGE);
  Link(table, 4, "vb", kUpRunning);
  EXPECT_EQ(table.Interfaces(), expected);
  // The link's own removal still takes it away.
  Link(table, 4, "vb", kUpRunning, false);
  EXPECT_TRUE(table.Interfaces().empty());
}

TEST(LinkTableTest, ReconcileRaisesAddedDeletedAndConnectivityChanges) {
  using Kind = NetworkEvent::Kind;
  // The identifier is derived from the name, so the rows can speak of "a" and still be compared by
  // GUID. A connectivity of 0 is NLM_CONNECTIVITY_DISCONNECTED.
  const auto event = [](Kind inKind, const char* inName, std::int32_t inConnectivity) {
    return NetworkEvent{inKind, NetworkIdForInterface(inName), static_cast<NLM_CONNECTIVITY>(inConnectivity)};
  };
  const std::int32_t kOn = NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC;
  const std::int32_t kInternet = NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_NOTRAFFIC;
  struct Case {
    const char* name;
    InterfaceView known;
    InterfaceView now;
    std::vector<NetworkEvent> expected;
    InterfaceView knownAfter;
  };
  const auto on = static_cast<NLM_CONNECTIVITY>(kOn);
  const auto internet = static_cast<NLM_CONNECTIVITY>(kInternet);
  const auto off = NLM_CONNECTIVITY_DISCONNECTED;
  // An interface enters the known view when it is first connected and leaves it only when it is
  // gone from the current view. So "b", never connected, is not remembered in the last row, while
  // a known "a" that drops and returns raises no second add.
  const Case cases[] = {
      {"an interface that is no network", {}, {{"a", off}}, {}, {}},
      {"becomes a network",
       {},
       {{"a", on}},
       {event(Kind::kAdded, "a", 0), event(Kind::kConnectivityChanged, "a", kOn)},
       {{"a", on}}},
      {"connectivity grows",
       {{"a", on}},
       {{"a", internet}},
       {event(Kind::kConnectivityChanged, "a", kInternet)},
       {{"a", internet}}},
      {"stops being one, stays known",
       {{"a", on}},
       {{"a", off}},
       {event(Kind::kConnectivityChanged, "a", 0)},
       {{"a", off}}},
      {"comes back without a new add",
       {{"a", off}},
       {{"a", on}},
       {event(Kind::kConnectivityChanged, "a", kOn)},
       {{"a", on}}},
      {"goes away while connected",
       {{"a", on}},
       {},
       {event(Kind::kDeleted, "a", 0), event(Kind::kConnectivityChanged, "a", 0)},
       {}},
      {"goes away disconnected", {{"a", off}}, {}, {event(Kind::kDeleted, "a", 0)}, {}},
      {"nothing changed", {{"a", on}}, {{"a", on}, {"b", off}}, {}, {{"a", on}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reconcile updates its first argument in place, so it gets a copy and the const case stays as
    // written.
    InterfaceView known = c.known;
    const std::vector<NetworkEvent> events = com_layer::Reconcile(known, c.now);
    // Stops the test on a differing count, since the loop indexes both lists by the same position.
    ASSERT_EQ(events.size(), c.expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, c.expected[i].kind);
      EXPECT_EQ(events[i].network, c.expected[i].network);
      EXPECT_EQ(events[i].connectivity, c.expected[i].connectivity);
    }
    EXPECT_EQ(known, c.knownAfter);
  }
}

TEST(NetworkIdTest, TheSameNameAlwaysGivesTheSameIdentifier) {
  // The second name is built at run time, so equality has to come from the characters and not from
  // a shared pointer.
  EXPECT_EQ(NetworkIdForInterface("eth0"), NetworkIdForInterface(std::string("eth") + "0"));
  EXPECT_NE(NetworkIdForInterface("eth0"), NetworkIdForInterface("eth1"));
  // Fixed across runs and builds: a name-based identifier, version 5.
  const GUID id = NetworkIdForInterface("eth0");
  // The top four bits of Data3 hold the UUID version, and the top two bits of Data4[0] hold the
  // variant, binary 10.
  EXPECT_EQ(id.Data3 >> 12, 5);
  EXPECT_EQ(id.Data4[0] & 0xc0, 0x80);
}

}  // namespace
