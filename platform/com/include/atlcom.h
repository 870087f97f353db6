// ATL's COM object templates: the reference-count base and the object that wraps a class
// and locks the module while it lives.
#pragma once

#include <new>

#include "atlbase.h"

namespace ATL {

template <class ThreadModel>
class CComObjectRootEx {
 public:
  ULONG InternalAddRef() noexcept { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() noexcept { return ThreadModel::Decrement(&m_dwRef); }

 protected:
  ULONG m_dwRef = 0;
};

// Base is a class with CComObjectRootEx among its bases and an
// _InternalQueryInterface(iid, out) that answers its interfaces (with a reference).
template <class Base>
class CComObject : public Base {
 public:
  CComObject() {
    if (CAtlModule* module = _pAtlModule.load(std::memory_order_acquire)) {
      mModule = module;
      mModule->Lock();
    }
  }
  virtual ~CComObject() {
    if (mModule) mModule->Unlock();
  }

  // A new object with count 0; E_OUTOFMEMORY when it cannot be made.
  static HRESULT CreateInstance(CComObject<Base>** outObject) {
    if (!outObject) return E_POINTER;
    *outObject = new (std::nothrow) CComObject<Base>();
    return *outObject ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID inIID, void** outObject) override {
    if (!outObject) return E_POINTER;
    *outObject = nullptr;
    return this->_InternalQueryInterface(inIID, outObject);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
  }

 private:
  CAtlModule* mModule = nullptr;
};

}  // namespace ATL
