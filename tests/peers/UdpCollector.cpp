#include "UdpCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace peers {
namespace {

// More than the largest UDP payload over IPv4, 65507 bytes, so recv cannot cut a datagram short.
constexpr std::size_t kLargestDatagram = 65536;
constexpr int kReceiveBuffer = 64 << 20;

// Any 127.x.y.z address is the loopback interface's.
sockaddr_in Loopback(unsigned short inPort, const char* inAddress = "127.0.0.1") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, inAddress, &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
    throw std::invalid_argument(std::string("not a loopback address: ") + inAddress);
  address.sin_port = htons(inPort);
  return address;
}

}  // namespace

UdpCollector::UdpCollector(unsigned short inPort, const char* inAddress) {
  const sockaddr_in bound = Loopback(inPort, inAddress);
  mSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mSocket < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Room for bursts while the reader is descheduled; the forced size needs privileges.
  if (setsockopt(mSocket, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
    setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in address = bound;
  socklen_t length = sizeof address;
  if (bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    close(mSocket);
    throw std::system_error(error, std::generic_category(),
                            "bind " + std::string(inAddress) + ":" + std::to_string(inPort));
  }
  mPort = ntohs(address.sin_port);
  mWake = eventfd(0, EFD_CLOEXEC);
  if (mWake < 0) {
    const int error = errno;
    close(mSocket);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  mReader = std::thread([this] { Receive(); });
}

UdpCollector::~UdpCollector() {
  const std::uint64_t one = 1;
  if (write(mWake, &one, sizeof one) < 0) {
    // The reader cannot be woken; it still ends with the process.
  }
  mReader.join();
  close(mWake);
  close(mSocket);
}

void UdpCollector::Receive() {
  std::string buffer(kLargestDatagram, '\0');
  pollfd watched[2] = {{mSocket, POLLIN, 0}, {mWake, POLLIN, 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is looked at first, so datagrams still in the socket at shutdown are dropped.
    if (watched[1].revents != 0) return;
    // Everything that is there, before polling again.
    for (;;) {
      const ssize_t received = recv(mSocket, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // EAGAIN, the sign of an empty socket, ends the drain. An empty datagram gives 0 and is kept
      // as an empty string.
      if (received < 0) break;
      std::lock_guard<std::mutex> hold(mMutex);
      mDatagrams.emplace_back(buffer.data(), static_cast<std::size_t>(received));
      mArrived.notify_all();
    }
  }
}

bool UdpCollector::WaitForCount(std::size_t inCount, std::chrono::milliseconds inTimeout) {
  std::unique_lock<std::mutex> hold(mMutex);
  // The size is tested before sleeping, so datagrams that came before the call count too.
  return mArrived.wait_for(hold, inTimeout, [&] { return mDatagrams.size() >= inCount; });
}

std::vector<std::string> UdpCollector::Datagrams() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mDatagrams;
}

std::size_t UdpCollector::Count() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mDatagrams.size();
}

void SendLoopbackDatagram(unsigned short inPort, const std::string& inBytes, const char* inAddress) {
  const sockaddr_in address = Loopback(inPort, inAddress);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const ssize_t sent = sendto(fd, inBytes.data(), inBytes.size(), 0,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  close(fd);
  if (sent < 0) throw std::system_error(error, std::generic_category(), "sendto");
}

}  // namespace peers
