// TLS peers are verified against the system's store; one extra trust file (PEM
// certificates) can be added to it, for peers whose authority the system does not know.
#pragma once

#include <string>

namespace winhttp_layer {

// The environment variable the layer reads the extra trust file from, once, when it
// starts; later changes to the environment are not seen.
constexpr const char* kExtraTrustFileVariable = "WINHTTP_LAYER_CA_FILE";

// Replaces the extra trust file for transfers that start after the call; an empty path
// means none.
void SetExtraTrustFile(const std::string& inPath);
std::string ExtraTrustFile();

}  // namespace winhttp_layer
