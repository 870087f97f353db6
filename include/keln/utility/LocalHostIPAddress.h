#pragma once

#include <morva/string/Strings.h>

#include <string>

#include "keln/Export.h"

namespace keln::utility {

// The IPv4 address by which this machine names itself: of the addresses that its host
// name resolves to, the last whose reverse name is the host name, else the last one,
// else "127.0.0.1". Every call looks the names up anew and blocks while it does.
class LocalHostIPAddress {
 public:
  KELN_API static morva::UTF8String getAddress();

 private:
  LocalHostIPAddress() = default;
  KELN_API std::string findAddress() const;
};

}  // namespace keln::utility
