#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <regex>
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

inline WrkSummary ParseWrk(const std::string& output) {
  WrkSummary summary;
  summary.output = output;
  std::smatch match;
  if (std::regex_search(output, match, std::regex(R"((\d+) requests in )"))) {
    summary.requests = std::stoull(match[1]);
  }
  if (std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    summary.requestsPerSecond = std::stod(match[1]);
    summary.finished = true;
  }
  if (std::regex_search(output, match, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    summary.non2xx = std::stoull(match[1]);
  }
  if (std::regex_search(
          output, match,
          std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    summary.connectErrors = std::stoull(match[1]);
    summary.readErrors = std::stoull(match[2]);
    summary.writeErrors = std::stoull(match[3]);
    summary.timeouts = std::stoull(match[4]);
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
