#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <morva/utility/LocalHost.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <string>

#include "keln/utility/LocalHostIPAddress.h"
#include "support/TraceRecorder.h"
#include "utility/LocalHostAddressLookup.h"

namespace keln::utility {
namespace {

// The IPv4 addresses the name resolves to, as the system's resolver gives them.
std::set<std::string> ResolvedIPv4Addresses(const std::string& name) {
  addrinfo hints{};
  // IPv4 only, so each entry found holds a sockaddr_in and the cast below is valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::set<std::string> addresses;
  // On failure there is no list to free, and the empty set tells the caller that the name did not
  // resolve.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.insert(text);
  }
  freeaddrinfo(found);
  return addresses;
}

TEST(LocalHostIPAddress, LookupOfAGivenName) {
  const struct {
    const char* name;
    const char* address;
    std::size_t traced;
  } cases[] = {
      {"localhost", "127.0.0.1", 0},
      // A numeric name is its own reverse name.
      {"127.0.0.2", "127.0.0.2", 0},
      {"no-such-host.invalid", "127.0.0.1", 1},
      {"", "127.0.0.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so the lines of an earlier lookup are not counted.
    test::TraceRecorder traces("keln:6");
    EXPECT_EQ(detail::FindIPv4AddressOf(c.name), c.address);
    EXPECT_EQ(traces.Lines().size(), c.traced);
    if (c.traced != 0) {
      EXPECT_NE(traces.Lines()[0].find("keln(6): boost::asio error: "), std::string::npos)
          << traces.Lines()[0];
    }
  }
}

TEST(LocalHostIPAddress, TheMachinesOwnNameGivesOneOfItsAddresses) {
  const std::string hostName = morva::utility::GetLocalHostName().ToNarrowString();
  std::set<std::string> expected = ResolvedIPv4Addresses(hostName);
  // A machine whose name does not resolve is expected to report the loopback address.
  if (expected.empty()) expected.insert("127.0.0.1");
  test::TraceRecorder traces("keln:6");
  const std::string first = morva::ToNarrowString(LocalHostIPAddress::getAddress());
  EXPECT_EQ(expected.count(first), 1u) << hostName << " gave " << first;
  // A second call must give the same address, even when the name has several.
  EXPECT_EQ(morva::ToNarrowString(LocalHostIPAddress::getAddress()), first);
}

}  // namespace
}  // namespace keln::utility
