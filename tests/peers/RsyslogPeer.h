// A private rsyslog on 127.0.0.1 that receives syslog datagrams with imudp and writes
// each one's raw bytes, control characters unescaped, to a file that the test reads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "PeerProcess.h"
#include "TempDir.h"

namespace peers {

class RsyslogPeer {
 public:
  // Starts the collector and returns once it has recorded a probe datagram.
  RsyslogPeer();
  ~RsyslogPeer();
  RsyslogPeer(const RsyslogPeer&) = delete;
  RsyslogPeer& operator=(const RsyslogPeer&) = delete;

  unsigned short Port() const { return mPort; }
  // The raw messages received so far (probes left out), in the order written.
  std::vector<std::string> Messages() const;
  // The messages once at least the count is there; throws std::runtime_error when the
  // time runs out first.
  std::vector<std::string> WaitForMessages(std::size_t inCount, std::chrono::milliseconds inTimeout) const;

 private:
  std::vector<std::string> Records() const;
  // Waits until the output file changes or the time runs out.
  void WaitForWrite(std::chrono::milliseconds inTimeout) const;
  bool Start(unsigned short inPort);

  TempDir mDir;
  std::string mOutput;
  int mWatch = -1;
  std::unique_ptr<PeerProcess> mProcess;
  unsigned short mPort = 0;
};

}  // namespace peers
