#include "IoThread.h"

#include <pthread.h>

#include <algorithm>

#include "NotificationPool.h"
#include "Request.h"
#include "Transfer.h"

namespace winhttp {
namespace {

// Transfers (with their easy handles) kept for reuse, so that a steady stream of
// requests allocates none.
constexpr std::size_t kSpareTransfers = 64;
// The longest the loop sleeps with nothing to wait for.
constexpr int kIdlePollMs = 10000;

CURLM* MakeMulti() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return curl_multi_init();
}

}  // namespace

IoThread::IoThread(NotificationPool& inPool) : mMulti(MakeMulti()), mPool(inPool) {
  // Proxies get no header of the caller's, and none of libcurl's keep-alive hints.
  mProxyHeaders.Append("Proxy-Connection:");
  mThread = std::thread([this] { Run(); });
}

IoThread::~IoThread() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  curl_multi_wakeup(mMulti);
  mThread.join();
  for (auto& entry : mTransfers) curl_multi_remove_handle(mMulti, entry.second->Easy());
  mTransfers.clear();
  mSpareTransfers.clear();
  curl_multi_cleanup(mMulti);
  curl_global_cleanup();
}

void IoThread::Start(std::shared_ptr<Request> inRequest) {
  mLoad.fetch_add(1, std::memory_order_relaxed);
  Post(CommandKind::kStart, std::move(inRequest));
}

void IoThread::Resume(std::shared_ptr<Request> inRequest) {
  Post(CommandKind::kResume, std::move(inRequest));
}

void IoThread::Cancel(std::shared_ptr<Request> inRequest) {
  Post(CommandKind::kCancel, std::move(inRequest));
}

void IoThread::Post(CommandKind inKind, std::shared_ptr<Request> inRequest) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mCommands.push_back(Command{inKind, std::move(inRequest)});
    // A busy loop takes the command on its next turn; a waiting one is woken once.
    wake = mPolling;
    mPolling = false;
  }
  if (wake) curl_multi_wakeup(mMulti);
}

void IoThread::Run() {
  pthread_setname_np(pthread_self(), "winhttp-io");
  NotificationPool::DeferWakesOnThisThread();
  std::vector<Command> commands;
  for (;;) {
    {
      // A wait that has just ended is over here too, under the lock taken anyway.
      std::lock_guard<std::mutex> lock(mMutex);
      mPolling = false;
      if (mStopping) return;
      commands.swap(mCommands);
    }
    mTimers.Tick();
    for (Command& command : commands) Execute(command);
    commands.clear();
    int running = 0;
    curl_multi_perform(mMulti, &running);
    CollectFinished();
    ExpireTimers();
    mPool.EndBurst();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mCommands.empty() || mStopping) continue;
      mPolling = true;
    }
    curl_multi_poll(mMulti, nullptr, 0, PollTimeoutMs(), nullptr);
  }
}

void IoThread::Execute(Command& ioCommand) {
  switch (ioCommand.kind) {
    case CommandKind::kStart:
      StartTransfer(ioCommand.request);
      break;
    case CommandKind::kResume: {
      auto found = mTransfers.find(ioCommand.request.get());
      if (found != mTransfers.end()) found->second->Resume();
      break;
    }
    case CommandKind::kCancel:
      Discard(ioCommand.request.get());
      break;
  }
}

void IoThread::StartTransfer(const std::shared_ptr<Request>& inRequest) {
  std::shared_ptr<const HopPlan> plan = inRequest->CurrentHop();
  if (!plan) {
    mLoad.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  TransferEntry entry = TakeTransfer();
  if (entry.empty()) {
    mLoad.fetch_sub(1, std::memory_order_relaxed);
    inRequest->OnFailed(ERROR_NOT_ENOUGH_MEMORY, 0);
    return;
  }
  Transfer& transfer = *entry.mapped();
  DWORD error = transfer.Begin(inRequest, std::move(plan));
  if (error == ERROR_SUCCESS && curl_multi_add_handle(mMulti, transfer.Easy()) != CURLM_OK) {
    error = ERROR_WINHTTP_INTERNAL_ERROR;
  }
  if (error != ERROR_SUCCESS) {
    Retire(std::move(entry));
    mLoad.fetch_sub(1, std::memory_order_relaxed);
    inRequest->OnFailed(error, 0);
    return;
  }
  transfer.ScheduleDeadline();
  // A request has one transfer at a time: its key is free.
  entry.key() = inRequest.get();
  mTransfers.insert(std::move(entry));
}

void IoThread::CollectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(mMulti, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
    const CURLcode result = message->data.result;
    // The message belongs to the easy handle; it is gone once the handle is removed.
    curl_multi_remove_handle(mMulti, transfer->Easy());
    // Counted out before the caller hears of the end, so that the request it sends next
    // comes here, where the connection just freed waits.
    mLoad.fetch_sub(1, std::memory_order_relaxed);
    transfer->Finish(result);
    Retire(mTransfers.extract(transfer->Key()));
  }
}

void IoThread::ExpireTimers() {
  const TimerQueue::Clock::time_point now = mTimers.Tick();
  const Request* key = nullptr;
  while (mTimers.PopDue(now, &key)) {
    auto found = mTransfers.find(key);
    if (found == mTransfers.end()) continue;
    Transfer& transfer = *found->second;
    const auto deadline = transfer.Deadline();
    if (!deadline) continue;
    if (*deadline > now) {
      mTimers.Schedule(*deadline, key);
      continue;
    }
    curl_multi_remove_handle(mMulti, transfer.Easy());
    mLoad.fetch_sub(1, std::memory_order_relaxed);
    transfer.Expire();
    Retire(mTransfers.extract(found));
  }
}

int IoThread::PollTimeoutMs() const {
  const auto next = mTimers.Next();
  if (!next) return kIdlePollMs;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - mTimers.Now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, kIdlePollMs));
}

void IoThread::Discard(const Request* inKey) {
  TransferEntry discarded = mTransfers.extract(inKey);
  if (discarded.empty()) return;
  curl_multi_remove_handle(mMulti, discarded.mapped()->Easy());
  mLoad.fetch_sub(1, std::memory_order_relaxed);
  Retire(std::move(discarded));
}

IoThread::TransferEntry IoThread::TakeTransfer() {
  if (!mSpareTransfers.empty()) {
    TransferEntry entry = std::move(mSpareTransfers.back());
    mSpareTransfers.pop_back();
    return entry;
  }
  try {
    // A map of one makes the entry; the entry leaves it for good.
    TransferMap maker;
    maker.emplace(nullptr, std::make_unique<Transfer>(mTimers, mProxyHeaders.Get()));
    return maker.extract(maker.begin());
  } catch (const std::bad_alloc&) {
    return TransferEntry();
  }
}

void IoThread::Retire(TransferEntry inEntry) {
  inEntry.mapped()->End();
  if (mSpareTransfers.size() < kSpareTransfers) mSpareTransfers.push_back(std::move(inEntry));
}

}  // namespace winhttp
