// 5,000 small GETs with 32 in flight against nginx: through the layer, driven from its
// notifications the way the transport drives requests, against the same done with
// libcurl's multi interface directly. Prints both and their ratio (goal: at least 0.9).
#include <curl/curl.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "NginxPeer.h"
#include "TempDir.h"

namespace {

constexpr int kRequests = 5000;
constexpr int kInFlight = 32;
constexpr int kRounds = 5;
constexpr std::size_t kBodySize = 512;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration inDuration) {
  return std::chrono::duration<double, std::milli>(inDuration).count();
}

// -- libcurl's multi interface, used directly ----------------------------------------

size_t DiscardBody(char*, size_t inSize, size_t inCount, void* inBytes) {
  *static_cast<std::size_t*>(inBytes) += inSize * inCount;
  return inSize * inCount;
}

double RunWithLibcurl(const std::string& inUrl) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles(kInFlight);
  std::size_t bytes = 0;
  for (CURL*& easy : handles) {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, inUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  }
  const Clock::time_point start = Clock::now();
  int started = 0;
  int finished = 0;
  for (CURL* easy : handles) {
    curl_multi_add_handle(multi, easy);
    ++started;
  }
  while (finished < kRequests) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      curl_multi_remove_handle(multi, easy);
      ++finished;
      if (started < kRequests) {
        curl_multi_add_handle(multi, easy);
        ++started;
      }
    }
    if (finished < kRequests) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double elapsed = Milliseconds(Clock::now() - start);
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  if (bytes != kRequests * kBodySize) std::fprintf(stderr, "libcurl run read %zu bytes\n", bytes);
  return elapsed;
}

// -- through the layer ---------------------------------------------------------------

class LayerRun {
 public:
  LayerRun(HINTERNET inConnect, std::u16string inObject)
      : mConnect(inConnect), mObject(std::move(inObject)) {}

  double Run() {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) StartNext();
    std::unique_lock<std::mutex> lock(mMutex);
    mAllDone.wait(lock, [this] { return mFinished == kRequests; });
    return Milliseconds(Clock::now() - start);
  }

  std::size_t Bytes() const { return mBytes; }
  int Failures() const { return mFailures; }

 private:
  struct InFlight {
    LayerRun* run;
    char buffer[16384];
  };

  void StartNext() {
    if (mStarted.fetch_add(1) >= kRequests) return;
    HINTERNET request = WinHttpOpenRequest(mConnect, u"GET", mObject.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH);
    auto* state = new InFlight{this, {}};
    WinHttpSetStatusCallback(request, &LayerRun::OnStatus, 0x017F4000, 0);
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                            reinterpret_cast<DWORD_PTR>(state))) {
      Finish(request, state, false);
    }
  }

  void Finish(HINTERNET inRequest, InFlight* inState, bool inOk) {
    WinHttpCloseHandle(inRequest);
    delete inState;
    if (!inOk) ++mFailures;
    StartNext();
    std::lock_guard<std::mutex> lock(mMutex);
    if (++mFinished == kRequests) mAllDone.notify_all();
  }

  static void CALLBACK OnStatus(HINTERNET inRequest, DWORD_PTR inContext, DWORD inStatus, LPVOID inInfo,
                                DWORD inInfoLength) {
    auto* state = reinterpret_cast<InFlight*>(inContext);
    switch (inStatus) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        WinHttpReceiveResponse(inRequest, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
        DWORD status = 0;
        DWORD length = sizeof status;
        WinHttpQueryHeaders(inRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                            &status, &length, nullptr);
        WinHttpQueryDataAvailable(inRequest, nullptr);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
        const DWORD available = std::min<DWORD>(*static_cast<DWORD*>(inInfo), sizeof state->buffer);
        WinHttpReadData(inRequest, available == 0 ? nullptr : state->buffer, available, nullptr);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (inInfoLength == 0) {
          state->run->Finish(inRequest, state, true);
        } else {
          state->run->mBytes += inInfoLength;
          WinHttpQueryDataAvailable(inRequest, nullptr);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        state->run->Finish(inRequest, state, false);
        break;
      default:
        break;
    }
  }

  const HINTERNET mConnect;
  const std::u16string mObject;
  std::atomic<int> mStarted{0};
  std::atomic<std::size_t> mBytes{0};
  std::atomic<int> mFailures{0};
  std::mutex mMutex;
  std::condition_variable mAllDone;
  int mFinished = 0;
};

double RunThroughTheLayer(HINTERNET inConnect) {
  LayerRun run(inConnect, u"/small");
  const double elapsed = run.Run();
  if (run.Failures() != 0 || run.Bytes() != kRequests * kBodySize) {
    std::fprintf(stderr, "layer run: %d failures, %zu bytes\n", run.Failures(), run.Bytes());
  }
  return elapsed;
}

}  // namespace

int main() {
  peers::TempDir root;
  root.Write("small", std::string(kBodySize, 's'));
  peers::NginxPeer nginx(root.Path(), 4);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", nginx.Port(), 0);

  // Rounds alternate so that both see the same machine; the best of each counts.
  double bestLibcurl = 1e18;
  double bestLayer = 1e18;
  RunWithLibcurl(nginx.Url("/small"));  // warm-up: connections, caches
  RunThroughTheLayer(connect);
  for (int round = 0; round < kRounds; ++round) {
    bestLibcurl = std::min(bestLibcurl, RunWithLibcurl(nginx.Url("/small")));
    bestLayer = std::min(bestLayer, RunThroughTheLayer(connect));
  }
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);

  std::printf("%d GETs of %zu bytes, %d in flight, best of %d rounds\n", kRequests, kBodySize, kInFlight,
              kRounds);
  std::printf("  libcurl multi directly: %8.1f ms  %8.0f requests/s\n", bestLibcurl,
              kRequests / bestLibcurl * 1000);
  std::printf("  through the layer:      %8.1f ms  %8.0f requests/s\n", bestLayer,
              kRequests / bestLayer * 1000);
  std::printf("  ratio (layer throughput / libcurl's): %.2f (goal: at least 0.9)\n", bestLibcurl / bestLayer);
  curl_global_cleanup();
  return 0;
}
