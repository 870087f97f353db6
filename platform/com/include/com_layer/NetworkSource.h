// Where the Network List Manager learns about networks. The machine's source reads the
// kernel's links, addresses and routes over rtnetlink; a test selects a source of its
// own (ScriptedNetworkSource) to drive the events itself.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netlistmgr.h"

namespace com_layer {

struct NetworkEvent {
  enum class Kind { kAdded, kDeleted, kConnectivityChanged };
  Kind kind;
  GUID network;
  NLM_CONNECTIVITY connectivity;  // the new connectivity, for kConnectivityChanged
};

struct NetworkEntry {
  GUID network;
  NLM_CONNECTIVITY connectivity;
};

class NetworkListener {
 public:
  // Called with the source's lock held: only hand the event on, never wait here.
  virtual void OnNetworkEvent(const NetworkEvent& inEvent) = 0;

 protected:
  ~NetworkListener() = default;
};

class NetworkSource {
 public:
  NetworkSource() = default;
  virtual ~NetworkSource();
  NetworkSource(const NetworkSource&) = delete;
  NetworkSource& operator=(const NetworkSource&) = delete;

  // The networks as the source knows them now, in identifier order.
  std::vector<NetworkEntry> Networks() const;

  // The first watcher starts the source (its current networks are known when Watch
  // returns), the last one stops it. A listener gets the events one at a time, in the
  // order raised, and none once Unwatch has returned.
  void Watch(NetworkListener* inListener);
  void Unwatch(NetworkListener* inListener);
  std::size_t WatcherCount() const;

 protected:
  // Called by Watch and Unwatch, one at a time, on the watching thread.
  virtual void Activate() {}
  virtual void Deactivate() {}

  // Records the event in the table of networks and hands it to every listener.
  // kAdded enters a network as disconnected unless it is known; kDeleted forgets it.
  void Raise(const NetworkEvent& inEvent);
  void ForgetAllNetworks();

 private:
  std::mutex mActivationMutex;  // held across Activate and Deactivate; never with mMutex
  std::size_t mWatchers = 0;    // guarded by mActivationMutex

  mutable std::mutex mMutex;
  std::map<GUID, NLM_CONNECTIVITY> mNetworks;  // guarded by mMutex
  std::vector<NetworkListener*> mListeners;    // guarded by mMutex
};

// The source that network list managers created from now on read; null goes back to the
// machine's. Managers that exist keep the source they were made with.
void SelectNetworkSource(std::shared_ptr<NetworkSource> inSource);
std::shared_ptr<NetworkSource> SelectedNetworkSource();

// The identifier of the network that an interface of this name forms: the same name
// always gives the same identifier, also across runs.
GUID NetworkIdForInterface(const std::string& inInterfaceName);

}  // namespace com_layer
