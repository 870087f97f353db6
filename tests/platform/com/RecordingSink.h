// An INetworkEvents sink that keeps every event with the thread it arrived on, and lets
// the test wait for a number of them within a bounded time.
#pragma once

#include <netlistmgr.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace com_test {

struct SeenEvent {
  enum class Kind { kAdded, kDeleted, kConnectivity, kProperty };
  Kind kind;
  GUID network;
  std::int32_t value;  // connectivity or property flags
  std::thread::id thread;
};

class RecordingSink final : public INetworkEvents {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID inIID, void** outObject) override {
    if (!outObject) return E_POINTER;
    *outObject = nullptr;
    if (inIID != IID_IUnknown && inIID != IID_INetworkEvents) return E_NOINTERFACE;
    AddRef();
    *outObject = static_cast<INetworkEvents*>(this);
    return S_OK;
  }
  // The test owns the object; the count only tells who holds it.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++mReferences; }
  ULONG STDMETHODCALLTYPE Release() override { return --mReferences; }
  ULONG References() const { return mReferences.load(); }

  HRESULT STDMETHODCALLTYPE NetworkAdded(GUID inNetwork) override {
    return Record(SeenEvent::Kind::kAdded, inNetwork, 0);
  }
  HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID inNetwork) override {
    return Record(SeenEvent::Kind::kDeleted, inNetwork, 0);
  }
  HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID inNetwork,
                                                       NLM_CONNECTIVITY inConnectivity) override {
    return Record(SeenEvent::Kind::kConnectivity, inNetwork, inConnectivity);
  }
  HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID inNetwork,
                                                   NLM_NETWORK_PROPERTY_CHANGE inFlags) override {
    return Record(SeenEvent::Kind::kProperty, inNetwork, inFlags);
  }

  // Waits up to the timeout for at least inCount events; returns what has arrived.
  std::vector<SeenEvent> WaitFor(std::size_t inCount,
                                 std::chrono::milliseconds inTimeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(mMutex);
    mChanged.wait_for(hold, inTimeout, [&] { return mEvents.size() >= inCount; });
    return mEvents;
  }
  std::vector<SeenEvent> Events() {
    std::lock_guard<std::mutex> hold(mMutex);
    return mEvents;
  }
  // While set, an arriving event counts as a failure (it came after Unadvise).
  void Close() { mClosed = true; }
  std::size_t EventsAfterClose() const { return mLate.load(); }

 private:
  HRESULT Record(SeenEvent::Kind inKind, const GUID& inNetwork, std::int32_t inValue) {
    if (mClosed) ++mLate;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mEvents.push_back(SeenEvent{inKind, inNetwork, inValue, std::this_thread::get_id()});
    }
    mChanged.notify_all();
    return S_OK;
  }

  std::atomic<ULONG> mReferences{0};
  std::atomic<bool> mClosed{false};
  std::atomic<std::size_t> mLate{0};
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<SeenEvent> mEvents;
};

// A GUID that tests can tell apart by its number.
inline GUID TestNetwork(std::uint32_t inNumber) {
  return GUID{inNumber, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
}

}  // namespace com_test
