/*
 * Keeps the current list of networks and the listeners to be told about changes, and picks the
 * source that new managers use. A concrete source runs only while it is watched: the first Watch
 * activates it and the last Unwatch deactivates it. In between, it reports through Raise, which
 * updates the list and then calls the listeners.
 */
#include "com_layer/NetworkSource.h"

#include <algorithm>

#include "RtnetlinkSource.h"

namespace com_layer {

NetworkSource::~NetworkSource() = default;

std::vector<NetworkEntry> NetworkSource::Networks() const {
  std::lock_guard<std::mutex> hold(mMutex);
  std::vector<NetworkEntry> networks;
  networks.reserve(mNetworks.size());
  for (const auto& entry : mNetworks) networks.push_back({entry.first, entry.second});
  return networks;
}

void NetworkSource::Watch(NetworkListener* inListener) {
  std::lock_guard<std::mutex> activation(mActivationMutex);
  // Runs without mMutex, because a source may raise its first networks before Activate returns and
  // Raise needs that lock. The listener is added afterwards, so it finds those networks through
  // Networks rather than as events.
  if (mWatchers++ == 0) Activate();
  std::lock_guard<std::mutex> hold(mMutex);
  mListeners.push_back(inListener);
}

void NetworkSource::Unwatch(NetworkListener* inListener) {
  std::lock_guard<std::mutex> activation(mActivationMutex);
  {
    std::lock_guard<std::mutex> hold(mMutex);
    auto found = std::find(mListeners.begin(), mListeners.end(), inListener);
    // An unknown listener leaves the count alone, so it cannot stop the source for others.
    if (found == mListeners.end()) return;
    mListeners.erase(found);
  }
  // mMutex has been released by now: Deactivate may wait for a thread that is still inside Raise.
  if (--mWatchers == 0) Deactivate();
}

std::size_t NetworkSource::WatcherCount() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mListeners.size();
}

void NetworkSource::Raise(const NetworkEvent& inEvent) {
  std::lock_guard<std::mutex> hold(mMutex);
  switch (inEvent.kind) {
    case NetworkEvent::Kind::kAdded:
      // Has no effect on a network already listed, whose connectivity is kept.
      mNetworks.emplace(inEvent.network, NLM_CONNECTIVITY_DISCONNECTED);
      break;
    case NetworkEvent::Kind::kDeleted:
      mNetworks.erase(inEvent.network);
      break;
    case NetworkEvent::Kind::kConnectivityChanged: {
      // A deleted network that is reported disconnected afterwards stays deleted.
      auto found = mNetworks.find(inEvent.network);
      if (found != mNetworks.end()) {
        found->second = inEvent.connectivity;
      } else if (inEvent.connectivity != NLM_CONNECTIVITY_DISCONNECTED) {
        mNetworks.emplace(inEvent.network, inEvent.connectivity);
      }
      break;
    }
  }
  // Under the lock, so that events keep their order and none reaches a listener that
  // has left.
  for (NetworkListener* listener : mListeners) listener->OnNetworkEvent(inEvent);
}

void NetworkSource::ForgetAllNetworks() {
  std::lock_guard<std::mutex> hold(mMutex);
  mNetworks.clear();
}

namespace {

struct Selection {
  std::mutex mutex;
  std::shared_ptr<NetworkSource> chosen;   // guarded by mutex; null: the machine's
  std::shared_ptr<NetworkSource> machine;  // guarded by mutex; made when first needed
};

Selection& TheSelection() {
  // Never destroyed: a monitor that is never stopped is released during exit.
  static Selection* selection = new Selection;
  return *selection;
}

}  // namespace

// Affects only managers created later; an existing one keeps the source it was built with.
void SelectNetworkSource(std::shared_ptr<NetworkSource> inSource) {
  Selection& selection = TheSelection();
  std::lock_guard<std::mutex> hold(selection.mutex);
  selection.chosen = std::move(inSource);
}

std::shared_ptr<NetworkSource> SelectedNetworkSource() {
  Selection& selection = TheSelection();
  std::lock_guard<std::mutex> hold(selection.mutex);
  if (selection.chosen) return selection.chosen;
  if (!selection.machine) selection.machine = std::make_shared<RtnetlinkSource>();
  return selection.machine;
}

}  // namespace com_layer
