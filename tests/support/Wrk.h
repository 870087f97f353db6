#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "PeerProcess.h"

namespace keln::test {

// The summary that wrk prints at the end of a run.
struct WrkSummary {
  bool finished = false;
  std::uint64_t requests = 0;
  double requestsPerSecond = 0;
  std::uint64_t non2xx = 0;
  std::uint64_t connectErrors = 0, readErrors = 0, writeErrors = 0, timeouts = 0;
  std::string output;

  std::uint64_t SocketErrors() const { return connectErrors + readErrors + writeErrors + timeouts; }
};

// The number that follows the label in the text, or 0 when the label is not there.
inline double NumberAfter(const std::string& text, const std::string& label, bool* found = nullptr) {
  const std::size_t at = text.find(label);
  if (found) *found = at != std::string::npos;
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

inline WrkSummary ParseWrk(const std::string& output) {
  WrkSummary summary;
  summary.output = output;
  // "  123456 requests in 10.00s, ...": the count stands before the label.
  const std::size_t requests = output.find(" requests in ");
  if (requests != std::string::npos) {
    const std::size_t start = output.find_last_not_of("0123456789", requests - 1);
    summary.requests =
        std::strtoull(output.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
  }
  summary.requestsPerSecond = NumberAfter(output, "Requests/sec:", &summary.finished);
  const auto count = [&](const char* label) {
    return static_cast<std::uint64_t>(NumberAfter(output, label));
  };
  summary.non2xx = count("Non-2xx or 3xx responses:");
  const std::size_t errors = output.find("Socket errors:");
  if (errors != std::string::npos) {
    unsigned long long connect = 0, read = 0, write = 0, timeout = 0;
    std::sscanf(output.c_str() + errors, "Socket errors: connect %llu, read %llu, write %llu, timeout %llu",
                &connect, &read, &write, &timeout);
    summary.connectErrors = connect;
    summary.readErrors = read;
    summary.writeErrors = write;
    summary.timeouts = timeout;
  }
  return summary;
}

// A wrk run in a child process of its own.
class WrkRun {
 public:
  // extra: further arguments before the URL (a script with -s, for example).
  WrkRun(const std::string& url, int seconds, int connections, int threads,
         std::vector<std::string> extra = {})
      : mSeconds(seconds), mProcess(MakeOptions(url, seconds, connections, threads, std::move(extra))) {}

  // Waits for the run to end (its duration and a generous margin) and reads its summary.
  WrkSummary Finish() {
    // The summary's last line, read from the output (the exit can come before the
    // output has all been read).
    try {
      mProcess.WaitForLine("Transfer/sec:", std::chrono::seconds(mSeconds + 60));
    } catch (const std::exception&) {
      // No summary: the output tells why.
    }
    mProcess.WaitForExit(std::chrono::seconds(10));
    return ParseWrk(mProcess.RecentOutput());
  }

 private:
  static peers::PeerProcess::Options MakeOptions(const std::string& url, int seconds, int connections,
                                                 int threads, std::vector<std::string> extra) {
    peers::PeerProcess::Options options;
    options.arguments = {"wrk",
                         "-t" + std::to_string(threads),
                         "-c" + std::to_string(connections),
                         "-d" + std::to_string(seconds) + "s",
                         "--timeout",
                         "10s"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.arguments.push_back(url);
    return options;
  }

  int mSeconds;
  peers::PeerProcess mProcess;
};

// Whole seconds from an environment variable, or the fallback when unset or not a number.
inline int SecondsFromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value > 0 && value < 86400) ? static_cast<int>(value) : fallback;
}

}  // namespace keln::test
