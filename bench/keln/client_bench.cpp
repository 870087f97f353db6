// 5,000 small GETs with 32 in flight against nginx through keln::GET, against the same
// through the WinHTTP layer directly and through libcurl's multi interface directly, in
// one run; then the memory that keln holds per request in flight.
#include <malloc.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <morva/config/ClientIdentity.h>

#include "HttpPeer.h"
#include "NginxPeer.h"
#include "TempDir.h"
#include "keln/Client.h"
#include "support/SmallRequestRuns.h"

namespace {

using keln::bench::Clock;
using keln::bench::RunShape;

constexpr int kRounds = 5;

class KelnRun {
 public:
  KelnRun(std::string url, RunShape shape) : mURL(keln::ImmutableString::Create(url)), mShape(shape) {}

  double Run() {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < mShape.inFlight; ++i) StartNext();
    std::unique_lock<std::mutex> lock(mMutex);
    mAllDone.wait(lock, [this] { return mFinished == mShape.requests; });
    const double elapsed = keln::bench::Milliseconds(Clock::now() - start);
    if (mFailures != 0 || mBytes != static_cast<std::size_t>(mShape.requests) * mShape.bodySize) {
      std::fprintf(stderr, "keln run: %d failures, %zu bytes\n", mFailures, mBytes);
    }
    return elapsed;
  }

 private:
  void StartNext() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStarted == mShape.requests) return;
      ++mStarted;
    }
    const bool accepted = keln::GET(
        keln::Guid::CreateUnique(),
        [this](const keln::Guid&, const boost::shared_ptr<keln::Response>& response) { Finished(*response); }, mURL,
        keln::HeaderMap(), keln::Configuration());
    if (!accepted) Finished(keln::Response());
  }

  void Finished(const keln::Response& response) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (response.Status != 200) ++mFailures;
      mBytes += response.Payload ? response.Payload->size : 0;
      if (++mFinished == mShape.requests) mAllDone.notify_all();
    }
    StartNext();
  }

  const keln::ImmutableString mURL;
  const RunShape mShape;
  std::mutex mMutex;
  std::condition_variable mAllDone;
  int mStarted = 0;
  int mFinished = 0;
  int mFailures = 0;
  std::size_t mBytes = 0;
};

// Waits, with a bound, until the peer holds this many requests open.
void WaitUntilHeld(const peers::HttpPeer& peer, int count) {
  CURL* easy = curl_easy_init();
  std::string answer;
  const std::string url = peer.Url("/stalled");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  do {
    answer.clear();
    curl_easy_perform(easy);
  } while (std::atoi(answer.c_str()) < count && Clock::now() < deadline);
  curl_easy_cleanup(easy);
}

// Heap in use per request while requests wait on a server that never answers: the
// growth from 100 to 300 such requests, so that what is held once (pools, caches of
// recycled blocks) does not count.
double HeapPerInFlightRequest() {
  peers::HttpPeer peer;
  const keln::ImmutableString url = keln::ImmutableString::Create(peer.Url("/stall_head"));
  std::vector<keln::Guid> ids;
  auto issue = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ids.push_back(keln::Guid::CreateUnique());
      keln::GET(ids.back(), [](const keln::Guid&, const boost::shared_ptr<keln::Response>&) {}, url,
                keln::HeaderMap(), keln::Configuration());
    }
    WaitUntilHeld(peer, static_cast<int>(ids.size()));
  };
  // Both the heap proper and the blocks large enough to be mapped on their own.
  auto inUse = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  issue(100);
  const auto first = inUse();
  issue(200);
  const auto second = inUse();
  for (const auto& id : ids) keln::TryToCancelRequest(id);
  return static_cast<double>(second - first) / 200;
}

}  // namespace

int main() {
  morva::config::SetClientName(u"keln bench");
  peers::TempDir root;
  const RunShape shape;
  root.Write("small", std::string(shape.bodySize, 's'));
  peers::NginxPeer nginx(root.Path(), 4);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                  WINHTTP_FLAG_ASYNC);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", nginx.Port(), 0);
  const std::string url = nginx.Url("/small");

  // Rounds alternate so that all three see the same machine; the best of each counts.
  double libcurl = 1e18;
  double layer = 1e18;
  double keln = 1e18;
  keln::bench::RunWithLibcurl(url, shape);  // warm-up: connections, caches, the global processor
  keln::bench::LayerRun(connect, u"/small", shape).Run();
  KelnRun(url, shape).Run();
  for (int round = 0; round < kRounds; ++round) {
    libcurl = std::min(libcurl, keln::bench::RunWithLibcurl(url, shape));
    layer = std::min(layer, keln::bench::LayerRun(connect, u"/small", shape).Run());
    keln = std::min(keln, KelnRun(url, shape).Run());
  }
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);

  std::printf("%d GETs of %zu bytes, %d in flight, best of %d rounds\n", shape.requests, shape.bodySize,
              shape.inFlight, kRounds);
  std::printf("  libcurl multi directly: %8.1f ms  %8.0f requests/s\n", libcurl, shape.requests / libcurl * 1000);
  std::printf("  WinHTTP layer directly: %8.1f ms  %8.0f requests/s\n", layer, shape.requests / layer * 1000);
  std::printf("  keln::GET:              %8.1f ms  %8.0f requests/s\n", keln, shape.requests / keln * 1000);
  std::printf("  ratios: keln / libcurl %.2f (goal: at least 0.85), keln / layer %.2f, layer / libcurl %.2f\n",
              libcurl / keln, layer / keln, libcurl / layer);
  std::printf("  heap held per request in flight (keln, layer and libcurl together): %.0f bytes\n",
              HeapPerInFlightRequest());
  keln::Shutdown();
  curl_global_cleanup();
  return 0;
}
