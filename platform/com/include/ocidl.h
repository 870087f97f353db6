// Connection points: how a client hands its event sink to an object.
#pragma once

#include "com_layer/Types.h"
#include "unknwn.h"

extern const IID IID_IConnectionPoint;
extern const IID IID_IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  // Holds a reference to the sink until Unadvise. Needs an initialised calling thread:
  // events reach the sink on that thread's apartment.
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* inSink, DWORD* outCookie) = 0;
  // No event reaches the sink after this has returned (unless it is called from the sink
  // itself, during an event: then none after that event).
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD inCookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID inIID, IConnectionPoint** outPoint) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
