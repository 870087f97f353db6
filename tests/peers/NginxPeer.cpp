#include "NginxPeer.h"

#include <unistd.h>

#include <stdexcept>

namespace peers {
namespace {

constexpr int kAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(30);

}  // namespace

NginxPeer::NginxPeer(const std::string& inRootDirectory, int inWorkers) {
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const unsigned short port = FreeLoopbackPort();
    const std::string& dir = mDir.Path();
    // Started by root, nginx would run its workers as "nobody", who cannot read the test's
    // private directories.
    const std::string config =
        std::string(geteuid() == 0 ? "user root;\n" : "") +
        "daemon off;\n"
        "worker_processes " + std::to_string(inWorkers) + ";\n"
        "pid " + dir + "/nginx.pid;\n"
        "error_log stderr notice;\n"
        "events { worker_connections 4096; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + dir + "/body;\n"
        "  proxy_temp_path " + dir + "/proxy;\n"
        "  fastcgi_temp_path " + dir + "/fastcgi;\n"
        "  uwsgi_temp_path " + dir + "/uwsgi;\n"
        "  scgi_temp_path " + dir + "/scgi;\n"
        "  sendfile on;\n"
        "  tcp_nopush on;\n"
        "  keepalive_requests 1000000;\n"
        "  keepalive_timeout 120s;\n"
        "  default_type application/octet-stream;\n"
        "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + inRootDirectory + "; }\n"
        "}\n";
    const std::string path = mDir.Write("nginx.conf", config);
    auto process = std::make_unique<PeerProcess>(PeerProcess::Options{{"nginx", "-p", dir, "-c", path}, {}});
    try {
      // The master has bound its socket before it starts the workers.
      process->WaitForLine("start worker processes", kStartTimeout);
    } catch (const std::runtime_error& error) {
      failure = error.what();
      continue;
    }
    mProcess = std::move(process);
    mPort = port;
    return;
  }
  throw std::runtime_error("nginx did not start: " + failure);
}

}  // namespace peers
