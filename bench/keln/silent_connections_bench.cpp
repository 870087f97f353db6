// keln's Server in a child process whose descriptor limit is 1024, while this process
// holds 1100 connections to it that send nothing (each one the server closes is opened
// again at once, as a client holding them would). Meanwhile 100 ordinary GETs arrive on
// new connections, all at once; printed: how many were answered, and their latency
// (median, max) from connect to the whole answer.
//   KELN_BENCH_GET_TIMEOUT   seconds a GET may wait before it counts as unanswered (default 60)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "keln/server/Server.h"
#include "support/ServiceDoubles.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kChildDescriptors = 1024;
constexpr int kSilent = 1100;
constexpr int kGets = 100;

int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void Serve(int portPipe, int stopPipe) {
  rlimit limit{kChildDescriptors, kChildDescriptors};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  {
    keln::http::server::Server server(0, true);
    server.RegisterService(
        keln::ImmutableString::Create("/hello"),
        keln::test::MakeService([](const boost::shared_ptr<keln::http::server::Request>&,
                                   const boost::shared_ptr<keln::http::server::MutableResponse>& response,
                                   const keln::http::server::ServiceCompletion& done) {
          response->SetPayload(keln::test::PayloadOf("hello"));
          done(response);
        }));
    if (!server.Start()) ::_exit(3);
    const unsigned short port = server.GetPort();
    if (::write(portPipe, &port, sizeof(port)) != sizeof(port)) ::_exit(4);
    char ignored;
    while (::read(stopPipe, &ignored, 1) > 0) {
    }
    server.Stop();
  }
  ::_exit(0);
}

// Keeps kSilent connections open, opening a new one for each the server closes.
void HoldSilent(std::vector<pollfd> fds, unsigned short port, std::atomic<bool>& stop,
                std::atomic<int>& renewed) {
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buffer[512];
      if (::recv(p.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) continue;
      ::close(p.fd);
      p.fd = Connect(port);
      p.revents = 0;
      ++renewed;
    }
  }
  for (pollfd& p : fds) ::close(p.fd);
}

// Connects, asks, and reads until the server closes; the seconds it took, or a negative
// number when no whole answer came in time.
double TimedGet(unsigned short port, int timeoutSeconds) {
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(timeoutSeconds);
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const bool whole =
      got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= 5 && got.substr(got.size() - 5) == "hello";
  return whole ? std::chrono::duration<double>(Clock::now() - started).count() : -1;
}

}  // namespace

int main() {
  const char* timeoutText = std::getenv("KELN_BENCH_GET_TIMEOUT");
  const int timeoutSeconds = timeoutText ? std::max(1, std::atoi(timeoutText)) : 60;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kSilent + kGets + 64) {
    std::printf("needs %d descriptors in this process; the hard limit is %llu\n", kSilent + kGets + 64,
                static_cast<unsigned long long>(own.rlim_max));
    return 1;
  }
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);

  int portPipe[2], stopPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(stopPipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(portPipe[0]);
    ::close(stopPipe[1]);
    Serve(portPipe[1], stopPipe[0]);
  }
  ::close(portPipe[1]);
  ::close(stopPipe[0]);
  unsigned short port = 0;
  if (::read(portPipe[0], &port, sizeof(port)) != sizeof(port)) return 1;

  std::vector<pollfd> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(pollfd{Connect(port), POLLIN, 0});
  std::atomic<bool> stop{false};
  std::atomic<int> renewed{0};
  std::thread holder([&] { HoldSilent(std::move(silent), port, stop, renewed); });

  std::vector<double> seconds(kGets);
  std::vector<std::thread> gets;
  for (int i = 0; i < kGets; ++i) gets.emplace_back([&, i] { seconds[i] = TimedGet(port, timeoutSeconds); });
  for (std::thread& t : gets) t.join();
  stop = true;
  holder.join();
  ::close(stopPipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);

  std::vector<double> answered;
  for (double s : seconds) {
    if (s >= 0) answered.push_back(s);
  }
  std::sort(answered.begin(), answered.end());
  std::printf(
      "server's descriptor limit %llu, %d silent connections held (%d reopened after the server closed "
      "them)\n",
      static_cast<unsigned long long>(kChildDescriptors), kSilent, renewed.load());
  std::printf("%zu of %d GETs answered within %d s", answered.size(), kGets, timeoutSeconds);
  if (!answered.empty()) {
    std::printf(": latency median %.3f s, max %.3f s", answered[answered.size() / 2], answered.back());
  }
  std::printf("\n");
  return 0;
}
