#include "NginxPeer.h"

#include <unistd.h>

#include <stdexcept>

#include "ConfigText.h"

namespace peers {
namespace {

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
  auto options = [&](unsigned short inPort) {
    const std::string config = FillTemplate(kConfig, {{"user", geteuid() == 0 ? "user root;" : ""},
                                                      {"workers", std::to_string(inWorkers)},
                                                      {"dir", mDir.Path()},
                                                      {"port", std::to_string(inPort)},
                                                      {"root", inRootDirectory}});
    const std::string path = mDir.Write("nginx.conf", config);
    return PeerProcess::Options{{"nginx", "-p", mDir.Path(), "-c", path}, {}};
  };
  // The master has bound its socket before it starts the workers.
  mProcess = StartOnAFreePort("nginx", options, "start worker processes", mPort);
}

}  // namespace peers
