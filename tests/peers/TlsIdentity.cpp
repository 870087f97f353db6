/*
 * Runs the openssl command once to write a self-signed P-256 certificate, valid for two days, and
 * its unencrypted key into the object's own temporary directory.
 */
#include "TlsIdentity.h"

#include <stdexcept>

#include "PeerProcess.h"

namespace peers {

// mDir is declared before both paths, so the directory exists when they are built.
TlsIdentity::TlsIdentity(const std::vector<std::string>& inAltNames)
    : mCertificate(mDir.File("certificate.pem")), mKey(mDir.File("key.pem")) {
  std::string altNames;
  for (const std::string& name : inAltNames) altNames += (altNames.empty() ? "" : ",") + name;
  const int status =
      RunToCompletion({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=keln test peer", "-addext",
                       "subjectAltName=" + altNames, "-keyout", mKey, "-out", mCertificate},
                      std::chrono::seconds(60));
  if (status != 0) throw std::runtime_error("openssl could not make a certificate");
}

}  // namespace peers
