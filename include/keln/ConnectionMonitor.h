#pragma once

#include <morva/messaging/Messaging.h>
#include <morva/utility/ImmutableString.h>

#include <cstdint>

#include "keln/Export.h"

// Whether the machine has a connected network, and a message on the host's UI thread
// whenever the connectivity of a network changes. Process-wide: Start and Stop are
// counted, and called from one thread (the one whose first Start started the monitor).
namespace keln {

enum NetworkState : std::uint8_t {
  kNetworkState_NotConnected = 0,
  kNetworkState_Connected = 1,
  kNetworkState_Undetermined = 2,
};

// The library tells no kinds of connection apart: GetConnectionType always gives 4.
enum ConnectionType : std::uint8_t {};

namespace ConnectionMonitor {

// Posted to the monitor's station on the host's UI thread after every connectivity
// change of a network, also when the overall state stays the same.
struct KELN_API ConnectionChangedMessage : morva::messaging::MessageImpl<ConnectionChangedMessage> {
  ConnectionChangedMessage(std::uint32_t messageID, bool isConnected)
      : morva::messaging::MessageImpl<ConnectionChangedMessage>(messageID), connected(isConnected) {}

  bool connected;  // the network state after the change: at least one network is connected
};

// Starts the monitor, or counts one more start.
KELN_API void Start();
// Counts one stop; the one that matches the first Start stops the monitor. A Stop with no
// Start left to match is ignored.
KELN_API void Stop();
KELN_API ConnectionType GetConnectionType();
// kNetworkState_Undetermined until the first Start; after a stop, the last state seen.
KELN_API NetworkState GetNetworkState();
// The station the messages go to; a new one for each start, disposed of at the stop.
KELN_API morva::utility::ImmutableString GetStationID();

}  // namespace ConnectionMonitor
}  // namespace keln
