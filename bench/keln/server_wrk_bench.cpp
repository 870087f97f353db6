// wrk against keln's Server (one path service answering "hello"), against the pion
// layer's bare server answering the same from its I/O thread, and against nginx serving
// a static file of the same five bytes, in one run; then keln's ratios to the two.
// keln runs twice: with the default executor concurrency (-1, no limit) and with 2, which
// lets one pool thread take a run of queued requests instead of waking a thread for each.
//   KELN_BENCH_SECONDS   seconds per measured run (default 10)
//   KELN_BENCH_ROUNDS    measured runs of each server, interleaved; the best counts (default 2)
#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <pion/http/response_writer.hpp>
#include <pion/http/server.hpp>
#include <string>
#include <vector>

#include "NginxPeer.h"
#include "TempDir.h"
#include "keln/server/Server.h"
#include "support/ServerTesting.h"
#include "support/Wrk.h"

namespace {

constexpr int kConnections = 64;
constexpr int kWrkThreads = 4;
const std::string kBody = "hello";

// The layer's own server, with the handler written against it directly.
class BareServer {
 public:
  BareServer() : mServer(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    mServer.add_resource(
        "/hello", [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& connection) {
          auto writer = pion::http::response_writer::create(
              connection, request, [connection](const boost::system::error_code&) { connection->finish(); });
          writer->write_no_copy(kBody.data(), kBody.size());
          writer->send();
        });
    mServer.start();
  }
  ~BareServer() { mServer.stop(false, 2); }
  unsigned short Port() const { return mServer.get_port(); }

 private:
  pion::http::server mServer;
};

struct Target {
  std::string name;
  std::string url;
  double best = 0;
};

double Measure(Target& target, int seconds) {
  const keln::test::WrkSummary summary =
      keln::test::WrkRun(target.url, seconds, kConnections, kWrkThreads).Finish();
  if (!summary.finished || summary.non2xx != 0 || summary.SocketErrors() != 0) {
    std::fprintf(stderr, "%s: the run was not clean:\n%s\n", target.name.c_str(), summary.output.c_str());
  }
  target.best = std::max(target.best, summary.requestsPerSecond);
  return summary.requestsPerSecond;
}

}  // namespace

int main() {
  const int seconds = keln::test::SecondsFromEnvironment("KELN_BENCH_SECONDS", 10);
  const int rounds = keln::test::SecondsFromEnvironment("KELN_BENCH_ROUNDS", 2);

  const auto hello =
      keln::test::MakeService([](const boost::shared_ptr<keln::http::server::Request>&,
                                 const boost::shared_ptr<keln::http::server::MutableResponse>& r,
                                 const keln::http::server::ServiceCompletion& done) {
        r->SetPayload(keln::test::PayloadOf(kBody));
        done(r);
      });
  keln::http::server::Server keln(0, true, -1);
  keln::http::server::Server kelnTwo(0, true, 2);
  for (keln::http::server::Server* server : {&keln, &kelnTwo}) {
    server->RegisterService(morva::utility::ImmutableString::Create("/hello"), hello);
    if (!server->Start()) {
      std::fprintf(stderr, "keln's server did not start\n");
      return 1;
    }
  }
  BareServer bare;
  peers::TempDir root;
  root.Write("hello", kBody);
  peers::NginxPeer nginx(root.Path(), 8);

  std::vector<Target> targets = {
      {"keln Server", "http://127.0.0.1:" + std::to_string(keln.GetPort()) + "/hello"},
      {"keln Server, 2 at once", "http://127.0.0.1:" + std::to_string(kelnTwo.GetPort()) + "/hello"},
      {"pion layer, bare", "http://127.0.0.1:" + std::to_string(bare.Port()) + "/hello"},
      {"nginx, static file", nginx.Url("/hello")},
  };
  std::printf("wrk -t%d -c%d -d%ds, a %zu-byte body, %d interleaved rounds (best counts)\n", kWrkThreads,
              kConnections, seconds, kBody.size(), rounds);
  for (Target& target : targets)
    keln::test::WrkRun(target.url, 1, kConnections, kWrkThreads).Finish();  // warm-up
  for (int round = 1; round <= rounds; ++round) {
    for (Target& target : targets) {
      std::printf("  round %d  %-20s %10.0f requests/s\n", round, target.name.c_str(),
                  Measure(target, seconds));
      std::fflush(stdout);
    }
  }
  const Target& bareLayer = targets[2];
  const Target& nginxFile = targets[3];
  for (int k = 0; k < 2; ++k) {
    const Target& ours = targets[static_cast<std::size_t>(k)];
    std::printf("\n%s against the same run\n", ours.name.c_str());
    std::printf("  %-28s %6.2fx  (%.0f vs %.0f requests/s; goal 0.85)\n", "to the bare pion layer",
                ours.best / bareLayer.best, ours.best, bareLayer.best);
    std::printf("  %-28s %6.2fx  (%.0f vs %.0f requests/s)\n", "to nginx", ours.best / nginxFile.best,
                ours.best, nginxFile.best);
  }
  keln.Stop();
  kelnTwo.Stop();
  return 0;
}
