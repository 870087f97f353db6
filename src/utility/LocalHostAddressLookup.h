#pragma once

#include <string>

namespace keln::utility::detail {

// The lookup behind LocalHostIPAddress for a given host name. Never fails: a lookup
// error is traced and gives "127.0.0.1".
std::string FindIPv4AddressOf(const std::string& hostName);

}  // namespace keln::utility::detail
