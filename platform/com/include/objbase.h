// The COM runtime calls of the connection monitor.
//
// CoInitialize enters a single-threaded apartment on the calling thread. The apartment
// has a thread of its own that delivers the events of every connection advised from it,
// one after another, in the order they were raised. The last CoUninitialize of the
// thread disconnects those connections (their sinks are released on the calling thread)
// and ends the apartment's thread.
#pragma once

#include "com_layer/Types.h"
#include "unknwn.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = 0x17;

// S_OK the first time on a thread, S_FALSE when the thread is already initialised.
HRESULT CoInitialize(LPVOID inReserved);
// Matches one successful CoInitialize of the calling thread; nothing otherwise.
void CoUninitialize();
// Only CLSID_NetworkListManager is registered. The calling thread must be initialised.
HRESULT CoCreateInstance(REFCLSID inClass, IUnknown* inOuter, DWORD inContext, REFIID inIID,
                         LPVOID* outObject);
