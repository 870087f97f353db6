// 5,000 small GETs against nginx through keln::GET, against the same through the WinHTTP
// layer directly and through libcurl's multi interface directly, in one run, at 32 in
// flight and at 256 in flight (libcurl over 64 connections), with the process's CPU time
// per request beside each; then the latency of one request on an idle client against
// libcurl's and against the bare hand-overs' (bench_handover_floor_bench's path: an I/O
// thread and a worker thread, nothing else), and the memory that keln holds per request
// in flight.
#include <malloc.h>
#include <morva/config/ClientIdentity.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "HttpPeer.h"
#include "NginxPeer.h"
#include "TempDir.h"
#include "keln/Client.h"
#include "support/Handovers.h"
#include "support/InFlightRequests.h"
#include "support/SequentialLatencies.h"
#include "support/SmallRequestRuns.h"

namespace {

using keln::bench::Clock;
using keln::bench::LibcurlLatencies;
using keln::bench::Range;
using keln::bench::RunCost;
using keln::bench::RunShape;

constexpr int kRounds = 5;
constexpr int kLatencyRequests = 2000;
// The idle latencies are taken in turns of this many requests each, so that keln, the
// hand-overs and libcurl all see the same moments of a shared machine.
constexpr int kLatencyTurns = 4;

// keln::GET with a fixed number in flight; returns the milliseconds taken.
double RunWithKeln(const std::string& url, const RunShape& shape) {
  const keln::ImmutableString target = keln::ImmutableString::Create(url);
  keln::bench::InFlightRequests run(
      [&target](const keln::Guid& id, const keln::CompletionCallback& callback) {
        return keln::GET(id, callback, target, keln::HeaderMap(), keln::Configuration());
      },
      shape.requests, shape.inFlight);
  const double elapsed = run.Milliseconds();
  if (run.Failures() != 0 || run.Bytes() != static_cast<std::size_t>(shape.requests) * shape.bodySize) {
    std::fprintf(stderr, "keln run: %d failures, %zu bytes\n", run.Failures(), run.Bytes());
  }
  return elapsed;
}

// Request-to-callback times of sequential GETs on an otherwise idle client, in
// microseconds, sorted.
std::vector<double> KelnLatencies(const std::string& url, int count) {
  const keln::ImmutableString target = keln::ImmutableString::Create(url);
  return keln::bench::WaitedLatencies(count, [&target](const auto& done) {
    return keln::GET(
        keln::Guid::CreateUnique(),
        [done](const keln::Guid&, const boost::shared_ptr<keln::Response>&) { done(); }, target,
        keln::HeaderMap(), keln::Configuration());
  });
}

// The three runs of one shape, alternating so that all see the same machine.
struct ShapeResult {
  Range libcurl, layer, keln;           // milliseconds
  Range libcurlCpu, layerCpu, kelnCpu;  // microseconds of CPU per request
  Range kelnRatio, layerRatio;          // per round: throughput against libcurl's
  Range kelnCpuRatio, layerCpuRatio;    // per round: CPU per request against libcurl's
};

ShapeResult MeasureShape(HINTERNET connect, const std::string& url, const RunShape& shape) {
  ShapeResult result;
  keln::bench::RunWithLibcurl(url, shape);  // warm-up: connections, caches, the global processor
  keln::bench::LayerRun(connect, u"/small", shape).Run();
  RunWithKeln(url, shape);
  for (int round = 0; round < kRounds; ++round) {
    const RunCost libcurl =
        keln::bench::Measure(shape, [&] { return keln::bench::RunWithLibcurl(url, shape); });
    const RunCost layer =
        keln::bench::Measure(shape, [&] { return keln::bench::LayerRun(connect, u"/small", shape).Run(); });
    const RunCost keln = keln::bench::Measure(shape, [&] { return RunWithKeln(url, shape); });
    result.libcurl.Add(libcurl.milliseconds);
    result.layer.Add(layer.milliseconds);
    result.keln.Add(keln.milliseconds);
    result.libcurlCpu.Add(libcurl.cpuMicrosPerRequest);
    result.layerCpu.Add(layer.cpuMicrosPerRequest);
    result.kelnCpu.Add(keln.cpuMicrosPerRequest);
    result.kelnRatio.Add(libcurl.milliseconds / keln.milliseconds);
    result.layerRatio.Add(libcurl.milliseconds / layer.milliseconds);
    result.kelnCpuRatio.Add(keln.cpuMicrosPerRequest / libcurl.cpuMicrosPerRequest);
    result.layerCpuRatio.Add(layer.cpuMicrosPerRequest / libcurl.cpuMicrosPerRequest);
  }
  return result;
}

void PrintShape(const RunShape& shape, const ShapeResult& result) {
  std::printf("%d GETs of %zu bytes, %d in flight", shape.requests, shape.bodySize, shape.inFlight);
  if (shape.maxConnections > 0) std::printf(" (libcurl over %ld connections)", shape.maxConnections);
  std::printf(", %d rounds (best time; CPU per request low-high)\n", kRounds);
  auto line = [&](const char* name, const Range& time, const Range& cpu) {
    std::printf("  %-24s %8.1f ms  %8.0f requests/s  CPU %6.1f-%6.1f us/request\n", name, time.low,
                shape.requests / time.low * 1000, cpu.low, cpu.high);
  };
  line("libcurl multi directly:", result.libcurl, result.libcurlCpu);
  line("WinHTTP layer directly:", result.layer, result.layerCpu);
  line("keln::GET:", result.keln, result.kelnCpu);
  std::printf(
      "  ratios per round: keln / libcurl %.2f-%.2f (goal: at least 1.0), layer / libcurl %.2f-%.2f "
      "(goal: at least 1.1)\n",
      result.kelnRatio.low, result.kelnRatio.high, result.layerRatio.low, result.layerRatio.high);
  std::printf("  CPU per request, keln / libcurl %.2f-%.2f (goal: at most 2.0), layer / libcurl %.2f-%.2f\n",
              result.kelnCpuRatio.low, result.kelnCpuRatio.high, result.layerCpuRatio.low,
              result.layerCpuRatio.high);
}

// Waits, with a bound, until the peer holds this many requests open.
void WaitUntilHeld(const peers::HttpPeer& peer, int count) {
  CURL* easy = curl_easy_init();
  std::string answer;
  const std::string url = peer.Url("/stalled");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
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
      keln::GET(
          ids.back(), [](const keln::Guid&, const boost::shared_ptr<keln::Response>&) {}, url,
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

  HINTERNET session = WinHttpOpen(u"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", nginx.Port(), 0);
  const std::string url = nginx.Url("/small");

  RunShape wide = shape;
  wide.inFlight = 256;
  wide.maxConnections = 64;
  const ShapeResult narrowResult = MeasureShape(connect, url, shape);
  const ShapeResult wideResult = MeasureShape(connect, url, wide);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  PrintShape(shape, narrowResult);
  PrintShape(wide, wideResult);

  std::vector<double> kelnLatency, handoverLatency, libcurlLatency;
  {
    keln::bench::Worker worker;
    keln::bench::IoThread io(worker);
    keln::bench::HandoverLatencies(io, url, 100);  // warm-up: its connection, its threads
    auto add = [](std::vector<double>& into, const std::vector<double>& more) {
      into.insert(into.end(), more.begin(), more.end());
    };
    for (int turn = 0; turn < kLatencyTurns; ++turn) {
      add(kelnLatency, KelnLatencies(url, kLatencyRequests / kLatencyTurns));
      add(handoverLatency, keln::bench::HandoverLatencies(io, url, kLatencyRequests / kLatencyTurns));
      add(libcurlLatency, LibcurlLatencies(url, kLatencyRequests / kLatencyTurns));
    }
  }
  for (std::vector<double>* sorted : {&kelnLatency, &handoverLatency, &libcurlLatency})
    std::sort(sorted->begin(), sorted->end());
  keln::bench::PrintLatencies("keln", kelnLatency, libcurlLatency, "goal: at most 1.5");
  using keln::bench::Percentile;
  std::printf("  %-16s median %6.1f us  99th percentile %6.1f us\n",
              "hand-overs alone:", Percentile(handoverLatency, 0.5), Percentile(handoverLatency, 0.99));
  std::printf("  keln / hand-overs alone: median %.2f, 99th percentile %.2f (goal: at most 1.15)\n",
              Percentile(kelnLatency, 0.5) / Percentile(handoverLatency, 0.5),
              Percentile(kelnLatency, 0.99) / Percentile(handoverLatency, 0.99));

  std::printf(
      "heap held per request in flight with a long poll (keln, layer and libcurl together): %.0f bytes "
      "(goal: at most 32768)\n",
      HeapPerInFlightRequest());
  keln::Shutdown();
  curl_global_cleanup();
  return 0;
}
