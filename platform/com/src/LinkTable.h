// What the kernel has told about links, addresses and default routes, and what each
// interface therefore is as a network. Fed with rtnetlink messages; no I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "com_layer/NetworkSource.h"
#include "netlistmgr.h"

namespace com_layer {

// Interface name -> its connectivity (DISCONNECTED when it is no network).
using InterfaceView = std::map<std::string, NLM_CONNECTIVITY>;

class LinkTable {
 public:
  // Applies one message of the link, address or route families; others, and messages
  // too short for what they claim, are ignored.
  void Apply(std::uint16_t inType, const unsigned char* inPayload, std::size_t inSize);
  void Clear();
  InterfaceView Interfaces() const;

 private:
  struct Link {
    std::string name;
    unsigned flags = 0;
  };
  // family, address bytes, prefix length
  using AddressKey = std::tuple<int, std::vector<unsigned char>, int>;
  // family, table, metric, gateway bytes
  using RouteKey = std::tuple<int, std::uint32_t, std::uint32_t, std::vector<unsigned char>>;

  void ApplyLink(bool inNew, const unsigned char* inPayload, std::size_t inSize);
  void ApplyAddress(bool inNew, const unsigned char* inPayload, std::size_t inSize);
  void ApplyRoute(bool inNew, const unsigned char* inPayload, std::size_t inSize);
  void DropRoutes(int inIndex, int inFamily);
  bool HasAddress(int inIndex, int inFamily) const;
  bool HasDefaultRoute(int inIndex, int inFamily) const;
  NLM_CONNECTIVITY Connectivity(int inIndex, const Link& inLink) const;

  std::map<int, Link> mLinks;
  std::map<int, std::map<AddressKey, bool>> mAddresses;  // -> usable (routable, not tentative)
  std::map<int, std::set<RouteKey>> mDefaultRoutes;
};

// The events that take the known networks to the interfaces as they are now, applied
// to ioKnown. An interface becomes a network (NetworkAdded, then its connectivity) when
// it first gets a connectivity; a known one that loses it stays known, disconnected; an
// interface that goes away is deleted (NetworkDeleted, then disconnected if it was not).
std::vector<NetworkEvent> Reconcile(InterfaceView& ioKnown, const InterfaceView& inNow);

}  // namespace com_layer
