// Requests per second to a service that answers at once: through the in-process server's
// FulfillResource, against the same service behind the socket server reached through
// keln's client on loopback, in one run. The ratio is what the in-process path saves.
#include <morva/config/ClientIdentity.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "keln/Client.h"
#include "keln/Vocabulary.h"
#include "keln/server/InProcessServer.h"
#include "keln/server/Server.h"
#include "support/InFlightRequests.h"
#include "support/ServiceDoubles.h"

namespace {

using keln::bench::SendRequest;

constexpr int kRounds = 5;

struct Shape {
  int requests;
  int inFlight;
};

// One run of the shape through the given path; returns the milliseconds taken.
double Time(const SendRequest& send, Shape shape) {
  keln::bench::InFlightRequests run(send, shape.requests, shape.inFlight);
  const double elapsed = run.Milliseconds();
  if (run.Failures() != 0) std::fprintf(stderr, "%d requests failed\n", run.Failures());
  return elapsed;
}

}  // namespace

int main() {
  morva::config::SetClientName(u"keln bench");
  auto service = keln::test::MakeService(keln::test::AnswerWith(keln::kHTTPStatus_OK, std::string(512, 's')));
  boost::regex pattern("/bench/[0-9]+");

  keln::http::server::InProcessServer inProcess;
  inProcess.RegisterService(pattern, service);
  keln::http::server::Server socketServer(0, true);
  socketServer.RegisterService(pattern, service);
  if (!socketServer.Start()) {
    std::fprintf(stderr, "the socket server did not start\n");
    return 1;
  }
  const keln::ImmutableString url = keln::ImmutableString::Create(
      "http://127.0.0.1:" + std::to_string(socketServer.GetPort()) + "/bench/1?x=1");

  const SendRequest inProcessSend = [&](const keln::Guid& id, const keln::CompletionCallback& callback) {
    return inProcess.FulfillResource(keln::kMETHOD_GET, id, callback, url, nullptr, keln::FormParts(),
                                     keln::HeaderMap(), keln::Configuration());
  };
  const SendRequest clientSend = [&](const keln::Guid& id, const keln::CompletionCallback& callback) {
    return keln::GET(id, callback, url, keln::HeaderMap(), keln::Configuration());
  };

  for (const Shape shape : {Shape{2000, 1}, Shape{20000, 32}}) {
    // Rounds alternate so that both see the same machine; the best of each counts.
    Time(inProcessSend, shape);  // warm-up: threads, connections, caches
    Time(clientSend, shape);
    double inProcessBest = 1e18;
    double socketBest = 1e18;
    for (int round = 0; round < kRounds; ++round) {
      inProcessBest = std::min(inProcessBest, Time(inProcessSend, shape));
      socketBest = std::min(socketBest, Time(clientSend, shape));
    }
    std::printf("%d GETs answered at once with 512 bytes, %d in flight, best of %d rounds\n", shape.requests,
                shape.inFlight, kRounds);
    std::printf("  InProcessServer::FulfillResource: %9.1f ms %10.0f requests/s\n", inProcessBest,
                shape.requests / inProcessBest * 1000);
    std::printf("  Server + keln::GET on loopback:   %9.1f ms %10.0f requests/s\n", socketBest,
                shape.requests / socketBest * 1000);
    std::printf("  ratio in-process / socket: %.1fx\n", socketBest / inProcessBest);
  }
  socketServer.Stop();
  inProcess.Stop();
  keln::Shutdown();
  return 0;
}
