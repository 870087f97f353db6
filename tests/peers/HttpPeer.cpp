#include "HttpPeer.h"

#include <stdexcept>

namespace peers {
namespace {
constexpr auto kStartTimeout = std::chrono::seconds(60);
}

std::string Pattern(std::size_t inLength) {
  std::string bytes(inLength, '\0');
  for (std::size_t i = 0; i < inLength; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string PeerScript(const std::string& inName) { return std::string(KELN_PEERS_DIR) + "/" + inName; }

HttpPeer::HttpPeer() { Start({"python3", PeerScript("http_peer.py")}); }

HttpPeer::HttpPeer(const TlsIdentity& inIdentity) : mSecure(true) {
  Start({"python3", PeerScript("http_peer.py"), "--tls-cert", inIdentity.CertificateFile(), "--tls-key",
         inIdentity.KeyFile()});
}

void HttpPeer::Start(std::vector<std::string> inArguments) {
  mProcess = std::make_unique<PeerProcess>(PeerProcess::Options{std::move(inArguments), {}});
  const std::string line = mProcess->WaitForLine("PORT ", kStartTimeout);
  // The digits start five characters after the marker's beginning: "PORT 8080" has it at 0, so
  // "8080" is parsed.
  mPort = static_cast<unsigned short>(std::stoi(line.substr(line.find("PORT ") + 5)));
}

std::string HttpPeer::Url(const std::string& inPathAndQuery) const {
  return std::string(mSecure ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + inPathAndQuery;
}

}  // namespace peers
