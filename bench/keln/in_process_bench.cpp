// Requests per second to a service that answers at once: through the in-process server's
// FulfillResource, against the same service behind the socket server reached through
// keln's client on loopback, in one run. The ratio is what the in-process path saves.
#include <morva/config/ClientIdentity.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "keln/Client.h"
#include "keln/Vocabulary.h"
#include "keln/server/InProcessServer.h"
#include "keln/server/Server.h"
#include "support/ServiceDoubles.h"

namespace {

using Clock = std::chrono::steady_clock;
using Send = std::function<bool(const keln::Guid&, const keln::CompletionCallback&)>;

constexpr int kRounds = 5;

struct Shape {
  int requests;
  int inFlight;
};

// Keeps a fixed number of requests in flight until all have been answered; each answer
// starts the next one. Returns the milliseconds taken.
class Run {
 public:
  Run(Send send, Shape shape) : mSend(std::move(send)), mShape(shape) {}

  double Time() {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < mShape.inFlight; ++i) StartNext();
    std::unique_lock<std::mutex> lock(mMutex);
    mAllDone.wait(lock, [this] { return mFinished == mShape.requests; });
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (mFailures != 0) std::fprintf(stderr, "%d requests failed\n", mFailures);
    return elapsed;
  }

 private:
  void StartNext() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStarted == mShape.requests) return;
      ++mStarted;
    }
    const bool accepted = mSend(keln::Guid::CreateUnique(),
                                [this](const keln::Guid&, const boost::shared_ptr<keln::Response>& response) {
                                  Finished(response->Status == keln::kHTTPStatus_OK);
                                });
    if (!accepted) Finished(false);
  }

  void Finished(bool ok) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!ok) ++mFailures;
      if (++mFinished == mShape.requests) mAllDone.notify_all();
    }
    StartNext();
  }

  const Send mSend;
  const Shape mShape;
  std::mutex mMutex;
  std::condition_variable mAllDone;
  int mStarted = 0;
  int mFinished = 0;
  int mFailures = 0;
};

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

  const Send inProcessSend = [&](const keln::Guid& id, const keln::CompletionCallback& callback) {
    return inProcess.FulfillResource(keln::kMETHOD_GET, id, callback, url, nullptr, keln::FormParts(),
                                     keln::HeaderMap(), keln::Configuration());
  };
  const Send clientSend = [&](const keln::Guid& id, const keln::CompletionCallback& callback) {
    return keln::GET(id, callback, url, keln::HeaderMap(), keln::Configuration());
  };

  for (const Shape shape : {Shape{2000, 1}, Shape{20000, 32}}) {
    // Rounds alternate so that both see the same machine; the best of each counts.
    Run(inProcessSend, shape).Time();  // warm-up: threads, connections, caches
    Run(clientSend, shape).Time();
    double inProcessBest = 1e18;
    double socketBest = 1e18;
    for (int round = 0; round < kRounds; ++round) {
      inProcessBest = std::min(inProcessBest, Run(inProcessSend, shape).Time());
      socketBest = std::min(socketBest, Run(clientSend, shape).Time());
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
