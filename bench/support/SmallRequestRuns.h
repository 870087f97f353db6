/*
 * Measures the same load on two HTTP clients, described by one RunShape, so that their figures can
 * be compared. RunWithLibcurl does all its work on the calling thread, while LayerRun starts the
 * first requests there and lets each completion notification start the next. Both return elapsed
 * milliseconds, which is what Measure expects of the callable it wraps to add CPU cost. Both also
 * check the body bytes received against requests times bodySize; a mismatch is only reported on
 * stderr and the time is still returned.
 */
#pragma once

#include <curl/curl.h>
#include <sys/resource.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Many small GETs with a fixed number in flight, timed until the last has ended: through
// libcurl's multi interface directly, and through the WinHTTP layer driven from its
// notifications the way the transport drives it. The benchmarks compare keln and the
// layer against these.
namespace keln::bench {

using Clock = std::chrono::steady_clock;

// inFlight must be at least 1, or neither runner would start anything to wait for, and at most
// requests, because the libcurl run starts one transfer per handle before it looks at the total.
struct RunShape {
  int requests = 5000;
  int inFlight = 32;
  std::size_t bodySize = 512;
  // The most connections libcurl may open for the run; 0 leaves it unbounded.
  long maxConnections = 0;
};

inline double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// User and system time of the whole process, in microseconds.
inline double ProcessCpuMicroseconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// One run: how long it took, and the process's CPU time per request meanwhile.
struct RunCost {
  double milliseconds = 0;
  double cpuMicrosPerRequest = 0;
};

// run must return its own milliseconds. CPU time covers every thread of the process, so other work
// going on meanwhile is charged to the run: 250000 us over 5000 requests gives 50 us each.
template <typename Run>
RunCost Measure(const RunShape& shape, Run&& run) {
  const double cpuBefore = ProcessCpuMicroseconds();
  const double milliseconds = run();
  return RunCost{milliseconds, (ProcessCpuMicroseconds() - cpuBefore) / shape.requests};
}

// Best and worst of a figure over the rounds of a run.
struct Range {
  // The limits start inverted so that the first Add sets both; with no values, low stays above
  // high.
  double low = 1e300;
  double high = -1e300;
  void Add(double value) {
    low = std::min(low, value);
    high = std::max(high, value);
  }
};

inline std::size_t CountBody(char*, std::size_t size, std::size_t count, void* bytes) {
  *static_cast<std::size_t*>(bytes) += size * count;
  // libcurl aborts the transfer if the callback returns anything but the full size.
  return size * count;
}

inline double RunWithLibcurl(const std::string& url, const RunShape& shape) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles(static_cast<std::size_t>(shape.inFlight));
  std::size_t bytes = 0;
  for (CURL*& easy : handles) {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 does not multiplex, so each request in flight occupies a connection of its own.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  }
  // Transfers beyond the limit wait inside the multi handle until a connection is free.
  if (shape.maxConnections > 0)
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, shape.maxConnections);
  const Clock::time_point start = Clock::now();
  int started = 0;
  int finished = 0;
  for (CURL* easy : handles) {
    curl_multi_add_handle(multi, easy);
    ++started;
  }
  while (finished < shape.requests) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Copied first because the message may no longer be read once its handle has been removed.
      CURL* easy = message->easy_handle;
      // A finished handle must be removed before it can be added again for another transfer; the
      // connection stays with the multi handle for reuse.
      curl_multi_remove_handle(multi, easy);
      ++finished;
      if (started < shape.requests) {
        curl_multi_add_handle(multi, easy);
        ++started;
      }
    }
    // Skipped after the last answer, when there is nothing left to wait for and the poll could use
    // up its whole second.
    if (finished < shape.requests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double elapsed = Milliseconds(Clock::now() - start);
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  // Failed transfers count as finished too, so a wrong byte total is what reveals them.
  if (bytes != static_cast<std::size_t>(shape.requests) * shape.bodySize) {
    std::fprintf(stderr, "libcurl run read %zu bytes\n", bytes);
  }
  return elapsed;
}

// Serves a single Run, since the counters are not reset. It must stay alive until Run returns,
// because the callbacks reach it through each request's InFlight.
class LayerRun {
 public:
  LayerRun(HINTERNET connect, std::u16string object, RunShape shape)
      : mConnect(connect), mObject(std::move(object)), mShape(shape) {}

  double Run() {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < mShape.inFlight; ++i) StartNext();
    std::unique_lock<std::mutex> lock(mMutex);
    mAllDone.wait(lock, [this] { return mFinished == mShape.requests; });
    const double elapsed = Milliseconds(Clock::now() - start);
    if (mFailures != 0 || mBytes != static_cast<std::size_t>(mShape.requests) * mShape.bodySize) {
      std::fprintf(stderr, "layer run: %d failures, %zu bytes\n", mFailures.load(), mBytes.load());
    }
    return elapsed;
  }

 private:
  // The context of one request, created in StartNext and deleted in Finish. The buffer lives here
  // because a read fills it after WinHttpReadData has returned.
  struct InFlight {
    LayerRun* run;
    char buffer[16384];
  };

  void StartNext() {
    // Each call takes a number, so concurrent callbacks cannot start too many: with 5000 requests,
    // 0 to 4999 go ahead and later calls return.
    if (mStarted.fetch_add(1) >= mShape.requests) return;
    HINTERNET request = WinHttpOpenRequest(mConnect, u"GET", mObject.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH);
    auto* state = new InFlight{this, {}};
    WinHttpSetStatusCallback(request, &LayerRun::OnStatus, 0x017F4000, 0);
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                            reinterpret_cast<DWORD_PTR>(state))) {
      Finish(request, state, false);
    }
  }

  void Finish(HINTERNET request, InFlight* state, bool ok) {
    WinHttpCloseHandle(request);
    delete state;
    if (!ok) ++mFailures;
    // Comes before the count below, so that once mFinished reaches the total no Finish call still
    // has StartNext ahead of it and Run may return.
    StartNext();
    std::lock_guard<std::mutex> lock(mMutex);
    if (++mFinished == mShape.requests) mAllDone.notify_all();
  }

  static void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD infoLength) {
    auto* state = reinterpret_cast<InFlight*>(context);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        WinHttpReceiveResponse(request, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD code = 0;
        DWORD length = sizeof code;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &code,
                            &length, nullptr);
        WinHttpQueryDataAvailable(request, nullptr);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
        // A larger amount is read in pieces: 20000 available bytes give a read of 16384, and the
        // rest is asked for after READ_COMPLETE. At the end of the body the amount is 0, and the
        // empty read leads to the READ_COMPLETE of length 0 that finishes the request.
        const DWORD available = std::min<DWORD>(*static_cast<DWORD*>(info), sizeof state->buffer);
        WinHttpReadData(request, available == 0 ? nullptr : state->buffer, available, nullptr);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (infoLength == 0) {
          state->run->Finish(request, state, true);
        } else {
          state->run->mBytes += infoLength;
          WinHttpQueryDataAvailable(request, nullptr);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        state->run->Finish(request, state, false);
        break;
      // Must not touch state: a notification caused by closing the handle can carry a context that
      // Finish has already deleted.
      default:
        break;
    }
  }

  const HINTERNET mConnect;
  const std::u16string mObject;
  const RunShape mShape;
  std::atomic<int> mStarted{0};
  std::atomic<std::size_t> mBytes{0};
  std::atomic<int> mFailures{0};
  std::mutex mMutex;
  std::condition_variable mAllDone;
  // Guarded by mMutex, as Run waits on it; the other counters are atomic because callbacks change
  // them without the lock.
  int mFinished = 0;
};

}  // namespace keln::bench
