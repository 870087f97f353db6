#include "LinkTable.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace com_layer {
namespace {

// Rounds up to netlink's 4-byte boundary: 5 gives 8, while 8 stays 8.
constexpr std::size_t Align(std::size_t inSize) { return (inSize + 3u) & ~std::size_t{3}; }

// Reads a fixed header from kernel bytes without assuming their alignment.
template <class Header>
bool ReadHeader(const unsigned char* inPayload, std::size_t inSize, Header& outHeader) {
  if (inSize < sizeof(Header)) return false;
  std::memcpy(&outHeader, inPayload, sizeof(Header));
  return true;
}

struct Attribute {
  std::uint16_t type;
  const unsigned char* data;
  std::size_t size;
};

// Calls inVisit for each well-formed attribute that follows a header of inHeaderSize.
template <class Visit>
void ForEachAttribute(const unsigned char* inPayload, std::size_t inSize, std::size_t inHeaderSize,
                      Visit inVisit) {
  std::size_t offset = Align(inHeaderSize);
  while (offset + sizeof(rtattr) <= inSize) {
    rtattr header;
    std::memcpy(&header, inPayload + offset, sizeof header);
    // The length counts the attribute's own header. A smaller one would make the data size below
    // wrap around, and a zero length would never advance the offset. The walk ends at the first
    // bad attribute, but those already visited have taken effect.
    if (header.rta_len < sizeof(rtattr) || offset + header.rta_len > inSize) return;
    const std::size_t dataOffset = Align(sizeof(rtattr));
    // The two flag bits share the type field and are masked off, so visitors can compare with
    // plain attribute numbers.
    inVisit(Attribute{static_cast<std::uint16_t>(header.rta_type & ~NLA_F_NESTED & ~NLA_F_NET_BYTEORDER),
                      inPayload + offset + dataOffset, header.rta_len - dataOffset});
    // The padding is skipped but is not part of the data: a length of 7 hands over 3 bytes and
    // moves on by 8.
    offset += Align(header.rta_len);
  }
}

std::uint32_t ReadU32(const Attribute& inAttribute) {
  std::uint32_t value = 0;
  // Data shorter than four bytes reads as 0; longer data is cut to its first four, in host byte
  // order.
  if (inAttribute.size >= sizeof value) std::memcpy(&value, inAttribute.data, sizeof value);
  return value;
}

std::vector<unsigned char> Bytes(const Attribute& inAttribute) {
  return std::vector<unsigned char>(inAttribute.data, inAttribute.data + inAttribute.size);
}

// Tells whether an address can count towards connectivity. A larger scope value means a narrower
// reach, so the first test turns away link, host and nowhere scope. An address whose length does
// not fit its family is not routable either.
bool IsRoutable(int inFamily, const std::vector<unsigned char>& inAddress, unsigned inScope) {
  if (inScope >= RT_SCOPE_LINK) return false;
  if (inFamily == AF_INET && inAddress.size() == 4) {
    if (inAddress[0] == 127) return false;                         // loopback
    if (inAddress[0] == 169 && inAddress[1] == 254) return false;  // link-local
    return true;
  }
  if (inFamily == AF_INET6 && inAddress.size() == 16) {
    // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
    // 0x80, whereas 0xc0 & 0xc0 is not.
    if (inAddress[0] == 0xfe && (inAddress[1] & 0xc0) == 0x80) return false;  // fe80::/10
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(inAddress.data(), kLoopback, 16) != 0;
  }
  return false;
}

}  // namespace

void LinkTable::Apply(std::uint16_t inType, const unsigned char* inPayload, std::size_t inSize) {
  switch (inType) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      ApplyLink(inType == RTM_NEWLINK, inPayload, inSize);
      break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      ApplyAddress(inType == RTM_NEWADDR, inPayload, inSize);
      break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      ApplyRoute(inType == RTM_NEWROUTE, inPayload, inSize);
      break;
    default:
      break;
  }
}

void LinkTable::Clear() {
  mLinks.clear();
  mAddresses.clear();
  mDefaultRoutes.clear();
}

void LinkTable::ApplyLink(bool inNew, const unsigned char* inPayload, std::size_t inSize) {
  ifinfomsg info;
  if (!ReadHeader(inPayload, inSize, info) || info.ifi_index <= 0) return;
  // The bridge family speaks of a link's place in a bridge: its RTM_DELLINK means the port
  // left, while the link stays with its addresses and routes.
  if (info.ifi_family == AF_BRIDGE) return;
  const int index = info.ifi_index;
  if (!inNew) {
    mLinks.erase(index);
    mAddresses.erase(index);
    mDefaultRoutes.erase(index);
    return;
  }
  Link& link = mLinks[index];
  const bool wasUp = (link.flags & IFF_UP) != 0;
  link.flags = info.ifi_flags;
  ForEachAttribute(inPayload, inSize, sizeof info, [&](const Attribute& attribute) {
    if (attribute.type != IFLA_IFNAME) return;
    link.name.assign(reinterpret_cast<const char*>(attribute.data),
                     strnlen(reinterpret_cast<const char*>(attribute.data), attribute.size));
  });
  // The kernel flushes a link's IPv4 routes when it goes down without telling.
  if (wasUp && (link.flags & IFF_UP) == 0) DropRoutes(index, AF_INET);
}

void LinkTable::ApplyAddress(bool inNew, const unsigned char* inPayload, std::size_t inSize) {
  ifaddrmsg info;
  if (!ReadHeader(inPayload, inSize, info) || info.ifa_index == 0) return;
  const int index = static_cast<int>(info.ifa_index);
  std::vector<unsigned char> local;
  std::vector<unsigned char> address;
  // The header has only eight bits for flags. IFA_FLAGS, when present, carries the full 32-bit set
  // and replaces them.
  std::uint32_t flags = info.ifa_flags;
  ForEachAttribute(inPayload, inSize, sizeof info, [&](const Attribute& attribute) {
    if (attribute.type == IFA_LOCAL) local = Bytes(attribute);
    if (attribute.type == IFA_ADDRESS) address = Bytes(attribute);
    if (attribute.type == IFA_FLAGS) flags = ReadU32(attribute);
  });
  // For point-to-point links IFA_ADDRESS is the peer's; IFA_LOCAL is ours.
  std::vector<unsigned char>& own = local.empty() ? address : local;
  if (own.empty()) return;
  const int family = info.ifa_family;
  auto& addresses = mAddresses[index];
  // The prefix length is part of the key, so one address held as both /24 and /32 makes two
  // entries, removed separately.
  AddressKey key{family, own, info.ifa_prefixlen};
  if (inNew) {
    // Assigns rather than inserts, because the same address is reported again when its state
    // changes. A tentative IPv6 address is stored as false and turns true once a message arrives
    // without the tentative and failed flags.
    addresses[key] =
        IsRoutable(family, own, info.ifa_scope) && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
    return;
  }
  addresses.erase(key);
  // The kernel drops a link's IPv4 routes with its last IPv4 address, without telling.
  if (family == AF_INET) {
    bool anyLeft = false;
    for (const auto& entry : addresses) anyLeft = anyLeft || std::get<0>(entry.first) == AF_INET;
    if (!anyLeft) DropRoutes(index, AF_INET);
  }
  if (addresses.empty()) mAddresses.erase(index);
}

void LinkTable::ApplyRoute(bool inNew, const unsigned char* inPayload, std::size_t inSize) {
  rtmsg info;
  if (!ReadHeader(inPayload, inSize, info)) return;
  // A destination length of 0 is what marks a default route. Blackhole, unreachable and other
  // non-unicast types lead nowhere and are left out.
  if (info.rtm_dst_len != 0 || info.rtm_type != RTN_UNICAST) return;
  if (info.rtm_family != AF_INET && info.rtm_family != AF_INET6) return;
  // This header field is eight bits wide; an RTA_TABLE attribute overrides it with the full table
  // number. The table test therefore has to wait until the attributes have been read.
  std::uint32_t table = info.rtm_table;
  std::uint32_t metric = 0;
  std::vector<unsigned char> gateway;
  std::vector<int> interfaces;
  ForEachAttribute(inPayload, inSize, sizeof info, [&](const Attribute& attribute) {
    switch (attribute.type) {
      case RTA_TABLE:
        table = ReadU32(attribute);
        break;
      case RTA_PRIORITY:
        metric = ReadU32(attribute);
        break;
      case RTA_GATEWAY:
        gateway = Bytes(attribute);
        break;
      case RTA_OIF:
        interfaces.push_back(static_cast<int>(ReadU32(attribute)));
        break;
      // A multipath route lists its interfaces as a run of next-hop records, each with its own
      // length that includes nested attributes. Two hops over interfaces 2 and 3 enter the same
      // route key under both indexes.
      case RTA_MULTIPATH: {
        std::size_t offset = 0;
        while (offset + sizeof(rtnexthop) <= attribute.size) {
          rtnexthop hop;
          std::memcpy(&hop, attribute.data + offset, sizeof hop);
          if (hop.rtnh_len < sizeof hop || offset + hop.rtnh_len > attribute.size) break;
          interfaces.push_back(hop.rtnh_ifindex);
          offset += Align(hop.rtnh_len);
        }
        break;
      }
      default:
        break;
    }
  });
  if (table != RT_TABLE_MAIN) return;
  // A delete message must rebuild exactly this key to remove the route. Keeping metric and gateway
  // in it lets two default routes on one interface coexist, and losing one leaves the other in
  // force.
  const RouteKey key{info.rtm_family, table, metric, gateway};
  for (int index : interfaces) {
    if (index <= 0) continue;
    if (inNew) {
      mDefaultRoutes[index].insert(key);
    } else {
      auto found = mDefaultRoutes.find(index);
      if (found == mDefaultRoutes.end()) continue;
      found->second.erase(key);
      if (found->second.empty()) mDefaultRoutes.erase(found);
    }
  }
}

void LinkTable::DropRoutes(int inIndex, int inFamily) {
  auto found = mDefaultRoutes.find(inIndex);
  if (found == mDefaultRoutes.end()) return;
  for (auto route = found->second.begin(); route != found->second.end();) {
    // Erasing from a set invalidates the erased iterator, so the loop continues from the one that
    // erase returns.
    route = std::get<0>(*route) == inFamily ? found->second.erase(route) : std::next(route);
  }
  if (found->second.empty()) mDefaultRoutes.erase(found);
}

bool LinkTable::HasAddress(int inIndex, int inFamily) const {
  auto found = mAddresses.find(inIndex);
  if (found == mAddresses.end()) return false;
  for (const auto& entry : found->second) {
    // Entries stored as not usable are passed over, so an interface with nothing but a link-local
    // address counts as having none.
    if (std::get<0>(entry.first) == inFamily && entry.second) return true;
  }
  return false;
}

bool LinkTable::HasDefaultRoute(int inIndex, int inFamily) const {
  auto found = mDefaultRoutes.find(inIndex);
  if (found == mDefaultRoutes.end()) return false;
  for (const RouteKey& route : found->second) {
    if (std::get<0>(route) == inFamily) return true;
  }
  return false;
}

NLM_CONNECTIVITY LinkTable::Connectivity(int inIndex, const Link& inLink) const {
  // Both flags are required: IFF_UP is the administrative state, IFF_RUNNING the operational one,
  // so an enabled port without a cable stays disconnected.
  const unsigned needed = IFF_UP | IFF_RUNNING;
  if ((inLink.flags & needed) != needed || (inLink.flags & IFF_LOOPBACK) != 0)
    return NLM_CONNECTIVITY_DISCONNECTED;
  const bool v4 = HasAddress(inIndex, AF_INET);
  const bool v6 = HasAddress(inIndex, AF_INET6);
  if (!v4 && !v6) return NLM_CONNECTIVITY_DISCONNECTED;
  // Each family contributes one flag. A usable IPv4 address with a default route and no usable
  // IPv6 address gives IPV4_INTERNET | IPV6_NOTRAFFIC. INTERNET means only that a default route
  // exists; no traffic is sent to test it.
  std::int32_t flags = 0;
  if (!v4) {
    flags |= NLM_CONNECTIVITY_IPV4_NOTRAFFIC;
  } else {
    flags |=
        HasDefaultRoute(inIndex, AF_INET) ? NLM_CONNECTIVITY_IPV4_INTERNET : NLM_CONNECTIVITY_IPV4_SUBNET;
  }
  if (!v6) {
    flags |= NLM_CONNECTIVITY_IPV6_NOTRAFFIC;
  } else {
    flags |=
        HasDefaultRoute(inIndex, AF_INET6) ? NLM_CONNECTIVITY_IPV6_INTERNET : NLM_CONNECTIVITY_IPV6_SUBNET;
  }
  return static_cast<NLM_CONNECTIVITY>(flags);
}

InterfaceView LinkTable::Interfaces() const {
  InterfaceView view;
  for (const auto& entry : mLinks) {
    // The view is keyed by name, so nameless links would all collapse into one entry.
    if (entry.second.name.empty()) continue;
    view[entry.second.name] = Connectivity(entry.first, entry.second);
  }
  return view;
}

std::vector<NetworkEvent> Reconcile(InterfaceView& ioKnown, const InterfaceView& inNow) {
  std::vector<NetworkEvent> events;
  const auto raise = [&](NetworkEvent::Kind inKind, const std::string& inName,
                         NLM_CONNECTIVITY inConnectivity) {
    events.push_back(NetworkEvent{inKind, NetworkIdForInterface(inName), inConnectivity});
  };
  // Departures are raised before arrivals. With eth0 known as connected and only a connected wlan0
  // present now, the events are eth0 deleted, eth0 disconnected, wlan0 added, wlan0 changed. A
  // renamed interface takes the same path, as names are the identity here.
  for (auto known = ioKnown.begin(); known != ioKnown.end();) {
    if (inNow.count(known->first) != 0) {
      ++known;
      continue;
    }
    raise(NetworkEvent::Kind::kDeleted, known->first, NLM_CONNECTIVITY_DISCONNECTED);
    if (known->second != NLM_CONNECTIVITY_DISCONNECTED) {
      raise(NetworkEvent::Kind::kConnectivityChanged, known->first, NLM_CONNECTIVITY_DISCONNECTED);
    }
    known = ioKnown.erase(known);
  }
  for (const auto& now : inNow) {
    auto known = ioKnown.find(now.first);
    if (known == ioKnown.end()) {
      // Not recorded in ioKnown, so the interface is still new, and raises kAdded, when it first
      // gets a connectivity.
      if (now.second == NLM_CONNECTIVITY_DISCONNECTED) continue;
      raise(NetworkEvent::Kind::kAdded, now.first, NLM_CONNECTIVITY_DISCONNECTED);
      raise(NetworkEvent::Kind::kConnectivityChanged, now.first, now.second);
      ioKnown.emplace(now.first, now.second);
    } else if (known->second != now.second) {
      raise(NetworkEvent::Kind::kConnectivityChanged, now.first, now.second);
      known->second = now.second;
    }
  }
  return events;
}

}  // namespace com_layer
