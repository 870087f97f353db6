// A listener on 127.0.0.1 that keeps every byte a client sends on each connection. It
// answers each request (its head, then as many body bytes as its last Content-Length
// says) with a short 200 that closes the connection, and records until the client has
// closed too, so that bytes sent after the framed body are caught as well.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class RawRecorder {
 public:
  RawRecorder();
  ~RawRecorder();
  RawRecorder(const RawRecorder&) = delete;
  RawRecorder& operator=(const RawRecorder&) = delete;

  unsigned short Port() const { return mPort; }
  std::string Url(const std::string& inPathAndQuery) const;
  // The bytes of every connection that has ended, in the order they ended; waits until
  // there are at least inCount of them or the time is up.
  std::vector<std::string> WaitForConnections(std::size_t inCount,
                                              std::chrono::seconds inTimeout = std::chrono::seconds(60));

 private:
  void Serve();
  std::string Record(int inConnection);

  int mListener = -1;
  int mWakeRead = -1;
  int mWakeWrite = -1;
  unsigned short mPort = 0;
  std::thread mThread;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mConnections;
};

}  // namespace peers
