// The tracing thread's cost of handing a line to the syslog handler, against sending
// the same line synchronously with sendto on an open socket, at 1 and 8 tracing
// threads; and how many lines per second the handler's drain sends meanwhile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "debug/SyslogTraceHandler.h"
#include "support/RatioReporter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinesPerThread = 100000;  // bounded, so that the queue's growth is too
const morva::UTF8String kLine = morva::ToUTF8String(
    std::string("2026-12-27T17:00:00.123456Z [4242] keln::HTTP(6): Request finished, status: 200\r\n"));

// A bound socket that nobody reads: once its buffer is full the system drops what
// arrives, which costs the sender nothing more.
struct Sink {
  Sink() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no UDP sink");
  }
  int fd = -1;
  sockaddr_in address{};
};

Sink& TheSink() {
  static Sink sink;
  return sink;
}

struct NullHandler : morva::debug::TraceHandler {
  using morva::debug::TraceHandler::HandleTrace;
  void HandleTrace(const morva::UTF8String&) override {}
} gBase;

boost::shared_ptr<keln::debug::SyslogTraceHandler> gHandler;
Clock::time_point gStart;
std::uint64_t gFirstMessage = 0;

void MakeHandler(const benchmark::State&) {
  gHandler = boost::make_shared<keln::debug::SyslogTraceHandler>(
      morva::utility::ImmutableString::Create("127.0.0.1"), ntohs(TheSink().address.sin_port), &gBase);
  gFirstMessage = keln::debug::SyslogMessageCounter.load();
  gStart = Clock::now();
}

// Lines still pending are dropped with the handler.
void DropHandler(const benchmark::State&) { gHandler.reset(); }

void BM_Ours_TraceLine(benchmark::State& state) {
  for (auto _ : state) gHandler->HandleTrace(kLine);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  // Outside the timing: wait until the drain has taken every line of every thread.
  const std::uint64_t total =
      static_cast<std::uint64_t>(kLinesPerThread) * static_cast<unsigned>(state.threads());
  while (keln::debug::SyslogMessageCounter.load() - gFirstMessage < total)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - gStart).count();
  state.counters["drained_lines_per_s"] = static_cast<double>(total) / seconds;
}

void BM_Reference_TraceLine(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in& to = TheSink().address;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        sendto(fd, kLine.data(), kLine.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("BM_Ours_TraceLine", BM_Ours_TraceLine)
        ->Setup(MakeHandler)
        ->Teardown(DropHandler)
        ->Threads(threads)
        ->Iterations(kLinesPerThread)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Reference_TraceLine", BM_Reference_TraceLine)
        ->Threads(threads)
        ->Iterations(kLinesPerThread)
        ->UseRealTime();
  }
  return keln::bench::RunWithRatios(
      argc, argv,
      "Lines per second on the tracing thread, HandleTrace / synchronous sendto "
      "(the tracing thread's cost is the inverse; goal: at most 0.2, so at least 5x):");
}
