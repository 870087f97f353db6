// tinyproxy as a forward proxy on 127.0.0.1, optionally asking for basic credentials.
// It marks what it forwards with "Via: 1.1 keln-test-proxy".
#pragma once

#include <memory>
#include <string>

#include "PeerProcess.h"
#include "TempDir.h"

namespace peers {

class ProxyPeer {
 public:
  static constexpr const char* kViaName = "keln-test-proxy";

  // Empty user: no authentication.
  explicit ProxyPeer(const std::string& inUser = std::string(),
                     const std::string& inPassword = std::string());

  unsigned short Port() const { return mPort; }
  // "127.0.0.1:<port>", as a proxy setting names it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(mPort); }

 private:
  TempDir mDir;
  std::unique_ptr<PeerProcess> mProcess;
  unsigned short mPort = 0;
};

}  // namespace peers
