// wrk (4 threads, 64 connections, 10 s) against a "hello" resource on the pion layer
// and against a minimal asynchronous Boost.Beast server with as many I/O threads, in one
// run; prints requests per second of each and their ratio (layer / Beast). The two are
// measured in turn, three rounds each, and the medians compared, so that a change in the
// machine's load during the run weighs on both.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pion/http/response_writer.hpp>
#include <pion/http/server.hpp>
#include <pion/scheduler.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string kHello = "hello";

// Serves one connection by alternating a read and a write. Each pending handler holds a shared_ptr
// to the session, so it lives while an operation is outstanding, and its socket closes once a
// handler returns without starting another. It must be owned by a shared_ptr before Read is
// called.
class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  explicit BeastSession(tcp::socket socket) : mSocket(std::move(socket)) {}
  void Read() {
    // A fresh message is needed for each read, while mBuffer is kept because it may already hold
    // bytes of the next request.
    mRequest = {};
    http::async_read(
        mSocket, mBuffer, mRequest,
        [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(boost::beast::error_code ec) {
    if (ec) return;
    mResponse = http::response<http::string_body>(http::status::ok, mRequest.version());
    mResponse.body() = kHello;
    mResponse.keep_alive(mRequest.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is assigned.
    mResponse.prepare_payload();
    http::async_write(mSocket, mResponse,
                      [self = shared_from_this()](boost::beast::error_code wec, std::size_t) {
                        if (!wec && self->mResponse.keep_alive()) self->Read();
                      });
  }
  tcp::socket mSocket;
  boost::beast::flat_buffer mBuffer;
  http::request<http::string_body> mRequest;
  http::response<http::string_body> mResponse;
};

class BeastServer {
 public:
  explicit BeastServer(unsigned threads) : mAcceptor(mContext, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    // An accept must be pending before the threads start, since run() returns at once when the
    // context has no work.
    Accept();
    for (unsigned i = 0; i < threads; ++i) mThreads.emplace_back([this] { mContext.run(); });
  }
  ~BeastServer() {
    // Makes run() return in each thread. The joins must finish before the members go, as the
    // threads use mContext and destroying a joinable thread terminates the program.
    mContext.stop();
    for (auto& t : mThreads) t.join();
  }
  unsigned short Port() const { return mAcceptor.local_endpoint().port(); }

 private:
  void Accept() {
    mAcceptor.async_accept([this](boost::beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<BeastSession>(std::move(socket))->Read();
      // Each accept takes one connection, so the next is requested here; after an error no more
      // are accepted.
      Accept();
    });
  }
  // Declared first because the acceptor is built on it and must be destroyed before it.
  asio::io_context mContext;
  tcp::acceptor mAcceptor;
  std::vector<std::thread> mThreads;
};

double RunWrk(unsigned short port) {
  const std::string command = "wrk -t4 -c64 -d10s http://127.0.0.1:" + std::to_string(port) + "/hello 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::fputs(line, stdout);
    // Lines that do not match leave rate alone, so the result stays 0 if wrk prints no such line.
    std::sscanf(line, "Requests/sec: %lf", &rate);
  }
  pclose(pipe);
  return rate;
}

}  // namespace

// Takes a copy, so the caller's order survives. The list must not be empty; three values give
// index 1, the middle one.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main() {
  // On Linux the result holds the exit code times 256. Exit code 1 gives 256 and passes, while the
  // shell's 127 for an unknown command gives 32512.
  if (std::system("wrk --version >/dev/null 2>&1") > 256) {
    std::fprintf(stderr, "wrk is not installed (Debian package wrk)\n");
    return 1;
  }
  constexpr unsigned kThreads = pion::scheduler::DEFAULT_NUM_THREADS;
  pion::http::server layerServer(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  layerServer.add_resource("/hello",
                           [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
                             auto writer = pion::http::response_writer::create(
                                 conn, request, [conn](const boost::system::error_code&) { conn->finish(); });
                             // The text is sent from where it lies, so it must outlive the
                             // response; kHello lasts as long as the program.
                             writer->write_no_copy(kHello);
                             writer->send();
                           });
  layerServer.start();
  BeastServer beastServer(kThreads);
  std::vector<double> layer, beast;
  for (int round = 1; round <= 3; ++round) {
    std::printf("== round %d: pion layer, %u I/O threads\n", round, kThreads);
    layer.push_back(RunWrk(layerServer.get_port()));
    std::printf("== round %d: Boost.Beast reference, %u I/O threads\n", round, kThreads);
    beast.push_back(RunWrk(beastServer.Port()));
  }
  const double l = Median(layer);
  const double b = Median(beast);
  // A reference rate of 0, as after failed wrk runs, prints ratio 0 instead of dividing by it.
  std::printf("\nrequests/s (median of 3): layer %.0f, Beast %.0f, ratio layer/Beast %.3f\n", l, b,
              b > 0 ? l / b : 0.0);
  return 0;
}
