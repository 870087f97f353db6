// Any bytes as what one read from the rtnetlink socket holds: netlink messages one after
// another, each payload applied to the link table as the reader applies it. The table
// must never crash or read past a payload, every interface's connectivity is one the
// manager can report, and the events that follow a change bring the known networks to
// exactly what the table says.
//
// The seed corpus is raw messages as the kernel sent them, netlink header included,
// captured by a throwaway program in a network namespace of its own (unshare -n). It
// subscribed to the link, address and route groups, made a veth pair with IPv4 addresses
// (one with a peer), IPv6 addresses (with and without duplicate detection, one with
// lifetimes), an alias, default routes (IPv4 with a metric, IPv6, multipath, one in
// another table) and a plain route, and removed them again; then one end joined a bridge
// and left it. Each new*/del* file is one event, named after the step that raised it;
// events_veth_life and events_bridge_port_join_leave are every event of those runs in
// order; dump_links_addresses_routes is a dump of the three, each with its NLMSG_DONE.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "LinkTable.h"

namespace {

constexpr std::size_t Align(std::size_t inSize) { return (inSize + 3u) & ~std::size_t{3}; }

// DISCONNECTED, or one IPv4 and one IPv6 state with at least one of them carrying traffic.
bool Reportable(NLM_CONNECTIVITY inConnectivity) {
  const auto value = static_cast<std::uint32_t>(inConnectivity);
  if (value == 0) return true;
  const std::uint32_t v4 = NLM_CONNECTIVITY_IPV4_NOTRAFFIC | NLM_CONNECTIVITY_IPV4_SUBNET |
                           NLM_CONNECTIVITY_IPV4_LOCALNETWORK | NLM_CONNECTIVITY_IPV4_INTERNET;
  const std::uint32_t v6 = NLM_CONNECTIVITY_IPV6_NOTRAFFIC | NLM_CONNECTIVITY_IPV6_SUBNET |
                           NLM_CONNECTIVITY_IPV6_LOCALNETWORK | NLM_CONNECTIVITY_IPV6_INTERNET;
  const auto one = [](std::uint32_t inBits) { return inBits != 0 && (inBits & (inBits - 1)) == 0; };
  if ((value & ~(v4 | v6)) != 0 || !one(value & v4) || !one(value & v6)) return false;
  return value != (NLM_CONNECTIVITY_IPV4_NOTRAFFIC | NLM_CONNECTIVITY_IPV6_NOTRAFFIC);
}

void Check(const com_layer::LinkTable& inTable, com_layer::InterfaceView& ioKnown) {
  const com_layer::InterfaceView now = inTable.Interfaces();
  for (const auto& entry : now) {
    if (entry.first.empty() || !Reportable(entry.second)) std::abort();
  }
  com_layer::Reconcile(ioKnown, now);
  for (const auto& known : ioKnown) {
    const auto found = now.find(known.first);
    if (found == now.end() || found->second != known.second) std::abort();
  }
  for (const auto& entry : now) {
    if (entry.second != NLM_CONNECTIVITY_DISCONNECTED && ioKnown.count(entry.first) == 0) std::abort();
  }
  if (!com_layer::Reconcile(ioKnown, now).empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  com_layer::LinkTable table;
  com_layer::InterfaceView known;
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= size) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - offset) break;
    // A buffer of the payload's own size, so that a read past it is caught.
    const std::vector<unsigned char> payload(data + offset + NLMSG_HDRLEN, data + offset + header.nlmsg_len);
    table.Apply(header.nlmsg_type, payload.data(), payload.size());
    Check(table, known);
    offset += Align(header.nlmsg_len);
  }
  table.Clear();
  if (!table.Interfaces().empty()) std::abort();
  return 0;
}
