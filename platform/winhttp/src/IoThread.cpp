#include "IoThread.h"

#include <algorithm>

#include "Request.h"
#include "Transfer.h"

namespace winhttp {
namespace {

// Easy handles kept for reuse, so that a steady stream of requests allocates none.
constexpr std::size_t kSpareEasyHandles = 64;
// The longest the loop sleeps with nothing to wait for.
constexpr int kIdlePollMs = 10000;

CURLM* MakeMulti() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return curl_multi_init();
}

}  // namespace

IoThread::IoThread() : mMulti(MakeMulti()), mThread([this] { Run(); }) {}

IoThread::~IoThread() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  curl_multi_wakeup(mMulti);
  mThread.join();
  for (auto& entry : mTransfers) {
    curl_multi_remove_handle(mMulti, entry.second->Easy());
    curl_easy_cleanup(entry.second->Easy());
  }
  mTransfers.clear();
  for (CURL* easy : mSpareEasy) curl_easy_cleanup(easy);
  curl_multi_cleanup(mMulti);
  curl_global_cleanup();
}

void IoThread::Start(std::shared_ptr<Request> inRequest) { Post(CommandKind::kStart, std::move(inRequest)); }

void IoThread::Resume(std::shared_ptr<Request> inRequest) { Post(CommandKind::kResume, std::move(inRequest)); }

void IoThread::Cancel(std::shared_ptr<Request> inRequest) { Post(CommandKind::kCancel, std::move(inRequest)); }

void IoThread::Post(CommandKind inKind, std::shared_ptr<Request> inRequest) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // One wake-up per batch: the loop takes all queued commands at once.
    wake = mCommands.empty();
    mCommands.push_back(Command{inKind, std::move(inRequest)});
  }
  if (wake) curl_multi_wakeup(mMulti);
}

void IoThread::Run() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStopping) return;
      commands.swap(mCommands);
    }
    for (Command& command : commands) Execute(command);
    commands.clear();
    int running = 0;
    curl_multi_perform(mMulti, &running);
    CollectFinished();
    ExpireTimers();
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
  HopPlan plan;
  if (!inRequest->BeginHop(&plan)) return;
  CURL* easy = TakeEasy();
  if (easy == nullptr) {
    inRequest->OnFailed(ERROR_NOT_ENOUGH_MEMORY, 0);
    return;
  }
  auto transfer = std::make_unique<Transfer>(inRequest, std::move(plan), easy, mTimers);
  DWORD error = transfer->Configure();
  if (error == ERROR_SUCCESS && curl_multi_add_handle(mMulti, easy) != CURLM_OK) error = ERROR_WINHTTP_INTERNAL_ERROR;
  if (error != ERROR_SUCCESS) {
    transfer.reset();
    GiveBackEasy(easy);
    inRequest->OnFailed(error, 0);
    return;
  }
  transfer->ScheduleDeadline();
  mTransfers[inRequest.get()] = std::move(transfer);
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
    transfer->Finish(result);
    const Request* key = transfer->Key();
    GiveBackEasy(transfer->Easy());
    mTransfers.erase(key);
  }
}

void IoThread::ExpireTimers() {
  const TimerQueue::Clock::time_point now = TimerQueue::Clock::now();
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
    transfer.Expire();
    GiveBackEasy(transfer.Easy());
    mTransfers.erase(found);
  }
}

int IoThread::PollTimeoutMs() const {
  const auto next = mTimers.Next();
  if (!next) return kIdlePollMs;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - TimerQueue::Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, kIdlePollMs));
}

void IoThread::Discard(const Request* inKey) {
  auto found = mTransfers.find(inKey);
  if (found == mTransfers.end()) return;
  CURL* easy = found->second->Easy();
  curl_multi_remove_handle(mMulti, easy);
  mTransfers.erase(found);
  GiveBackEasy(easy);
}

CURL* IoThread::TakeEasy() {
  if (mSpareEasy.empty()) return curl_easy_init();
  CURL* easy = mSpareEasy.back();
  mSpareEasy.pop_back();
  return easy;
}

void IoThread::GiveBackEasy(CURL* inEasy) {
  if (mSpareEasy.size() >= kSpareEasyHandles) {
    curl_easy_cleanup(inEasy);
    return;
  }
  curl_easy_reset(inEasy);
  mSpareEasy.push_back(inEasy);
}

}  // namespace winhttp
