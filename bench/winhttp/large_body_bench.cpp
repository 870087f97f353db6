// One 1 GiB body from nginx: read through the layer the way the transport reads bodies
// (query what is available, read it, repeat), against `curl -o /dev/null` of the same
// URL. Prints both and their ratio (goal: at least 0.9).
#include <fcntl.h>
#include <unistd.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "NginxPeer.h"
#include "PeerProcess.h"
#include "TempDir.h"
#include "platform/winhttp/CallbackDownload.h"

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

// Reads the body through the layer into a buffer that is reused, as curl writes to
// /dev/null; returns the milliseconds taken.
double RunWithLayer(winhttp_test::CallbackDownload& inDownload) {
  const Clock::time_point start = Clock::now();
  inDownload.Start(u"/large");
  const bool read = inDownload.Wait(std::chrono::minutes(5));
  const double elapsed = Milliseconds(Clock::now() - start);
  inDownload.Close();
  if (!read) {
    std::fprintf(stderr, "the layer's download failed or did not end\n");
  } else if (inDownload.Received() != kBodySize) {
    std::fprintf(stderr, "layer read %zu bytes\n", inDownload.Received());
  }
  return elapsed;
}

}  // namespace

int main() {
  peers::TempDir root;
  MakeSparseFile(root.File("large"));
  peers::NginxPeer nginx(root.Path(), 1);
  const std::string url = nginx.Url("/large");

  HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", nginx.Port(), 0);
  winhttp_test::CallbackDownload layer(connect, 0, false);

  // Rounds alternate so that both see the same machine; the best of each counts.
  RunWithCurl(url);  // warm-up: the file into the page cache
  double bestCurl = 1e18;
  double bestLayer = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    bestCurl = std::min(bestCurl, RunWithCurl(url));
    bestLayer = std::min(bestLayer, RunWithLayer(layer));
  }
  layer.Close();
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);

  const double gibibytes = static_cast<double>(kBodySize) / (1u << 30);
  std::printf("one body of 1 GiB from nginx, best of %d rounds\n", kRounds);
  std::printf("  curl -o /dev/null:  %8.1f ms  %6.2f GiB/s\n", bestCurl, gibibytes / bestCurl * 1000);
  std::printf("  through the layer:  %8.1f ms  %6.2f GiB/s\n", bestLayer, gibibytes / bestLayer * 1000);
  std::printf("  ratio (layer throughput / curl's): %.2f (goal: at least 0.9)\n", bestCurl / bestLayer);
  return 0;
}
