// The COM runtime calls, ATL's objects and smart pointer, and the manager's identity.
#include <atlbase.h>
#include <atlcom.h>
#include <com_layer/NetworkSource.h>
#include <com_layer/ScriptedNetworkSource.h>
#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <objbase.h>

#include <memory>
#include <thread>

namespace {

// CComObject counts its live objects on the current module, so one must exist before a Probe is
// made.
class TestModule : public CAtlDllModuleT<TestModule> {};

// Each test enters the apartment of its thread and leaves it.
class ComRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source is selected before any manager is made and deselected only after the apartment
    // has been left.
    com_layer::SelectNetworkSource(mSource);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    com_layer::SelectNetworkSource(nullptr);
  }

  std::shared_ptr<com_layer::ScriptedNetworkSource> mSource =
      std::make_shared<com_layer::ScriptedNetworkSource>();
};

TEST_F(ComRuntimeTest, InitialisationIsCountedPerThread) {
  // S_FALSE is still a success and adds to the thread's count (1 to 2), so it needs the
  // CoUninitialize that follows.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // The thread is still initialised once: objects can still be made.
  CComPtr<INetworkListManager> manager;
  EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  // Another thread has an apartment of its own.
  HRESULT first = E_FAIL;
  std::thread([&] {
    first = CoInitialize(nullptr);
    CoUninitialize();
  }).join();
  // S_OK rather than S_FALSE shows that the fixture's count on the test thread was not seen by the
  // new thread.
  EXPECT_EQ(first, S_OK);
}

TEST_F(ComRuntimeTest, CreateInstanceRefusesWhatItCannotMake) {
  struct Case {
    const char* name;
    const CLSID* clsid;
    bool outer;
    DWORD context;
    const IID* iid;
    HRESULT expected;
  };
  // One condition is varied at a time against the first row. The unknown class row passes an
  // interface identifier where a class identifier belongs, so no class is registered under it.
  const Case cases[] = {
      {"the manager", &CLSID_NetworkListManager, false, CLSCTX_ALL, &IID_INetworkListManager, S_OK},
      {"its container", &CLSID_NetworkListManager, false, CLSCTX_ALL, &IID_IConnectionPointContainer, S_OK},
      {"as IUnknown", &CLSID_NetworkListManager, false, CLSCTX_ALL, &IID_IUnknown, S_OK},
      {"an interface it lacks", &CLSID_NetworkListManager, false, CLSCTX_ALL, &IID_INetworkEvents,
       E_NOINTERFACE},
      {"an unknown class", &IID_INetwork, false, CLSCTX_ALL, &IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"only out of process", &CLSID_NetworkListManager, false, CLSCTX_LOCAL_SERVER, &IID_IUnknown,
       REGDB_E_CLASSNOTREG},
      {"aggregated", &CLSID_NetworkListManager, true, CLSCTX_ALL, &IID_IUnknown, CLASS_E_NOAGGREGATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComPtr<IUnknown> outer;
    if (c.outer)
      CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown,
                       reinterpret_cast<void**>(&outer));
    // A non-null marker that is never dereferenced: a failing call has to overwrite it with null
    // to pass the check below.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(*c.clsid, outer, c.context, *c.iid, &object), c.expected);
    EXPECT_EQ(object == nullptr, FAILED(c.expected));
    // A successful call hands over one reference, which a raw pointer must give back by hand.
    // Without this the watcher count at the end would not reach zero.
    if (object) static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
            E_POINTER);
  // Managers let go of their source when the last reference goes.
  EXPECT_EQ(mSource->WatcherCount(), 0u);
}

TEST_F(ComRuntimeTest, CreateInstanceNeedsAnInitialisedThread) {
  HRESULT result = S_OK;
  // Both start with values the test rejects, so a call that wrote nothing would be noticed.
  void* object = reinterpret_cast<void*>(1);
  std::thread([&] {
    result = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown, &object);
  }).join();
  EXPECT_EQ(result, CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
}

TEST_F(ComRuntimeTest, EveryQueryForIUnknownGivesTheSamePointer) {
  CComPtr<INetworkListManager> manager;
  ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(manager.QueryInterface(IID_IConnectionPointContainer, &container), S_OK);
  CComPtr<IUnknown> fromManager;
  CComPtr<IUnknown> fromContainer;
  ASSERT_EQ(manager.QueryInterface(IID_IUnknown, &fromManager), S_OK);
  ASSERT_EQ(container.QueryInterface(IID_IUnknown, &fromContainer), S_OK);
  // COM defines identity this way: two interface pointers belong to one object exactly when their
  // IUnknown pointers are equal. Pointers to other interfaces of the object may differ.
  EXPECT_EQ(fromManager.p, fromContainer.p);

  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_INetwork, &point), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point.p, nullptr);
  ASSERT_EQ(container->FindConnectionPoint(IID_INetworkEvents, &point), S_OK);
  CComPtr<IEnumNetworks> wrong;
  EXPECT_EQ(point.QueryInterface(IID_IEnumNetworks, &wrong), E_NOINTERFACE);
  // Nothing was advised here, so no cookie is valid.
  EXPECT_EQ(point->Unadvise(7), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Advise(nullptr, nullptr), E_POINTER);
}

// A small ATL object that says when it goes.
class Probe : public IUnknown, public CComObjectRootEx<CComSingleThreadModel> {
 public:
  ~Probe() { ++sDestroyed; }
  HRESULT _InternalQueryInterface(REFIID inIID, void** outObject) {
    if (inIID != IID_IUnknown) return E_NOINTERFACE;
    // The caller receives a reference of its own, taken before the pointer is handed out.
    AddRef();
    *outObject = static_cast<IUnknown*>(this);
    return S_OK;
  }
  static inline int sDestroyed = 0;
};

TEST(AtlObjectTest, ObjectsLockTheModuleAndGoWithTheirLastReference) {
  TestModule module;
  ASSERT_EQ(_pAtlModule.load(), &module);
  // The counter is static and outlives the test, so a repeated run in one process must start it
  // again.
  Probe::sDestroyed = 0;
  // CreateInstance returns the object with a count of zero; the first CComPtr below takes it to
  // one.
  CComObject<Probe>* raw = nullptr;
  ASSERT_EQ(CComObject<Probe>::CreateInstance(&raw), S_OK);
  EXPECT_EQ(module.GetLockCount(), 1);
  {
    CComPtr<IUnknown> first(raw);
    CComPtr<IUnknown> second;
    second = first;  // two references
    // A move passes the reference on without counting, so the total stays at two.
    CComPtr<IUnknown> moved(std::move(second));
    EXPECT_EQ(second.p, nullptr);
    CComPtr<IUnknown> queried;
    ASSERT_EQ(first.QueryInterface(IID_IUnknown, &queried), S_OK);
    // first, moved and queried hold three references; this makes four, and the Release below
    // returns to three.
    EXPECT_EQ(raw->AddRef(), 4u);
    EXPECT_EQ(raw->Release(), 3u);
    first = nullptr;
    moved.Release();
    // queried still holds the last reference, which goes at the closing brace.
    EXPECT_EQ(Probe::sDestroyed, 0);
  }
  EXPECT_EQ(Probe::sDestroyed, 1);
  EXPECT_EQ(module.GetLockCount(), 0);
}

}  // namespace
