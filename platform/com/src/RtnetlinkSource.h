// The machine's networks, from the kernel over rtnetlink. While watched, one thread owns
// the netlink socket: it subscribes to the link, address and route groups, then dumps
// links, addresses and routes, so that no change falls between the two; when the kernel
// reports lost messages (ENOBUFS) it dumps again and reports the difference.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "LinkTable.h"
#include "com_layer/NetworkSource.h"

namespace com_layer {

class RtnetlinkSource final : public NetworkSource {
 public:
  RtnetlinkSource() = default;
  ~RtnetlinkSource() override;

 protected:
  // Starts the reader on the calling thread's network namespace and returns once the
  // first dump is in (at once, with no networks, when the socket cannot be opened).
  void Activate() override;
  void Deactivate() override;

 private:
  enum class Stage { kLinks, kAddresses, kRoutes, kIdle };

  void Run();
  bool Open();
  void Close();
  void StartDump();
  bool SendDumpRequest();
  // Reads what the socket holds; false when the socket failed for good.
  bool Drain();
  void Handle(const unsigned char* inMessage, std::size_t inSize);
  void FinishStage();
  void Publish();
  void SignalReady();

  // Owned by the reader thread while it runs.
  int mSocket = -1;
  int mWake = -1;
  std::uint32_t mPort = 0;
  std::uint32_t mSequence = 0;
  Stage mStage = Stage::kIdle;
  bool mDumpAgain = false;  // lost messages or an interrupted dump: dump once more
  bool mPublishedOnce = false;
  LinkTable mTable;
  InterfaceView mKnown;

  std::mutex mReadyMutex;
  std::condition_variable mReadyChanged;
  bool mReady = false;  // guarded by mReadyMutex
  std::thread mThread;
};

}  // namespace com_layer
