// The machine's networks, from the kernel over rtnetlink. While watched, one thread owns
// the netlink socket: it subscribes to the link, address and route groups, then dumps
// links, addresses and routes, so that no change falls between the two. When the kernel
// reports lost messages (ENOBUFS) nothing on that socket can be trusted any more, not even
// the replies to a dump in progress: the reader opens a new socket, subscribes and dumps
// again, and reports the difference.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LinkTable.h"
#include "com_layer/NetworkSource.h"

namespace com_layer {

class RtnetlinkSource final : public NetworkSource {
 public:
  // The socket's receive buffer, in bytes: room for a burst of changes before the kernel
  // drops some (and a new dump is needed).
  static constexpr int kDefaultReceiveBuffer = 1 << 20;

  explicit RtnetlinkSource(int inReceiveBuffer = kDefaultReceiveBuffer) : mReceiveBuffer(inReceiveBuffer) {}
  ~RtnetlinkSource() override;

  // How many dumps were started since the source was made: one per activation, and one
  // more for each time the kernel dropped messages.
  std::size_t DumpsStarted() const { return mDumpsStarted.load(); }

 protected:
  // Starts the reader on the calling thread's network namespace and returns once the
  // first dump is in (at once, with no networks, when the socket cannot be opened).
  void Activate() override;
  void Deactivate() override;

 private:
  enum class Stage { kLinks, kAddresses, kRoutes, kIdle };

  enum class Outcome { kRead, kOverrun, kFailed };

  void Run();
  // A subscribed socket, with a dump started on it; false when none can be opened.
  bool Reopen();
  bool OpenSocket();
  void CloseSocket();
  void StartDump();
  bool SendDumpRequest();
  // Reads what the socket holds.
  Outcome Drain();
  void Handle(const unsigned char* inMessage, std::size_t inSize);
  void FinishStage();
  void Publish();
  void SignalReady();

  const int mReceiveBuffer;
  std::atomic<std::size_t> mDumpsStarted{0};

  // Owned by the reader thread while it runs.
  int mSocket = -1;
  int mWake = -1;
  std::uint32_t mPort = 0;
  std::uint32_t mSequence = 0;
  Stage mStage = Stage::kIdle;
  bool mDumpAgain = false;  // the kernel changed the tables during the dump: dump once more
  bool mOverrun = false;    // a reply said that messages were lost
  bool mPublishedOnce = false;
  LinkTable mTable;
  InterfaceView mKnown;

  std::mutex mReadyMutex;
  std::condition_variable mReadyChanged;
  bool mReady = false;  // guarded by mReadyMutex
  std::thread mThread;
};

}  // namespace com_layer
