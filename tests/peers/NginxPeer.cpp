#include "NginxPeer.h"

#include <unistd.h>

#include <stdexcept>

#include "ConfigText.h"

namespace peers {
namespace {

constexpr int kAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(30);

// Started by root, nginx would run its workers as "nobody", who cannot read the test's
// private directories: {user} keeps them as root then.
constexpr const char* kConfig = R"(daemon off;
{user}
worker_processes {workers};
pid {dir}/nginx.pid;
error_log stderr notice;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
  server { listen 127.0.0.1:{port}; root {root}; }
}
)";

}  // namespace

NginxPeer::NginxPeer(const std::string& inRootDirectory, int inWorkers) {
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const unsigned short port = FreeLoopbackPort();
    const std::string config = FillTemplate(kConfig, {{"user", geteuid() == 0 ? "user root;" : ""},
                                                      {"workers", std::to_string(inWorkers)},
                                                      {"dir", mDir.Path()},
                                                      {"port", std::to_string(port)},
                                                      {"root", inRootDirectory}});
    const std::string path = mDir.Write("nginx.conf", config);
    auto process = std::make_unique<PeerProcess>(PeerProcess::Options{{"nginx", "-p", mDir.Path(), "-c", path}, {}});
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
