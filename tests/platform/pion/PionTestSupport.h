// A server on the layer bound to 127.0.0.1 with a port the system picks, and two
// clients: libcurl for ordinary exchanges, a raw socket for bytes that curl would not send.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <pion/http/response_writer.hpp>
#include <pion/http/server.hpp>
#include <string>

#include "RecordingLogger.h"

namespace pion_test {

using Clock = std::chrono::steady_clock;

inline boost::asio::ip::tcp::endpoint Loopback(unsigned short port = 0) {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), port};
}

// Writes the text with the status and hands the connection back when it is out.
inline void WriteText(const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn,
                      const std::string& text, unsigned int code = 200) {
  auto body = boost::make_shared<std::string>(text);
  auto writer = pion::http::response_writer::create(
      conn, request, [conn, body](const boost::system::error_code&) { conn->finish(); });
  writer->get_response().set_status_code(code);
  writer->write_no_copy(*body);
  writer->send();
}

inline pion::http::server::request_handler_t Reply(const std::string& text, unsigned int code = 200) {
  return [text, code](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
    WriteText(request, conn, text, code);
  };
}

// Whether the text is an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool IsImfFixdate(const std::string& text) {
  static const std::string days = "Mon Tue Wed Thu Fri Sat Sun ";
  static const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  const std::string shape = "???, 00 ??? 0000 00:00:00 GMT";  // ? a name, 0 a digit
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : (shape[i] != '?' && shape[i] != text[i])) return false;
  }
  const std::size_t day = days.find(text.substr(0, 3) + " ");
  const std::size_t month = months.find(text.substr(8, 3) + " ");
  return day != std::string::npos && day % 4 == 0 && month != std::string::npos && month % 4 == 0;
}

// The wire bytes with each Date header's value (an IMF-fixdate) replaced by "<date>", so
// that a test may compare an answer byte for byte and still see where its Date stands.
inline std::string MaskDates(const std::string& wire) {
  const std::string field = "\r\nDate: ";
  std::string masked;
  std::size_t copied = 0;
  for (std::size_t at = wire.find(field); at != std::string::npos; at = wire.find(field, at + 1)) {
    const std::size_t value = at + field.size();
    if (IsImfFixdate(wire.substr(value, 29)) && wire.compare(value + 29, 2, "\r\n") == 0) {
      masked.append(wire, copied, value - copied);
      masked += "<date>";
      copied = value + 29;
    }
  }
  masked.append(wire, copied, std::string::npos);
  return masked;
}

class TestServer {
 public:
  explicit TestServer(const boost::asio::ip::tcp::endpoint& endpoint = Loopback()) : server(endpoint) {}
  void Start() { server.start(); }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server.get_port()) + target;
  }
  unsigned short Port() const { return server.get_port(); }

  pion::http::server server;
};

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string head;
  long newConnections = 0;
};

// One easy handle per client, so that consecutive fetches may reuse the connection.
class CurlClient {
 public:
  CurlClient() : mEasy(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(mEasy); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Fetched Fetch(const std::string& url, const std::function<void(CURL*)>& configure = {}) {
    Fetched out;
    curl_easy_reset(mEasy);
    curl_easy_setopt(mEasy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(mEasy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(mEasy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(mEasy, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(mEasy, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(mEasy, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(mEasy, CURLOPT_HEADERDATA, &out.head);
    if (configure) configure(mEasy);
    out.code = curl_easy_perform(mEasy);
    curl_easy_getinfo(mEasy, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(mEasy, CURLINFO_NUM_CONNECTS, &out.newConnections);
    return out;
  }

 private:
  static size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }
  CURL* mEasy;
};

// A plain TCP client with bounded reads.
class RawClient {
 public:
  explicit RawClient(unsigned short port, const char* address = "127.0.0.1") {
    mFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~RawClient() { ::close(mFd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return mConnected; }
  bool Send(const std::string& bytes) {
    return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer closes or the limit passes; true when it closed.
  bool ReadUntilClosed(std::string& into, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const Received received = ReceiveBefore(deadline, into);
      if (received != Received::kBytes) return received == Received::kClosed;
    }
  }
  // Reads until `into` holds at least the given bytes; false at close or after the limit.
  bool ReadAtLeast(std::string& into, std::size_t size,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (into.size() < size) {
      if (ReceiveBefore(deadline, into) != Received::kBytes) return false;
    }
    return true;
  }
  // Reads one response framed by Content-Length; false on close or after the limit.
  bool ReadResponse(std::string& pending, std::string& response,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadAtLeast(pending, pending.size() + 1, Left(deadline))) return false;
    }
    std::size_t length = 0;
    const std::size_t at = pending.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(pending.substr(at + 16));
    if (!ReadAtLeast(pending, headEnd + 4 + length, Left(deadline))) return false;
    response = pending.substr(0, headEnd + 4 + length);
    pending.erase(0, headEnd + 4 + length);
    return true;
  }

 private:
  enum class Received { kBytes, kClosed, kLate };

  // Waits until bytes come or the deadline passes, and appends what came; a failed
  // read counts as a close.
  Received ReceiveBefore(Clock::time_point deadline, std::string& into) {
    for (;;) {
      const auto left = Left(deadline).count();
      if (left <= 0) return Received::kLate;
      pollfd p{mFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(mFd, buffer, sizeof(buffer), 0);
      if (n <= 0) return Received::kClosed;
      into.append(buffer, static_cast<std::size_t>(n));
      return Received::kBytes;
    }
  }
  static std::chrono::milliseconds Left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  }
  int mFd = -1;
  bool mConnected = false;
};

}  // namespace pion_test
