// The Network List Manager made on the calling thread's apartment, with the connection
// point that its INetworkEvents sinks are advised at.
#pragma once

#include <atlbase.h>
#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <objbase.h>

namespace com_test {

inline void MakeManagerWithEvents(CComPtr<INetworkListManager>& outManager,
                                  CComPtr<IConnectionPoint>& outPoint) {
  ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&outManager)),
            S_OK);
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(outManager.QueryInterface(IID_IConnectionPointContainer, &container), S_OK);
  ASSERT_EQ(container->FindConnectionPoint(IID_INetworkEvents, &outPoint), S_OK);
}

}  // namespace com_test
