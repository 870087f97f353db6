// A single-threaded apartment: entered by CoInitialize on a thread, left by its last
// CoUninitialize. Its own thread delivers the events of the connections advised from it,
// one after another in the order raised, so that a sink is only ever called on one thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "com_layer/NetworkSource.h"
#include "netlistmgr.h"

namespace com_layer {

class Apartment;

// One advise of a sink. The sink reference is released by whoever ends the connection
// (Unadvise, the connection point's destruction, or the apartment's end).
struct Connection {
  INetworkEvents* sink = nullptr;
  DWORD cookie = 0;
  std::shared_ptr<Apartment> apartment;
  bool active = true;  // guarded by the apartment's mutex
};

class Apartment {
 public:
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  // CoInitialize and CoUninitialize of the calling thread.
  static HRESULT Enter();
  static void Leave();
  // The calling thread's apartment; null when the thread is not initialised.
  static std::shared_ptr<Apartment> Current();

  void Attach(const std::shared_ptr<Connection>& inConnection);
  // Queues the event for the connection's sink; nothing when the connection has ended.
  void Deliver(const std::shared_ptr<Connection>& inConnection, const NetworkEvent& inEvent);
  // Ends the connection: true when this call ended it (the caller then releases the
  // sink). Returns once no delivery to it runs, except on the apartment's own thread.
  bool Disconnect(Connection& ioConnection);

 private:
  struct Pending {
    std::shared_ptr<Connection> connection;
    NetworkEvent event;
  };

  Apartment();
  void Run();
  // Ends every connection, stops the thread, and releases the sinks on the calling thread.
  void Teardown();
  // Waits, with the lock held by inHold, until no delivery to the connection runs.
  void AwaitDelivery(std::unique_lock<std::mutex>& inHold, const Connection* inConnection);

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Pending> mQueue;                             // guarded by mMutex
  std::vector<std::shared_ptr<Connection>> mConnections;  // guarded by mMutex
  const Connection* mDelivering = nullptr;                // guarded by mMutex
  bool mStopping = false;                                 // guarded by mMutex
  std::thread mThread;
};

}  // namespace com_layer
