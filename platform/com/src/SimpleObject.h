// The reference counting and interface lookup of the layer's own small objects, which
// any thread may hold.
#pragma once

#include <atomic>

#include "unknwn.h"

namespace com_layer {

template <class Interface, const IID& kInterfaceID>
class SimpleObject : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID inIID, void** outObject) override {
    if (!outObject) return E_POINTER;
    *outObject = nullptr;
    if (inIID != IID_IUnknown && inIID != kInterfaceID) return E_NOINTERFACE;
    AddRef();
    *outObject = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return mReferences.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = mReferences.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

 protected:
  virtual ~SimpleObject() = default;

 private:
  std::atomic<ULONG> mReferences{0};
};

}  // namespace com_layer
