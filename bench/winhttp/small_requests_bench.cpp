// 5,000 small GETs with 32 in flight against nginx: through the layer, driven from its
// notifications the way the transport drives requests, against the same done with
// libcurl's multi interface directly. Prints both and their ratio (goal: at least 1.1).
#include <algorithm>
#include <cstdio>
#include <string>

#include "NginxPeer.h"
#include "TempDir.h"
#include "support/SmallRequestRuns.h"

namespace {

constexpr int kRounds = 5;

}  // namespace

int main() {
  peers::TempDir root;
  const keln::bench::RunShape shape;
  root.Write("small", std::string(shape.bodySize, 's'));
  peers::NginxPeer nginx(root.Path(), 4);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", nginx.Port(), 0);

  // Rounds alternate so that both see the same machine; the best of each counts.
  double bestLibcurl = 1e18;
  double bestLayer = 1e18;
  keln::bench::RunWithLibcurl(nginx.Url("/small"), shape);  // warm-up: connections, caches
  keln::bench::LayerRun(connect, u"/small", shape).Run();
  for (int round = 0; round < kRounds; ++round) {
    bestLibcurl = std::min(bestLibcurl, keln::bench::RunWithLibcurl(nginx.Url("/small"), shape));
    bestLayer = std::min(bestLayer, keln::bench::LayerRun(connect, u"/small", shape).Run());
  }
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);

  std::printf("%d GETs of %zu bytes, %d in flight, best of %d rounds\n", shape.requests, shape.bodySize,
              shape.inFlight, kRounds);
  std::printf("  libcurl multi directly: %8.1f ms  %8.0f requests/s\n", bestLibcurl,
              shape.requests / bestLibcurl * 1000);
  std::printf("  through the layer:      %8.1f ms  %8.0f requests/s\n", bestLayer,
              shape.requests / bestLayer * 1000);
  std::printf("  ratio (layer throughput / libcurl's): %.2f (goal: at least 1.1)\n", bestLibcurl / bestLayer);
  curl_global_cleanup();
  return 0;
}
