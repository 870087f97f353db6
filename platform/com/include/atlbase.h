// The ATL basics of the connection monitor: the module object that live COM objects
// lock, the threading models, and the smart pointer that holds one reference.
#pragma once

#include <atomic>
#include <cstdint>

#include "com_layer/Types.h"
#include "unknwn.h"

namespace ATL {

// The process's module. Objects lock it while they live, so that its owner can tell
// whether any of them is still around. Locks may be taken on any thread.
class CAtlModule {
 public:
  CAtlModule() noexcept;
  virtual ~CAtlModule();
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;

  long Lock() noexcept { return mLocks.fetch_add(1, std::memory_order_acq_rel) + 1; }
  long Unlock() noexcept { return mLocks.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  long GetLockCount() const noexcept { return mLocks.load(std::memory_order_acquire); }

 private:
  std::atomic<long> mLocks{0};
};

// The first module constructed, until it is destroyed; null when there is none.
extern std::atomic<CAtlModule*> _pAtlModule;

template <class T>
class CAtlDllModuleT : public CAtlModule {};

// Reference counts of objects that live in one apartment: plain arithmetic.
struct CComSingleThreadModel {
  static ULONG Increment(ULONG* ioValue) noexcept { return ++*ioValue; }
  static ULONG Decrement(ULONG* ioValue) noexcept { return --*ioValue; }
};

template <class T>
class CComPtr {
 public:
  CComPtr() noexcept = default;
  CComPtr(T* inPointer) noexcept : p(inPointer) {  // NOLINT: converts like the original
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& inOther) noexcept : CComPtr(inOther.p) {}
  CComPtr(CComPtr&& ioOther) noexcept : p(ioOther.p) { ioOther.p = nullptr; }
  ~CComPtr() { Release(); }

  CComPtr& operator=(T* inPointer) noexcept {
    if (inPointer) inPointer->AddRef();
    T* old = p;
    p = inPointer;
    if (old) old->Release();
    return *this;
  }
  CComPtr& operator=(const CComPtr& inOther) noexcept { return *this = inOther.p; }
  CComPtr& operator=(CComPtr&& ioOther) noexcept {
    if (this != &ioOther) {
      Release();
      p = ioOther.p;
      ioOther.p = nullptr;
    }
    return *this;
  }

  // Lets go of the reference, if any.
  void Release() noexcept {
    T* old = p;
    p = nullptr;
    if (old) old->Release();
  }
  // Takes over a reference that the caller already holds.
  void Attach(T* inPointer) noexcept {
    Release();
    p = inPointer;
  }
  T* Detach() noexcept {
    T* held = p;
    p = nullptr;
    return held;
  }
  template <class Q>
  HRESULT QueryInterface(REFIID inIID, Q** outObject) const noexcept {
    if (!outObject) return E_POINTER;
    *outObject = nullptr;
    if (!p) return E_POINTER;
    return p->QueryInterface(inIID, reinterpret_cast<void**>(outObject));
  }

  T* operator->() const noexcept { return p; }
  operator T*() const noexcept { return p; }  // NOLINT: converts like the original
  // For out parameters: the pointer must be empty, so that no reference is lost.
  T** operator&() noexcept {  // NOLINT: the original overloads it too
    Release();
    return &p;
  }

  T* p = nullptr;
};

}  // namespace ATL

using namespace ATL;  // NOLINT: callers name the ATL classes unqualified, as with the original
