#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <set>

#include "keln/HTTPTypes.h"
#include "keln/Response.h"

// What the stacked processors share: the GUIDs they gather under their lock to act on
// once it is let go, and the answer they give a request that they cancel themselves.
namespace keln::http {

using GuidSet = std::set<Guid, std::less<Guid>, Allocator<Guid>>;

// The GUIDs that key a table.
template <class Table>
GuidSet KeysOf(const Table& table) {
  GuidSet keys;
  for (const auto& entry : table) keys.insert(entry.first);
  return keys;
}

inline boost::shared_ptr<Response> CancelledResponse() {
  return boost::make_shared<Response>(kHTTPStatus_Cancelled, HeaderMap(), PayloadPtr(), 0);
}

}  // namespace keln::http
