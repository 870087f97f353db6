// One 1 GiB body from nginx: read through the layer the way the transport reads bodies
// (query what is available, read it, repeat), against `curl -o /dev/null` of the same
// URL. Prints both and their ratio (goal: at least 0.8).
#include <fcntl.h>
#include <unistd.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NginxPeer.h"
#include "PeerProcess.h"
#include "TempDir.h"

namespace {

constexpr std::size_t kBodySize = std::size_t{1} << 30;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration inDuration) {
  return std::chrono::duration<double, std::milli>(inDuration).count();
}

// A file of the full size whose blocks are never written: nginx sends it from the page
// cache without the benchmark writing a gigabyte first.
void MakeSparseFile(const std::string& inPath) {
  const int fd = open(inPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBodySize)) != 0)
    throw std::runtime_error("cannot make " + inPath);
  close(fd);
}

double RunWithCurl(const std::string& inUrl) {
  const Clock::time_point start = Clock::now();
  const int status = peers::RunToCompletion(
      {"curl", "--silent", "--show-error", "--fail", "-o", "/dev/null", inUrl}, std::chrono::minutes(5));
  const double elapsed = Milliseconds(Clock::now() - start);
  if (status != 0) std::fprintf(stderr, "curl exited with %d\n", status);
  return elapsed;
}

class LayerDownload {
 public:
  explicit LayerDownload(HINTERNET inConnect) : mConnect(inConnect) {}

  double Run() {
    mReceived = 0;
    mDone = false;
    mFailed = false;
    const Clock::time_point start = Clock::now();
    HINTERNET request = WinHttpOpenRequest(mConnect, u"GET", u"/large", nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH);
    WinHttpSetStatusCallback(request, &LayerDownload::OnStatus, 0x017F4000, 0);
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                            reinterpret_cast<DWORD_PTR>(this))) {
      mFailed = true;
      mDone = true;
    }
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mFinished.wait(lock, [this] { return mDone; });
    }
    const double elapsed = Milliseconds(Clock::now() - start);
    WinHttpCloseHandle(request);
    if (mFailed || mReceived != kBodySize) std::fprintf(stderr, "layer read %zu bytes\n", mReceived);
    return elapsed;
  }

 private:
  static void CALLBACK OnStatus(HINTERNET inRequest, DWORD_PTR inContext, DWORD inStatus, LPVOID inInfo,
                                DWORD inInfoLength) {
    auto& self = *reinterpret_cast<LayerDownload*>(inContext);
    switch (inStatus) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        WinHttpReceiveResponse(inRequest, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        WinHttpQueryDataAvailable(inRequest, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
        // Everything that is there is read at once, into a buffer that is reused, as curl
        // writes to /dev/null.
        const DWORD available = *static_cast<DWORD*>(inInfo);
        if (self.mBuffer.size() < available) self.mBuffer.resize(available);
        WinHttpReadData(inRequest, available == 0 ? nullptr : self.mBuffer.data(), available, nullptr);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (inInfoLength == 0) {
          self.Finish(false);
        } else {
          self.mReceived += inInfoLength;
          WinHttpQueryDataAvailable(inRequest, nullptr);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        self.Finish(true);
        break;
      default:
        break;
    }
  }

  void Finish(bool inFailed) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailed = inFailed;
    mDone = true;
    mFinished.notify_all();
  }

  const HINTERNET mConnect;
  std::vector<char> mBuffer;
  std::size_t mReceived = 0;
  std::mutex mMutex;
  std::condition_variable mFinished;
  bool mDone = false;
  bool mFailed = false;
};

}  // namespace

int main() {
  peers::TempDir root;
  MakeSparseFile(root.File("large"));
  peers::NginxPeer nginx(root.Path(), 1);
  const std::string url = nginx.Url("/large");

  HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", nginx.Port(), 0);
  LayerDownload layer(connect);

  // Rounds alternate so that both see the same machine; the best of each counts.
  RunWithCurl(url);  // warm-up: the file into the page cache
  double bestCurl = 1e18;
  double bestLayer = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    bestCurl = std::min(bestCurl, RunWithCurl(url));
    bestLayer = std::min(bestLayer, layer.Run());
  }
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);

  const double gibibytes = static_cast<double>(kBodySize) / (1u << 30);
  std::printf("one body of 1 GiB from nginx, best of %d rounds\n", kRounds);
  std::printf("  curl -o /dev/null:  %8.1f ms  %6.2f GiB/s\n", bestCurl, gibibytes / bestCurl * 1000);
  std::printf("  through the layer:  %8.1f ms  %6.2f GiB/s\n", bestLayer, gibibytes / bestLayer * 1000);
  std::printf("  ratio (layer throughput / curl's): %.2f (goal: at least 0.8)\n", bestCurl / bestLayer);
  return 0;
}
