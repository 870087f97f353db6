#include "ProxyPeer.h"

#include <stdexcept>

#include "ConfigText.h"

namespace peers {
namespace {

constexpr int kAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(30);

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
  // tinyproxy needs its port in the configuration; one that was just free is taken, and
  // another is tried if something grabbed it in between.
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const unsigned short port = FreeLoopbackPort();
    const std::string auth = inUser.empty() ? std::string() : "BasicAuth " + inUser + " " + inPassword;
    const std::string config =
        FillTemplate(kConfig, {{"port", std::to_string(port)}, {"via", kViaName}, {"auth", auth}});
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
