/*
 * Runs rsyslogd with a generated configuration that writes each received datagram, followed by an
 * end marker, to one file. Start sends probes to a port until one shows up in that file, which
 * proves the path from socket to disk; the constructor repeats this with other ports. Readers
 * parse the whole file anew on each call, and between looks WaitForWrite sleeps on an inotify
 * watch of the directory.
 */
#include "RsyslogPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ConfigText.h"
#include "UdpCollector.h"

namespace peers {
namespace {

// Written after each raw message, so that messages holding line ends stay apart.
constexpr const char* kRecordEnd = "@@END-OF-MESSAGE@@\n";
// Records equal to this text are hidden from Messages, so a test must not send the same text as a
// message of its own.
constexpr const char* kProbe = "<150>1 - - - - - - keln-rsyslog-probe";

// rsyslog would escape control characters and drop a final line feed on reception;
// the raw message is wanted byte for byte.
constexpr const char* kConfig = R"(global(workDirectory="{dir}" maxMessageSize="64k"
       parser.escapeControlCharactersOnReceive="off" parser.dropTrailingLFOnReception="off")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="{port}" ruleset="collect")
template(name="raw" type="string" string="%rawmsg%@@END-OF-MESSAGE@@\n")
ruleset(name="collect") { action(type="omfile" file="{output}" template="raw") }
)";

// System directories are often not in an ordinary user's PATH, so they are tried first; the bare
// name leaves the search to the spawn call.
std::string RsyslogProgram() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "rsyslogd";
}

}  // namespace

RsyslogPeer::RsyslogPeer() : mOutput(mDir.File("messages")) {
  // Non-blocking, because WaitForWrite reads until nothing is left. The directory is watched
  // because the output file does not exist yet.
  mWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (mWatch < 0 ||
      inotify_add_watch(mWatch, mDir.Path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0)
    throw std::runtime_error("inotify failed");
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (Start(FreeLoopbackUdpPort())) return;
  }
  throw std::runtime_error("rsyslog did not start: " + (mProcess ? mProcess->RecentOutput() : std::string()));
}

RsyslogPeer::~RsyslogPeer() {
  mProcess.reset();
  if (mWatch >= 0) close(mWatch);
}

bool RsyslogPeer::Start(unsigned short inPort) {
  // An earlier attempt's process must be gone first, as the next one uses the same configuration,
  // pid and output files.
  mProcess.reset();
  const std::string config =
      FillTemplate(kConfig, {{"dir", mDir.Path()}, {"port", std::to_string(inPort)}, {"output", mOutput}});
  const std::string path = mDir.Write("rsyslog.conf", config);
  mProcess = std::make_unique<PeerProcess>(
      PeerProcess::Options{{RsyslogProgram(), "-n", "-f", path, "-i", mDir.File("rsyslog.pid")}, {}});
  // imudp binds after start-up with no word on its output: the collector is ready once
  // a probe comes through. A probe sent before the bind is lost, so another follows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    SendLoopbackDatagram(inPort, kProbe);
    const auto probeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < probeDeadline) {
      // Several probes may be recorded, some even after Start has returned, which is why Messages
      // filters by content and does not just skip the first record.
      for (const std::string& record : Records()) {
        if (record == kProbe) {
          mPort = inPort;
          return true;
        }
      }
      WaitForWrite(std::chrono::duration_cast<std::chrono::milliseconds>(probeDeadline -
                                                                         std::chrono::steady_clock::now()));
    }
    // A zero timeout makes this a mere check, where -1 means still running.
    if (mProcess->WaitForExit(std::chrono::milliseconds(0)) != -1) return false;  // e.g. the port was taken
  }
  return false;
}

std::vector<std::string> RsyslogPeer::Records() const {
  std::ifstream file(mOutput, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  std::vector<std::string> records;
  const std::string end = kRecordEnd;
  // A record counts only once its marker is there: "a", the marker and then "b" give just "a", and
  // "b" appears in a later call when its own marker is written. A file that does not exist yet
  // gives no records.
  for (std::size_t at = 0, next; (next = text.find(end, at)) != std::string::npos; at = next + end.size()) {
    records.push_back(text.substr(at, next - at));
  }
  return records;
}

std::vector<std::string> RsyslogPeer::Messages() const {
  std::vector<std::string> messages;
  for (std::string& record : Records()) {
    if (record != kProbe) messages.push_back(std::move(record));
  }
  return messages;
}

std::vector<std::string> RsyslogPeer::WaitForMessages(std::size_t inCount,
                                                      std::chrono::milliseconds inTimeout) const {
  const auto deadline = std::chrono::steady_clock::now() + inTimeout;
  for (;;) {
    std::vector<std::string> messages = Messages();
    // More messages than asked for may be returned.
    if (messages.size() >= inCount) return messages;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      throw std::runtime_error("rsyslog wrote " + std::to_string(messages.size()) + " of " +
                               std::to_string(inCount) + " messages in time");
    WaitForWrite(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

void RsyslogPeer::WaitForWrite(std::chrono::milliseconds inTimeout) const {
  // A negative timeout would make poll wait without limit.
  if (inTimeout.count() <= 0) return;
  pollfd watched{mWatch, POLLIN, 0};
  if (poll(&watched, 1, static_cast<int>(inTimeout.count())) > 0) {
    char events[4096];
    // Unread events would make the next poll return at once. A write between a caller's look at
    // the file and this wait stays queued and ends the wait early, so callers look again in a
    // loop.
    while (read(mWatch, events, sizeof events) > 0) {
    }
  }
}

}  // namespace peers
