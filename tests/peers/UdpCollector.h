// A plain UDP socket on a loopback address (127.0.0.1 unless told) that keeps every datagram it receives, in
// arrival order, read by a thread of its own so that the socket's buffer never fills.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class UdpCollector {
 public:
  // Port 0 lets the system pick one. Throws std::system_error when the port cannot be
  // bound (the error code tells why), std::invalid_argument for an address outside 127/8.
  explicit UdpCollector(unsigned short inPort = 0, const char* inAddress = "127.0.0.1");
  ~UdpCollector();
  UdpCollector(const UdpCollector&) = delete;
  UdpCollector& operator=(const UdpCollector&) = delete;

  unsigned short Port() const { return mPort; }
  // Whether at least the count has arrived before the time ran out.
  bool WaitForCount(std::size_t inCount, std::chrono::milliseconds inTimeout);
  std::vector<std::string> Datagrams() const;
  std::size_t Count() const;

 private:
  void Receive();

  int mSocket = -1;
  int mWake = -1;
  unsigned short mPort = 0;
  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<std::string> mDatagrams;
  std::thread mReader;
};

// Sends one datagram to the loopback address from a socket of its own.
void SendLoopbackDatagram(unsigned short inPort, const std::string& inBytes,
                          const char* inAddress = "127.0.0.1");

}  // namespace peers
