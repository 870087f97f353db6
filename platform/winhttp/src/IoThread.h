// A thread that owns a libcurl multi handle, its connections and its easy handles; every
// transfer of a request runs on the one the request was given. Other threads hand it
// commands and wake it; it never waits for them.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CurlHeaderList.h"
#include "TimerQueue.h"

namespace winhttp {

class NotificationPool;
class Request;
class Transfer;

class IoThread {
 public:
  // Notifications that the I/O thread posts are dealt with once per turn of its loop: a
  // few run on it, more wake the pool's threads once, not once each.
  explicit IoThread(NotificationPool& inPool);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Starts the request's next transfer (the request itself, or a redirect hop).
  void Start(std::shared_ptr<Request> inRequest);
  // Continues a transfer that was paused because its reader fell behind.
  void Resume(std::shared_ptr<Request> inRequest);
  // Stops the request's transfer, if it has one.
  void Cancel(std::shared_ptr<Request> inRequest);
  // Transfers started here and not yet over.
  int Load() const { return mLoad.load(std::memory_order_relaxed); }

 private:
  enum class CommandKind { kStart, kResume, kCancel };
  struct Command {
    CommandKind kind;
    std::shared_ptr<Request> request;
  };

  void Post(CommandKind inKind, std::shared_ptr<Request> inRequest);
  void Run();
  void Execute(Command& ioCommand);
  void StartTransfer(const std::shared_ptr<Request>& inRequest);
  void CollectFinished();
  void ExpireTimers();
  int PollTimeoutMs() const;
  // A transfer in its entry of mTransfers: transfers are taken from and retired to the
  // spares with their entries, so that a steady stream of requests allocates neither.
  using TransferMap = std::unordered_map<const Request*, std::unique_ptr<Transfer>>;
  using TransferEntry = TransferMap::node_type;

  // Takes the request's transfer out of the multi handle, if it has one.
  void Discard(const Request* inKey);
  // Readies a transfer that is out of the multi handle for reuse.
  void Retire(TransferEntry inEntry);
  // A spare transfer, or a new one; empty when none can be made.
  TransferEntry TakeTransfer();

  CURLM* const mMulti;
  NotificationPool& mPool;
  std::mutex mMutex;
  std::vector<Command> mCommands;
  bool mStopping = false;
  // The loop waits in curl_multi_poll: only then does a command need to wake it.
  bool mPolling = false;
  std::atomic<int> mLoad{0};

  // Only the I/O thread touches these.
  TransferMap mTransfers;
  std::vector<TransferEntry> mSpareTransfers;
  TimerQueue mTimers;
  CurlHeaderList mProxyHeaders;

  std::thread mThread;
};

}  // namespace winhttp
