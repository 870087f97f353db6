/*
 * Accepts loopback connections on one thread and handles them one after another, so a connection
 * left open holds up the next. Record collects a request, answers it and reads on until the client
 * closes or falls silent; Serve then stores the bytes under mMutex and wakes WaitForConnections.
 * The destructor wakes the thread through a pipe that is looked at between connections, and joins
 * it before closing the descriptors.
 */
#include "RawRecorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace peers {
namespace {

// How long one connection may stay silent before the recorder gives up on it.
constexpr int kSilenceLimitMs = 30000;
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string Lowered(std::string inText) {
  for (char& c : inText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return inText;
}

// The value of the head's last Content-Length line, or 0.
std::size_t AnnouncedLength(const std::string& inHead) {
  const std::string head = Lowered(inHead);
  std::size_t length = 0;
  // The searched text is 17 characters long, so the number is parsed right after the colon, with
  // strtoul skipping blanks. Lines with 5 and then 7 give 7.
  for (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos;
       at = head.find("\r\ncontent-length:", at + 1)) {
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  return length;
}

// Reads what is there, waiting at most the silence limit; false at the end or on silence.
bool ReadSome(int inConnection, std::string& ioBytes) {
  pollfd ready{inConnection, POLLIN, 0};
  if (poll(&ready, 1, kSilenceLimitMs) <= 0) return false;
  char buffer[65536];
  const ssize_t count = recv(inConnection, buffer, sizeof buffer, 0);
  if (count <= 0) return false;
  ioBytes.append(buffer, static_cast<std::size_t>(count));
  return true;
}

}  // namespace

RawRecorder::RawRecorder() {
  mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname writes it back into
  // the address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int wake[2] = {-1, -1};
  if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(mListener, 64) != 0 ||
      getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(wake, O_CLOEXEC) != 0) {
    if (mListener >= 0) close(mListener);
    throw std::runtime_error("the raw recorder cannot listen");
  }
  mWakeRead = wake[0];
  mWakeWrite = wake[1];
  mPort = ntohs(address.sin_port);
  mThread = std::thread([this] { Serve(); });
}

RawRecorder::~RawRecorder() {
  const char stop = 0;
  if (write(mWakeWrite, &stop, 1) < 0) {
    // The thread then ends at its next silence limit.
  }
  mThread.join();
  close(mListener);
  close(mWakeRead);
  close(mWakeWrite);
}

std::string RawRecorder::Url(const std::string& inPathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(mPort) + inPathAndQuery;
}

std::vector<std::string> RawRecorder::WaitForConnections(std::size_t inCount,
                                                         std::chrono::seconds inTimeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // The outcome of the wait is not reported: after a timeout the list is shorter than inCount, so
  // callers must check its size.
  mChanged.wait_for(lock, inTimeout, [&] { return mConnections.size() >= inCount; });
  return mConnections;
}

void RawRecorder::Serve() {
  for (;;) {
    pollfd ready[2] = {{mListener, POLLIN, 0}, {mWakeRead, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) continue;
    if (ready[1].revents != 0) return;
    const int connection = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::string bytes = Record(connection);
    close(connection);
    // The lock is taken only once the connection is over, so a slow client does not block those
    // who read the list.
    std::lock_guard<std::mutex> lock(mMutex);
    mConnections.push_back(std::move(bytes));
    mChanged.notify_all();
  }
}

std::string RawRecorder::Record(int inConnection) {
  std::string bytes;
  std::size_t headEnd = std::string::npos;
  while ((headEnd = bytes.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(inConnection, bytes)) return bytes;
  }
  // The head passed on keeps its last line end. With the blank line found at 33 and an announced
  // length of 3, 33 + 4 + 3 = 40 bytes are awaited, some of which may have arrived with the head.
  const std::size_t wanted = headEnd + 4 + AnnouncedLength(bytes.substr(0, headEnd + 2));
  while (bytes.size() < wanted) {
    if (!ReadSome(inConnection, bytes)) return bytes;
  }
  // The size leaves out the literal's closing zero byte. MSG_NOSIGNAL turns a vanished client into
  // an error instead of a SIGPIPE that could end the test.
  if (send(inConnection, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) return bytes;
  // Whatever else the client sends before it closes is recorded too.
  while (ReadSome(inConnection, bytes)) {
  }
  return bytes;
}

}  // namespace peers
