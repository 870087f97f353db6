/*
 * Turns the machine's own host name into one IPv4 address as text. getAddress goes through
 * findAddress to the lookup, which resolves the name forwards and each address found backwards,
 * preferring an address whose reverse name is the host name itself. Nothing is kept between calls,
 * so each one resolves anew and blocks meanwhile.
 */
#include "keln/utility/LocalHostIPAddress.h"

#include <morva/utility/LocalHost.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include "Reporting.h"
#include "utility/LocalHostAddressLookup.h"

namespace keln::utility {
namespace detail {

std::string FindIPv4AddressOf(const std::string& hostName) {
  std::string result = "127.0.0.1";
  try {
    using boost::asio::ip::tcp;
    boost::asio::io_context service;
    tcp::resolver resolver(service);
    // Both candidates are overwritten as the loop goes on: of two addresses that reverse to
    // hostName, the later one is returned.
    std::string matching;
    std::string other;
    const auto found =
        resolver.resolve(tcp::v4(), hostName, std::string(), tcp::resolver::address_configured);
    for (const auto& entry : found) {
      const tcp::endpoint endpoint = entry.endpoint();
      if (!endpoint.address().is_v4()) continue;
      // A throw here skips the assignments to result below, so the loopback fallback is returned
      // even when earlier addresses were found.
      const auto reverse = resolver.resolve(endpoint);
      const std::string name = reverse.empty() ? std::string() : reverse.begin()->host_name();
      std::string text = endpoint.address().to_v4().to_string();
      if (name == hostName) {
        matching = std::move(text);
      } else {
        other = std::move(text);
      }
    }
    if (!matching.empty()) {
      result = matching;
    } else if (!other.empty()) {
      result = other;
    }
  } catch (const boost::system::system_error& error) {
    KELN_PLAIN_TRACE("keln", 6, stream << "boost::asio error: " << error.code().message());
  } catch (...) {
    KELN_PLAIN_TRACE("keln", 6, stream << "boost::asio unknown error");
  }
  return result;
}

}  // namespace detail

morva::UTF8String LocalHostIPAddress::getAddress() {
  const std::string address = LocalHostIPAddress().findAddress();
  return morva::ToUTF8String(std::string(address.c_str()));  // up to the first NUL
}

std::string LocalHostIPAddress::findAddress() const {
  return detail::FindIPv4AddressOf(morva::utility::GetLocalHostName().ToNarrowString());
}

}  // namespace keln::utility
