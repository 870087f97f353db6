// IUnknown: the reference counting and interface lookup every COM object offers.
#pragma once

#include "com_layer/Types.h"

extern const IID IID_IUnknown;

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID inIID, void** outObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  // Returns the new count; the object is gone when it reaches 0.
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};
