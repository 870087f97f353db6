// The extra trust file as the I/O thread reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace winhttp {

// Reads the environment's setting if nobody has yet; the engine calls it as it starts.
void ReadTrustSettingAtStart();
// The file for a transfer that starts now; empty for none.
std::shared_ptr<const std::string> CurrentExtraTrustFile();
// Changes whenever the file is set, so that a transfer need look the file up only then.
std::uint64_t TrustSettingVersion();

}  // namespace winhttp
