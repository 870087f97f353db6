#pragma once

#include <boost/shared_ptr.hpp>

#include "keln/Export.h"
#include "keln/HTTPTypes.h"

namespace keln {

// Per-request options, copied by value into every layer that holds the request.
class KELN_API Configuration {
 public:
  Configuration() = default;
  Configuration(const Configuration&) = default;
  Configuration& operator=(const Configuration&) = default;
  ~Configuration() = default;

  static bool SupportsCompressedResponsePayload() { return true; }

  // "user:password"; null for none.
  boost::shared_ptr<const UTF8String> ServerCredentials;
  bool ReservedFlag = false;
  bool DecompressResponse = true;
  bool FollowRedirects = true;
  UTF8String ProxyUserName;
  UTF8String ProxyPassword;
  // A non-empty one is used as a named proxy ("host:port").
  UTF8String ProxyServer;
};

}  // namespace keln
