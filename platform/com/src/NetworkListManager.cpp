/*
 * Implements the network list manager as a reference-counted object between a NetworkSource and
 * the clients' event sinks. Listing copies the source's networks into an enumerator, which hands
 * out Network objects that no longer follow the source. For events, the manager registers itself
 * as a listener for its whole life and passes each event to the apartment of every connection. Its
 * connection map is guarded by mMutex, and a connection's sink reference is released by whichever
 * side ends the connection.
 */
#include "NetworkListManager.h"

#include <limits>
#include <new>
#include <vector>

#include "SimpleObject.h"

namespace com_layer {
namespace {

// Holds a copy of its entry, so get_IsConnected answers for the moment of listing and needs no
// lock.
class Network final : public SimpleObject<INetwork, IID_INetwork> {
 public:
  explicit Network(const NetworkEntry& inEntry) : mEntry(inEntry) {}

  HRESULT STDMETHODCALLTYPE GetNetworkId(GUID* outNetworkId) override {
    if (!outNetworkId) return E_POINTER;
    *outNetworkId = mEntry.network;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* outIsConnected) override {
    if (!outIsConnected) return E_POINTER;
    *outIsConnected = mEntry.connectivity != NLM_CONNECTIVITY_DISCONNECTED ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 private:
  const NetworkEntry mEntry;
};

// The networks as they were when GetNetworks was called.
class NetworkEnumerator final : public SimpleObject<IEnumNetworks, IID_IEnumNetworks> {
 public:
  explicit NetworkEnumerator(std::vector<NetworkEntry> inNetworks) : mNetworks(std::move(inNetworks)) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG inCount, INetwork** outNetworks, ULONG* outFetched) override {
    // The fetched count may be left out only when a single item is asked for, since the return
    // value then says whether it came.
    if (!outNetworks || (!outFetched && inCount != 1)) return E_POINTER;
    ULONG fetched = 0;
    while (fetched < inCount && mNext < mNetworks.size()) {
      Network* network = new (std::nothrow) Network(mNetworks[mNext]);
      if (!network) break;
      network->AddRef();
      outNetworks[fetched++] = network;
      ++mNext;
    }
    if (outFetched) *outFetched = fetched;
    // With three networks, Next(2) returns S_OK with two, and a second Next(2) returns S_FALSE
    // with the last one.
    return fetched == inCount ? S_OK : S_FALSE;
  }

 private:
  const std::vector<NetworkEntry> mNetworks;
  std::size_t mNext = 0;  // an enumerator is used by one caller at a time, as in COM
};

// The two flags are independent: both together select every network, and neither selects none.
bool Wanted(NLM_ENUM_NETWORK inFlags, const NetworkEntry& inEntry) {
  const bool connected = inEntry.connectivity != NLM_CONNECTIVITY_DISCONNECTED;
  return (connected && (inFlags & NLM_ENUM_NETWORK_CONNECTED)) ||
         (!connected && (inFlags & NLM_ENUM_NETWORK_DISCONNECTED));
}

}  // namespace

HRESULT NetworkListManager::Create(std::shared_ptr<NetworkSource> inSource, REFIID inIID, void** outObject) {
  NetworkListManager* manager = nullptr;
  try {
    manager = new NetworkListManager(std::move(inSource));
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  // A temporary reference spans the query. On success the count goes 1, 2, 1 and the caller holds
  // the last; if the interface is refused, Release brings it to 0 and deletes the manager.
  manager->AddRef();
  const HRESULT result = manager->QueryInterface(inIID, outObject);
  manager->Release();
  return result;
}

NetworkListManager::NetworkListManager(std::shared_ptr<NetworkSource> inSource)
    : mSource(std::move(inSource)) {
  // Done in the constructor body, when the mutex and the connection map already exist, because
  // events can arrive as soon as this registers the manager.
  mSource->Watch(this);
}

NetworkListManager::~NetworkListManager() {
  // Comes first: Unwatch takes the lock under which the source raises events, so no event can
  // reach the map while it is walked below without mMutex.
  mSource->Unwatch(this);
  // Sinks still advised when the last client lets go of the manager.
  for (auto& entry : mConnections) {
    if (entry.second->apartment->Disconnect(*entry.second)) entry.second->sink->Release();
  }
}

HRESULT NetworkListManager::QueryInterface(REFIID inIID, void** outObject) {
  if (!outObject) return E_POINTER;
  *outObject = nullptr;
  // IUnknown is inherited through two bases, so the cast has to pick one. Using the same one each
  // time gives clients a single identity pointer to compare.
  if (inIID == IID_IUnknown || inIID == IID_INetworkListManager) {
    *outObject = static_cast<INetworkListManager*>(this);
  } else if (inIID == IID_IConnectionPointContainer) {
    *outObject = static_cast<IConnectionPointContainer*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG NetworkListManager::AddRef() { return mReferences.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG NetworkListManager::Release() {
  // Acquire-release ordering makes the other threads' earlier writes visible to the one that
  // deletes.
  const ULONG count = mReferences.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

HRESULT NetworkListManager::GetNetworks(NLM_ENUM_NETWORK inFlags, IEnumNetworks** outNetworks) {
  if (!outNetworks) return E_POINTER;
  *outNetworks = nullptr;
  std::vector<NetworkEntry> chosen;
  for (const NetworkEntry& entry : mSource->Networks()) {
    if (Wanted(inFlags, entry)) chosen.push_back(entry);
  }
  NetworkEnumerator* enumerator = new (std::nothrow) NetworkEnumerator(std::move(chosen));
  if (!enumerator) return E_OUTOFMEMORY;
  enumerator->AddRef();
  *outNetworks = enumerator;
  return S_OK;
}

HRESULT NetworkListManager::FindConnectionPoint(REFIID inIID, IConnectionPoint** outPoint) {
  if (!outPoint) return E_POINTER;
  *outPoint = nullptr;
  if (inIID != IID_INetworkEvents) return CONNECT_E_NOCONNECTION;
  // Raises the manager's own count, so a client that holds just the connection point still keeps
  // the manager alive.
  mPoint.AddRef();
  *outPoint = &mPoint;
  return S_OK;
}

HRESULT NetworkListManager::EventsPoint::QueryInterface(REFIID inIID, void** outObject) {
  if (!outObject) return E_POINTER;
  *outObject = nullptr;
  if (inIID != IID_IUnknown && inIID != IID_IConnectionPoint) return E_NOINTERFACE;
  AddRef();
  *outObject = static_cast<IConnectionPoint*>(this);
  return S_OK;
}

HRESULT NetworkListManager::Advise(IUnknown* inSink, DWORD* outCookie) {
  if (!inSink || !outCookie) return E_POINTER;
  *outCookie = 0;
  std::shared_ptr<Apartment> apartment = Apartment::Current();
  if (!apartment) return CO_E_NOTINITIALIZED;
  INetworkEvents* events = nullptr;
  // The sink's code runs before mMutex is taken, so it may call back into the manager. The
  // reference gained here passes to the connection, and the later failure exit has to give it
  // back.
  if (FAILED(inSink->QueryInterface(IID_INetworkEvents, reinterpret_cast<void**>(&events))) || !events) {
    return E_NOINTERFACE;
  }
  std::lock_guard<std::mutex> hold(mMutex);
  // Cookies are never reused, so a stale one cannot end someone else's connection.
  if (mLastCookie == std::numeric_limits<DWORD>::max()) {
    events->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  auto connection = std::make_shared<Connection>();
  connection->sink = events;
  // Incremented before use, so the first cookie is 1 and 0 never names a connection.
  connection->cookie = ++mLastCookie;
  connection->apartment = std::move(apartment);
  connection->apartment->Attach(connection);
  mConnections.emplace(connection->cookie, connection);
  *outCookie = connection->cookie;
  return S_OK;
}

HRESULT NetworkListManager::Unadvise(DWORD inCookie) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> hold(mMutex);
    auto found = mConnections.find(inCookie);
    if (found == mConnections.end()) return CONNECT_E_NOCONNECTION;
    // Taken out of the map under the lock, so of two calls with the same cookie only one gets it.
    // The sink is released after the lock is dropped, since that can run client code.
    connection = std::move(found->second);
    mConnections.erase(found);
  }
  // The apartment may have ended the connection already; then it released the sink.
  if (!connection->apartment->Disconnect(*connection)) return CONNECT_E_NOCONNECTION;
  connection->sink->Release();
  return S_OK;
}

void NetworkListManager::OnNetworkEvent(const NetworkEvent& inEvent) {
  // The source calls this with its own mutex held, which fixes the lock order: source first, then
  // mMutex. Code that holds mMutex must therefore not call into the source.
  std::lock_guard<std::mutex> hold(mMutex);
  for (const auto& entry : mConnections) entry.second->apartment->Deliver(entry.second, inEvent);
}

}  // namespace com_layer
