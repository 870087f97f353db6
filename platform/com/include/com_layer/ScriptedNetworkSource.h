// A network source that the test drives: each call raises exactly one event, on the
// calling thread, to every watching manager. Networks set up before a manager exists
// are what that manager lists.
#pragma once

#include "com_layer/NetworkSource.h"

namespace com_layer {

class ScriptedNetworkSource : public NetworkSource {
 public:
  void Add(const GUID& inNetwork) {
    Raise({NetworkEvent::Kind::kAdded, inNetwork, NLM_CONNECTIVITY_DISCONNECTED});
  }
  void Delete(const GUID& inNetwork) {
    Raise({NetworkEvent::Kind::kDeleted, inNetwork, NLM_CONNECTIVITY_DISCONNECTED});
  }
  void SetConnectivity(const GUID& inNetwork, NLM_CONNECTIVITY inConnectivity) {
    Raise({NetworkEvent::Kind::kConnectivityChanged, inNetwork, inConnectivity});
  }
};

}  // namespace com_layer
