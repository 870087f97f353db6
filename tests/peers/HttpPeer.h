// The scripted HTTP test server (http_peer.py) on 127.0.0.1, plain or over TLS.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "PeerProcess.h"
#include "TlsIdentity.h"

namespace peers {

class HttpPeer {
 public:
  HttpPeer();
  // Serves HTTPS with the identity's certificate.
  explicit HttpPeer(const TlsIdentity& inIdentity);

  unsigned short Port() const { return mPort; }
  bool Secure() const { return mSecure; }
  // "http://127.0.0.1:<port>" followed by the path and query.
  std::string Url(const std::string& inPathAndQuery) const;

 private:
  void Start(std::vector<std::string> inArguments);

  std::unique_ptr<PeerProcess> mProcess;
  unsigned short mPort = 0;
  bool mSecure = false;
};

// The peer's pattern: byte (i % 251) at offset i.
std::string Pattern(std::size_t inLength);

// The path of a file of the peers directory.
std::string PeerScript(const std::string& inName);

}  // namespace peers
