// A self-signed certificate and its key, made with openssl at test time in a temporary
// directory. The certificate file doubles as the trust file of clients.
#pragma once

#include <string>
#include <vector>

#include "TempDir.h"

namespace peers {

class TlsIdentity {
 public:
  // Subject alternative names in openssl's form, for example "DNS:localhost", "IP:127.0.0.1".
  explicit TlsIdentity(const std::vector<std::string>& inAltNames = {"DNS:localhost", "IP:127.0.0.1"});

  const std::string& CertificateFile() const { return mCertificate; }
  const std::string& KeyFile() const { return mKey; }

 private:
  TempDir mDir;
  std::string mCertificate;
  std::string mKey;
};

}  // namespace peers
