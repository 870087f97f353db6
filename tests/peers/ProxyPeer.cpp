/*
 * Writes a tinyproxy configuration for each candidate port and starts the proxy with it, until one
 * attempt prints that it accepts connections or the attempts run out.
 */
#include "ProxyPeer.h"

#include <stdexcept>

#include "ConfigText.h"

namespace peers {
namespace {

constexpr const char* kConfig = R"(Port {port}
Listen 127.0.0.1
Timeout 60
LogLevel Info
MaxClients 512
Allow 127.0.0.1
ViaProxyName "{via}"
{auth}
)";

}  // namespace

ProxyPeer::ProxyPeer(const std::string& inUser, const std::string& inPassword) {
  // Without a user, {auth} leaves an empty line; user "a" with password "b" gives "BasicAuth a b".
  const std::string auth = inUser.empty() ? std::string() : "BasicAuth " + inUser + " " + inPassword;
  auto options = [&](unsigned short inPort) {
    const std::string config =
        FillTemplate(kConfig, {{"port", std::to_string(inPort)}, {"via", kViaName}, {"auth", auth}});
    const std::string path = mDir.Write("tinyproxy.conf", config);
    return PeerProcess::Options{{"tinyproxy", "-d", "-c", path}, {}};
  };
  mProcess = StartOnAFreePort("tinyproxy", options, "Accepting connections", mPort);
}

}  // namespace peers
