// The Network List Manager: the machine's networks, their connectivity, and the events
// that tell a sink when they change.
#pragma once

#include "com_layer/Types.h"
#include "ocidl.h"
#include "unknwn.h"

extern const CLSID CLSID_NetworkListManager;
extern const IID IID_INetworkListManager;
extern const IID IID_INetwork;
extern const IID IID_IEnumNetworks;
extern const IID IID_INetworkEvents;

enum NLM_ENUM_NETWORK : std::int32_t {
  NLM_ENUM_NETWORK_CONNECTED = 0x1,
  NLM_ENUM_NETWORK_DISCONNECTED = 0x2,
  NLM_ENUM_NETWORK_ALL = 0x3,
};

enum NLM_CONNECTIVITY : std::int32_t {
  NLM_CONNECTIVITY_DISCONNECTED = 0,
  NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1,
  NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2,
  NLM_CONNECTIVITY_IPV4_SUBNET = 0x10,
  NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20,
  NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
  NLM_CONNECTIVITY_IPV6_SUBNET = 0x100,
  NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200,
  NLM_CONNECTIVITY_IPV6_INTERNET = 0x400,
};

enum NLM_NETWORK_PROPERTY_CHANGE : std::int32_t {
  NLM_NETWORK_PROPERTY_CHANGE_CONNECTION = 0x1,
  NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION = 0x2,
  NLM_NETWORK_PROPERTY_CHANGE_ICON = 0x4,
  NLM_NETWORK_PROPERTY_CHANGE_NAME = 0x8,
  NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE = 0x10,
};

struct INetwork : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetNetworkId(GUID* outNetworkId) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* outIsConnected) = 0;

 protected:
  ~INetwork() = default;
};

struct IEnumNetworks : IUnknown {
  // S_OK when inCount networks were returned, S_FALSE when fewer (0 at the end); each one
  // carries a reference for the caller. outFetched may be null when inCount is 1.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG inCount, INetwork** outNetworks, ULONG* outFetched) = 0;

 protected:
  ~IEnumNetworks() = default;
};

struct INetworkListManager : IUnknown {
  // The networks as they are at the call, chosen by NLM_ENUM_NETWORK flags.
  virtual HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK inFlags, IEnumNetworks** outNetworks) = 0;

 protected:
  ~INetworkListManager() = default;
};

struct INetworkEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE NetworkAdded(GUID inNetworkId) = 0;
  virtual HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID inNetworkId) = 0;
  virtual HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID inNetworkId,
                                                               NLM_CONNECTIVITY inConnectivity) = 0;
  virtual HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID inNetworkId,
                                                           NLM_NETWORK_PROPERTY_CHANGE inFlags) = 0;

 protected:
  ~INetworkEvents() = default;
};
