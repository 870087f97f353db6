// The Network List Manager object: lists the networks of its source and raises their
// events to the sinks advised on its INetworkEvents connection point. Any thread may
// hold and call it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "Apartment.h"
#include "com_layer/NetworkSource.h"
#include "netlistmgr.h"

namespace com_layer {

class NetworkListManager final : public INetworkListManager,
                                 public IConnectionPointContainer,
                                 private NetworkListener {
 public:
  // A new manager on the source, answering inIID into outObject.
  static HRESULT Create(std::shared_ptr<NetworkSource> inSource, REFIID inIID, void** outObject);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID inIID, void** outObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK inFlags, IEnumNetworks** outNetworks) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID inIID, IConnectionPoint** outPoint) override;

 private:
  // The INetworkEvents connection point; part of the manager, whose count it shares.
  class EventsPoint final : public IConnectionPoint {
   public:
    explicit EventsPoint(NetworkListManager& inOwner) : mOwner(inOwner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID inIID, void** outObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return mOwner.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return mOwner.Release(); }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* inSink, DWORD* outCookie) override {
      return mOwner.Advise(inSink, outCookie);
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD inCookie) override { return mOwner.Unadvise(inCookie); }

   private:
    NetworkListManager& mOwner;
  };

  explicit NetworkListManager(std::shared_ptr<NetworkSource> inSource);
  ~NetworkListManager();

  HRESULT Advise(IUnknown* inSink, DWORD* outCookie);
  HRESULT Unadvise(DWORD inCookie);
  void OnNetworkEvent(const NetworkEvent& inEvent) override;

  std::atomic<ULONG> mReferences{0};
  const std::shared_ptr<NetworkSource> mSource;
  EventsPoint mPoint{*this};

  std::mutex mMutex;
  std::map<DWORD, std::shared_ptr<Connection>> mConnections;  // guarded by mMutex
  DWORD mLastCookie = 0;                                      // guarded by mMutex
};

}  // namespace com_layer
