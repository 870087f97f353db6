// The least that the client's hand-overs cost, with no other work: libcurl on an I/O
// thread of its own, each request handed to it through a queue and a wake-up, each
// finished transfer handed to a worker thread that runs the callback, which is the
// path every keln request takes. Against libcurl driven directly on one thread, in one
// run: throughput and CPU per request with 32 in flight, and the request-to-callback
// latency of sequential requests on an idle client whose caller waits for each answer,
// as bench_client_bench measures keln. The goals keln is held to are ratios to the same
// reference, so what this run prints is the part of each goal the hand-overs alone use.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NginxPeer.h"
#include "TempDir.h"
#include "support/SequentialLatencies.h"
#include "support/SmallRequestRuns.h"

namespace {

using keln::bench::Clock;
using keln::bench::Range;
using keln::bench::RunCost;
using keln::bench::RunShape;

constexpr int kRounds = 5;
constexpr int kLatencyRequests = 2000;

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
    curl_easy_setopt(mEasy, CURLOPT_WRITEFUNCTION, &keln::bench::CountBody);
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
    const double elapsed = keln::bench::Milliseconds(Clock::now() - start);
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
std::vector<double> HandoverLatencies(IoThread& io, const std::string& url, int count) {
  std::size_t bytes = 0;
  SmallGet get(url, bytes);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    bool finished = false;
    const Clock::time_point start = Clock::now();
    io.Start(get.Handle(), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      done.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
    latencies.push_back(keln::bench::MicrosecondsSince(start));
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

}  // namespace

int main() {
  peers::TempDir root;
  const RunShape shape;
  root.Write("small", std::string(shape.bodySize, 's'));
  peers::NginxPeer nginx(root.Path(), 4);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = nginx.Url("/small");
  {
    Worker worker;
    IoThread io(worker);

    Range libcurlCpu, handoverCpu, throughputRatio, cpuRatio;
    keln::bench::RunWithLibcurl(url, shape);  // warm-up: connections, caches
    HandoverRun(io, url, shape).Run();
    for (int round = 0; round < kRounds; ++round) {
      const RunCost libcurl =
          keln::bench::Measure(shape, [&] { return keln::bench::RunWithLibcurl(url, shape); });
      const RunCost handover = keln::bench::Measure(shape, [&] { return HandoverRun(io, url, shape).Run(); });
      libcurlCpu.Add(libcurl.cpuMicrosPerRequest);
      handoverCpu.Add(handover.cpuMicrosPerRequest);
      throughputRatio.Add(libcurl.milliseconds / handover.milliseconds);
      cpuRatio.Add(handover.cpuMicrosPerRequest / libcurl.cpuMicrosPerRequest);
    }
    std::printf("%d GETs of %zu bytes, %d in flight, %d rounds\n", shape.requests, shape.bodySize,
                shape.inFlight, kRounds);
    std::printf("  CPU per request: libcurl directly %.1f-%.1f us, through the hand-overs %.1f-%.1f us\n",
                libcurlCpu.low, libcurlCpu.high, handoverCpu.low, handoverCpu.high);
    std::printf(
        "  hand-overs / libcurl: throughput %.2f-%.2f, CPU per request %.2f-%.2f (keln's goal: 2.0)\n",
        throughputRatio.low, throughputRatio.high, cpuRatio.low, cpuRatio.high);

    const std::vector<double> handover = HandoverLatencies(io, url, kLatencyRequests);
    const std::vector<double> libcurl = keln::bench::LibcurlLatencies(url, kLatencyRequests);
    keln::bench::PrintLatencies("the hand-overs", handover, libcurl, "keln's goal: 1.5");
  }
  curl_global_cleanup();
  return 0;
}
