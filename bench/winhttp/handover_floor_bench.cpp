// The least that the client's hand-overs cost, with no other work: libcurl on an I/O
// thread of its own, each request handed to it through a queue and a wake-up, each
// finished transfer handed to a worker thread that runs the callback, which is the
// path every keln request takes. Against libcurl driven directly on one thread, in one
// run: throughput and CPU per request with 32 in flight, and the request-to-callback
// latency of sequential requests on an idle client whose caller waits for each answer,
// as bench_client_bench measures keln. The goals keln is held to are ratios to the same
// reference, so what this run prints is the part of each goal the hand-overs alone use.
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "NginxPeer.h"
#include "TempDir.h"
#include "support/Handovers.h"
#include "support/SequentialLatencies.h"
#include "support/SmallRequestRuns.h"

namespace {

using keln::bench::Clock;
using keln::bench::HandoverLatencies;
using keln::bench::HandoverRun;
using keln::bench::IoThread;
using keln::bench::Range;
using keln::bench::RunCost;
using keln::bench::RunShape;
using keln::bench::Worker;

constexpr int kRounds = 5;
constexpr int kLatencyRequests = 2000;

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
