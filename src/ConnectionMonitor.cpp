#include "keln/ConnectionMonitor.h"

#include <atlbase.h>
#include <atlcom.h>
#include <morva/allocator/MemoryRecycler.h>
#include <netlistmgr.h>
#include <objbase.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

#include "Reporting.h"

namespace keln {
namespace ConnectionMonitor {
namespace {

// The module that the event sink locks while it lives. Declared before the monitor, so
// that a monitor still running at unload is released while the module still exists.
class DummyModule : public CAtlDllModuleT<DummyModule> {};
DummyModule gModule;

std::atomic<std::int32_t> gStartCount{0};
std::atomic<std::uint8_t> gNetworkState{kNetworkState_Undetermined};
std::atomic<std::uint32_t> gMessageID{0};

// The host reads the station from any thread while Start and Stop replace it.
std::mutex gStationMutex;
morva::utility::ImmutableString gStation;

morva::utility::ImmutableString CurrentStation() {
  std::lock_guard<std::mutex> hold(gStationMutex);
  return gStation;
}

void SetStation(const morva::utility::ImmutableString& inStation) {
  std::lock_guard<std::mutex> hold(gStationMutex);
  gStation = inStation;
}

std::uint32_t ConnectionChangedMessageID() {
  std::uint32_t id = gMessageID.load(std::memory_order_acquire);
  if (id == 0) {
    id = morva::messaging::HashMessageTypeNameToMessageID(typeid(ConnectionChangedMessage).name());
    gMessageID.store(id, std::memory_order_release);
  }
  return id;
}

// The Network List Manager's event sink: keeps the identifiers of the connected networks.
class WinNetworkMonitor : public INetworkEvents, public CComObjectRootEx<CComSingleThreadModel> {
 public:
  WinNetworkMonitor() = default;
  virtual ~WinNetworkMonitor() { Disconnect(); }

  HRESULT _InternalQueryInterface(REFIID inIID, void** outObject) {
    if (inIID != IID_IUnknown && inIID != IID_INetworkEvents) return E_NOINTERFACE;
    AddRef();
    *outObject = static_cast<INetworkEvents*>(this);
    return S_OK;
  }

  void Connect() {
    if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                reinterpret_cast<void**>(&mManager)))) {
      return;
    }
    CComPtr<IEnumNetworks> networks;
    if (SUCCEEDED(mManager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks))) {
      for (;;) {
        CComPtr<INetwork> network;
        if (networks->Next(1, &network, nullptr) != S_OK) break;
        VARIANT_BOOL connected = VARIANT_FALSE;
        GUID id{};
        if (network->get_IsConnected(&connected) == S_OK && connected != VARIANT_FALSE &&
            network->GetNetworkId(&id) == S_OK) {
          std::lock_guard<std::mutex> hold(mMutex);
          mConnectedNetworks.insert(id);
        }
      }
    }
    CComPtr<IConnectionPointContainer> container;
    if (FAILED(mManager.QueryInterface(IID_IConnectionPointContainer, &container))) return;
    if (FAILED(container->FindConnectionPoint(IID_INetworkEvents, &mConnectionPoint))) return;
    CComPtr<IUnknown> self;
    if (SUCCEEDED(QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)))) {
      mConnectionPoint->Advise(self, &mCookie);
    }
  }

  // Ends the advise and lets go of the manager. The connection point's reference keeps
  // the sink alive until then, also past the owner's release when the thread's apartment
  // outlives the monitor.
  void Disconnect() {
    if (mConnectionPoint) mConnectionPoint->Unadvise(mCookie);
    mConnectionPoint.Release();
    mManager.Release();
  }

  // Network state := whether any network counts as connected. The set and the state move
  // together: events arrive on the apartment's thread while Start publishes from its own.
  bool PublishState() {
    std::lock_guard<std::mutex> hold(mMutex);
    return PublishStateLocked();
  }

  HRESULT STDMETHODCALLTYPE NetworkAdded(GUID inNetworkId) override {
    std::lock_guard<std::mutex> hold(mMutex);
    mConnectedNetworks.insert(inNetworkId);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID inNetworkId) override {
    std::lock_guard<std::mutex> hold(mMutex);
    mConnectedNetworks.erase(inNetworkId);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID inNetworkId,
                                                       NLM_CONNECTIVITY inConnectivity) override {
    bool connected = false;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      if (inConnectivity != NLM_CONNECTIVITY_DISCONNECTED) {
        mConnectedNetworks.insert(inNetworkId);
      } else {
        mConnectedNetworks.erase(inNetworkId);
      }
      connected = PublishStateLocked();
    }
    const ConnectionChangedMessage message(ConnectionChangedMessageID(), connected);
    morva::messaging::PostMessageToUIThread(CurrentStation(), message, true);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID, NLM_NETWORK_PROPERTY_CHANGE) override {
    return S_OK;
  }

 private:
  bool PublishStateLocked() {
    const bool connected = !mConnectedNetworks.empty();
    gNetworkState.exchange(connected ? kNetworkState_Connected : kNetworkState_NotConnected);
    return connected;
  }

  CComPtr<INetworkListManager> mManager;
  CComPtr<IConnectionPoint> mConnectionPoint;
  DWORD mCookie = 0;
  std::mutex mMutex;
  std::set<GUID, std::less<GUID>, morva::allocator::STLAllocator<GUID>>
      mConnectedNetworks;  // guarded by mMutex
};

// Owns the sink while the monitor runs, and the apartment it lives in.
class PlatformNetworkMonitor {
 public:
  PlatformNetworkMonitor() {
    CoInitialize(nullptr);
    CComObject<WinNetworkMonitor>* sink = nullptr;
    if (FAILED(CComObject<WinNetworkMonitor>::CreateInstance(&sink))) return;
    mSink = sink;
    sink->Connect();
    sink->PublishState();
  }
  ~PlatformNetworkMonitor() {
    // Unadvised here, not by the apartment's end: the thread may hold an apartment of its
    // own that this CoUninitialize does not end.
    if (mSink) mSink->Disconnect();
    mSink.Release();
    CoUninitialize();
  }
  PlatformNetworkMonitor(const PlatformNetworkMonitor&) = delete;
  PlatformNetworkMonitor& operator=(const PlatformNetworkMonitor&) = delete;

 private:
  CComPtr<CComObject<WinNetworkMonitor>> mSink;
};

std::shared_ptr<PlatformNetworkMonitor> gPlatformMonitor;

}  // namespace

void Start() {
  if (gStartCount.fetch_add(1) != 0) return;
  SetStation(morva::messaging::RegisterUniqueStation());
  gPlatformMonitor = std::make_shared<PlatformNetworkMonitor>();
}

void Stop() {
  std::int32_t count = gStartCount.load();
  do {
    if (count <= 0) {
      // Counting it would leave the next Start only counting, never starting.
      KELN_PLAIN_TRACE("keln::ConnectionMonitor", 4,
                       stream << "keln::ConnectionMonitor::Stop without a matching Start; ignored");
      return;
    }
  } while (!gStartCount.compare_exchange_weak(count, count - 1));
  if (count != 1) return;
  gPlatformMonitor.reset();
  morva::messaging::DisposeStation(CurrentStation());
}

ConnectionType GetConnectionType() { return static_cast<ConnectionType>(4); }

NetworkState GetNetworkState() { return static_cast<NetworkState>(gNetworkState.load()); }

morva::utility::ImmutableString GetStationID() { return CurrentStation(); }

}  // namespace ConnectionMonitor
}  // namespace keln
