/*
 * Gives each initialised thread an apartment whose worker thread calls the event sinks. A registry
 * keyed by thread id counts nested entries; the first creates the apartment and the last leave
 * tears it down. Deliver queues events under the apartment's mutex, and Run takes them off one at
 * a time and calls the sink with that mutex released. Ending a connection clears its active flag,
 * then waits for a call already under way, so the sink can be released afterwards.
 */
#include "Apartment.h"

#include <pthread.h>

#include <algorithm>
#include <unordered_map>

namespace com_layer {
namespace {

struct Initialisation {
  std::size_t count = 0;
  std::shared_ptr<Apartment> apartment;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::thread::id, Initialisation> threads;  // guarded by mutex
};

Registry& TheRegistry() {
  // Never destroyed: a monitor left running is stopped while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

void Call(INetworkEvents& ioSink, const NetworkEvent& inEvent) {
  switch (inEvent.kind) {
    case NetworkEvent::Kind::kAdded:
      ioSink.NetworkAdded(inEvent.network);
      break;
    case NetworkEvent::Kind::kDeleted:
      ioSink.NetworkDeleted(inEvent.network);
      break;
    case NetworkEvent::Kind::kConnectivityChanged:
      ioSink.NetworkConnectivityChanged(inEvent.network, inEvent.connectivity);
      break;
  }
}

}  // namespace

// The thread starts inside this initialiser, so mThread must stay the last member: Run uses the
// mutex, queue and flags at once.
Apartment::Apartment() : mThread([this] { Run(); }) {}

Apartment::~Apartment() {
  // Normally joined by Teardown; this covers an apartment that never got that far.
  if (mThread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mStopping = true;
    }
    mChanged.notify_all();
    mThread.join();
  }
}

HRESULT Apartment::Enter() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  Initialisation& initialisation = registry.threads[std::this_thread::get_id()];
  // Two entries return S_OK then S_FALSE and leave the count at 2, so two leaves are needed.
  if (initialisation.count++ > 0) return S_FALSE;
  try {
    initialisation.apartment.reset(new Apartment);
  } catch (const std::exception&) {
    // Without the erase, the count of 1 would make the next entry return S_FALSE with no apartment
    // behind it.
    registry.threads.erase(std::this_thread::get_id());
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void Apartment::Leave() {
  std::shared_ptr<Apartment> ending;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto found = registry.threads.find(std::this_thread::get_id());
    if (found == registry.threads.end()) return;
    if (--found->second.count > 0) return;
    ending = std::move(found->second.apartment);
    registry.threads.erase(found);
  }
  // Runs after the registry lock is released, because Teardown waits for a running sink, which may
  // itself need the registry.
  ending->Teardown();
}

std::shared_ptr<Apartment> Apartment::Current() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto found = registry.threads.find(std::this_thread::get_id());
  return found == registry.threads.end() ? nullptr : found->second.apartment;
}

void Apartment::Attach(const std::shared_ptr<Connection>& inConnection) {
  std::lock_guard<std::mutex> hold(mMutex);
  mConnections.push_back(inConnection);
}

void Apartment::Deliver(const std::shared_ptr<Connection>& inConnection, const NetworkEvent& inEvent) {
  {
    std::lock_guard<std::mutex> hold(mMutex);
    if (!inConnection->active || mStopping) return;
    mQueue.push_back(Pending{inConnection, inEvent});
  }
  mChanged.notify_all();
}

bool Apartment::Disconnect(Connection& ioConnection) {
  std::unique_lock<std::mutex> hold(mMutex);
  if (!ioConnection.active) return false;
  // Events still queued for this connection stay there; Run drops them when it sees the flag.
  ioConnection.active = false;
  mConnections.erase(
      std::remove_if(mConnections.begin(), mConnections.end(),
                     [&](const std::shared_ptr<Connection>& held) { return held.get() == &ioConnection; }),
      mConnections.end());
  AwaitDelivery(hold, &ioConnection);
  return true;
}

void Apartment::AwaitDelivery(std::unique_lock<std::mutex>& inHold, const Connection* inConnection) {
  // The apartment's own thread is the one delivering: a sink that ends a connection
  // from inside an event must not wait for itself.
  if (std::this_thread::get_id() == mThread.get_id()) return;
  // Ending A while B is being delivered returns at once; a null connection waits until nothing is
  // being delivered.
  mChanged.wait(inHold,
                [&] { return mDelivering == nullptr || (inConnection && mDelivering != inConnection); });
}

void Apartment::Run() {
  pthread_setname_np(pthread_self(), "com-apartment");
  std::unique_lock<std::mutex> hold(mMutex);
  for (;;) {
    mChanged.wait(hold, [this] { return mStopping || !mQueue.empty(); });
    if (mStopping) return;
    Pending pending = std::move(mQueue.front());
    mQueue.pop_front();
    if (!pending.connection->active) continue;
    mDelivering = pending.connection.get();
    // Unlocked so that the sink can end connections, and other threads can queue events, during
    // the call.
    hold.unlock();
    Call(*pending.connection->sink, pending.event);
    hold.lock();
    mDelivering = nullptr;
    mChanged.notify_all();
  }
}

void Apartment::Teardown() {
  std::vector<std::shared_ptr<Connection>> ended;
  {
    std::unique_lock<std::mutex> hold(mMutex);
    mStopping = true;
    mQueue.clear();
    // Emptying mConnections also breaks the ownership cycle between the apartment and its
    // connections.
    ended.swap(mConnections);
    for (const auto& connection : ended) connection->active = false;
    AwaitDelivery(hold, nullptr);
  }
  mChanged.notify_all();
  // Joined without the mutex, which Run must reacquire before it can see mStopping and return.
  mThread.join();
  // The sinks were advised from this thread; their last references may go here.
  for (const auto& connection : ended) connection->sink->Release();
}

}  // namespace com_layer
