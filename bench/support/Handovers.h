#pragma once

// The least that the client's hand-overs cost, with no other work: libcurl on an I/O
// thread of its own, each request handed to it through a queue and a wake-up, each
// finished transfer handed to a worker thread that runs the callback, which is the
// path every keln request takes. bench_handover_floor_bench measures it alone;
// bench_client_bench measures its idle latency beside keln's, in the same run.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/SequentialLatencies.h"
#include "support/SmallRequestRuns.h"

namespace keln::bench {

// Runs posted tasks in order on one thread; woken only when its queue was empty.
class Worker {
 public:
  Worker() : mThread([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopping = true;
    }
    mWake.notify_one();
    mThread.join();
  }

  void Post(std::function<void()> task) {
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      wasEmpty = mTasks.empty();
      mTasks.push_back(std::move(task));
    }
    if (wasEmpty) mWake.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      mWake.wait(lock, [this] { return mStopping || !mTasks.empty(); });
      if (mTasks.empty()) return;
      std::function<void()> task = std::move(mTasks.front());
      mTasks.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mMutex;
  std::condition_variable mWake;
  std::deque<std::function<void()>> mTasks;
  bool mStopping = false;
  std::thread mThread;
};

// libcurl's multi interface on a thread of its own. Transfers reach it through a queue
// and curl_multi_wakeup; each one's completion is posted to the worker when it ends.
class IoThread {
 public:
  explicit IoThread(Worker& worker) : mWorker(worker), mThread([this] { Run(); }) {}
  ~IoThread() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStopping = true;
    }
    curl_multi_wakeup(mMulti);
    mThread.join();
    curl_multi_cleanup(mMulti);
  }

  void Start(CURL* easy, std::function<void()> done) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mAdded.emplace_back(easy, std::move(done));
    }
    curl_multi_wakeup(mMulti);
  }

 private:
  using Transfer = std::pair<CURL*, std::function<void()>>;

  void Run() {
    std::vector<Transfer> added;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) return;
        added.swap(mAdded);
      }
      for (Transfer& transfer : added) {
        curl_multi_add_handle(mMulti, transfer.first);
        mRunning.emplace(transfer.first, std::move(transfer.second));
      }
      added.clear();
      int running = 0;
      curl_multi_perform(mMulti, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(mMulti, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        curl_multi_remove_handle(mMulti, message->easy_handle);
        const auto found = mRunning.find(message->easy_handle);
        mWorker.Post(std::move(found->second));
        mRunning.erase(found);
      }
      curl_multi_poll(mMulti, nullptr, 0, 1000, nullptr);
    }
  }

  Worker& mWorker;
  CURLM* const mMulti = curl_multi_init();
  std::mutex mMutex;
  std::vector<Transfer> mAdded;
  bool mStopping = false;
  std::unordered_map<CURL*, std::function<void()>> mRunning;  // the I/O thread's own
  std::thread mThread;
};

// One reusable transfer of the small file, counting the body's bytes.
class SmallGet {
 public:
  SmallGet(const std::string& url, std::size_t& bytes) : mEasy(curl_easy_init()) {
    curl_easy_setopt(mEasy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(mEasy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mEasy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(mEasy, CURLOPT_WRITEFUNCTION, &CountBody);
    curl_easy_setopt(mEasy, CURLOPT_WRITEDATA, &bytes);
  }
  ~SmallGet() { curl_easy_cleanup(mEasy); }
  SmallGet(const SmallGet&) = delete;
  SmallGet& operator=(const SmallGet&) = delete;

  CURL* Handle() const { return mEasy; }

 private:
  CURL* const mEasy;
};

// The hand-over path with a fixed number in flight; each callback starts the next
// request from the worker, as a keln callback would. Returns the milliseconds taken.
class HandoverRun {
 public:
  HandoverRun(IoThread& io, const std::string& url, const RunShape& shape) : mIo(io), mShape(shape) {
    for (int i = 0; i < shape.inFlight; ++i) mGets.emplace_back(std::make_unique<SmallGet>(url, mBytes));
  }

  double Run() {
    const Clock::time_point start = Clock::now();
    mStarted = mShape.inFlight;
    for (const auto& get : mGets) Start(get->Handle());
    std::unique_lock<std::mutex> lock(mMutex);
    mAllDone.wait(lock, [this] { return mFinished == mShape.requests; });
    const double elapsed = Milliseconds(Clock::now() - start);
    if (mBytes != static_cast<std::size_t>(mShape.requests) * mShape.bodySize) {
      std::fprintf(stderr, "hand-over run read %zu bytes\n", mBytes);
    }
    return elapsed;
  }

 private:
  void Start(CURL* easy) {
    mIo.Start(easy, [this, easy] {
      bool another = false;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        another = mStarted < mShape.requests;
        if (another) ++mStarted;
        if (++mFinished == mShape.requests) mAllDone.notify_all();
      }
      if (another) Start(easy);
    });
  }

  IoThread& mIo;
  const RunShape mShape;
  std::size_t mBytes = 0;  // counted on the I/O thread, read once all have ended
  std::vector<std::unique_ptr<SmallGet>> mGets;
  std::mutex mMutex;
  std::condition_variable mAllDone;
  int mStarted = 0;
  int mFinished = 0;
};

// Sequential requests over the hand-over path, the caller waiting for each callback;
// sorted, in microseconds.
inline std::vector<double> HandoverLatencies(IoThread& io, const std::string& url, int count) {
  std::size_t bytes = 0;
  SmallGet get(url, bytes);
  return WaitedLatencies(count, [&](const auto& done) {
    io.Start(get.Handle(), done);
    return true;
  });
}

}  // namespace keln::bench
