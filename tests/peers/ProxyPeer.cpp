#include "ProxyPeer.h"

#include <stdexcept>

namespace peers {
namespace {

constexpr int kAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(30);

}  // namespace

ProxyPeer::ProxyPeer(const std::string& inUser, const std::string& inPassword) {
  // tinyproxy needs its port in the configuration; one that was just free is taken, and
  // another is tried if something grabbed it in between.
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const unsigned short port = FreeLoopbackPort();
    std::string config = "Port " + std::to_string(port) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 60\n"
                         "LogLevel Info\n"
                         "MaxClients 512\n"
                         "Allow 127.0.0.1\n"
                         "ViaProxyName \"" +
                         std::string(kViaName) + "\"\n";
    if (!inUser.empty()) config += "BasicAuth " + inUser + " " + inPassword + "\n";
    const std::string path = mDir.Write("tinyproxy.conf", config);
    auto process = std::make_unique<PeerProcess>(PeerProcess::Options{{"tinyproxy", "-d", "-c", path}, {}});
    try {
      process->WaitForLine("Accepting connections", kStartTimeout);
    } catch (const std::runtime_error& error) {
      failure = error.what();
      continue;
    }
    mProcess = std::move(process);
    mPort = port;
    return;
  }
  throw std::runtime_error("tinyproxy did not start: " + failure);
}

}  // namespace peers
