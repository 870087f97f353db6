/*
 * Creates a uniquely named directory that is removed with its object, and finds ports for peers by
 * briefly binding a socket. The port is released before it is returned, so another process may
 * take it first and callers must be ready to retry.
 */
#include "TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace peers {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/keln-peer-XXXXXX";
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  if (mkdtemp(&pattern[0]) == nullptr)
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  mPath = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

std::string TempDir::Write(const std::string& inName, const std::string& inContent) const {
  const std::string path = File(inName);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << inContent;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

namespace {

// TCP and UDP ports are separate, so the type must match the peer's.
unsigned short FreeLoopbackPortOfType(int inType) {
  const int fd = socket(AF_INET, inType | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

}  // namespace

unsigned short FreeLoopbackPort() { return FreeLoopbackPortOfType(SOCK_STREAM); }

unsigned short FreeLoopbackUdpPort() { return FreeLoopbackPortOfType(SOCK_DGRAM); }

}  // namespace peers
