/*
 * Maps the COM entry points onto com_layer's Apartment and serves one in-process class, a manager
 * on the currently selected network source.
 */
#include "Apartment.h"
#include "NetworkListManager.h"
#include "com_layer/NetworkSource.h"
#include "objbase.h"

HRESULT CoInitialize(LPVOID) { return com_layer::Apartment::Enter(); }

void CoUninitialize() { com_layer::Apartment::Leave(); }

HRESULT CoCreateInstance(REFCLSID inClass, IUnknown* inOuter, DWORD inContext, REFIID inIID,
                         LPVOID* outObject) {
  if (!outObject) return E_POINTER;
  *outObject = nullptr;
  if (inOuter) return CLASS_E_NOAGGREGATION;
  // The manager is an in-process object here.
  if (inClass != CLSID_NetworkListManager || (inContext & CLSCTX_INPROC_SERVER) == 0)
    return REGDB_E_CLASSNOTREG;
  // Tested after the class, so an unknown class gives REGDB_E_CLASSNOTREG even where no apartment
  // has been entered.
  if (!com_layer::Apartment::Current()) return CO_E_NOTINITIALIZED;
  return com_layer::NetworkListManager::Create(com_layer::SelectedNetworkSource(), inIID, outObject);
}
