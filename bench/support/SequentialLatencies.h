#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/SmallRequestRuns.h"

// Request-to-answer times of sequential GETs on an otherwise idle client: the reference
// that the client's idle latency is compared against.
namespace keln::bench {

inline double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `count` sequential requests, each begun by start(done), which returns whether the
// request was accepted and, if it was, has done() called once, from any thread, when it
// has ended; each is waited for before the next. done holds one pointer, so copies of it
// fit a callback's own storage. Sorted, in microseconds.
template <class Start>
std::vector<double> WaitedLatencies(int count, Start&& start) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable signal;
    bool finished = false;
  } wait;
  const auto done = [&wait] {
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.finished = true;
    wait.signal.notify_one();
  };
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    wait.finished = false;  // the previous request's callback has returned its lock
    const Clock::time_point begun = Clock::now();
    const bool accepted = start(done);
    std::unique_lock<std::mutex> lock(wait.mutex);
    if (accepted) wait.signal.wait(lock, [&wait] { return wait.finished; });
    latencies.push_back(MicrosecondsSince(begun));
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// libcurl's multi interface driven directly on the calling thread, one request at a
// time over one reused connection; sorted, in microseconds.
inline std::vector<double> LibcurlLatencies(const std::string& url, int count) {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::size_t bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CountBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    curl_multi_add_handle(multi, easy);
    for (bool finished = false; !finished;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) finished |= message->msg == CURLMSG_DONE;
      if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    latencies.push_back(MicrosecondsSince(start));
  }
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

inline double Percentile(const std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// Prints the median and 99th percentile of both, and their ratios to libcurl's.
inline void PrintLatencies(const char* name, const std::vector<double>& ours,
                           const std::vector<double>& libcurl, const char* goal) {
  std::printf("%zu sequential GETs on an idle client, request to callback\n", ours.size());
  auto line = [](const char* who, const std::vector<double>& sorted) {
    std::printf("  %-16s median %6.1f us  99th percentile %6.1f us\n", who, Percentile(sorted, 0.5),
                Percentile(sorted, 0.99));
  };
  line("libcurl:", libcurl);
  line((std::string(name) + ":").c_str(), ours);
  std::printf("  %s / libcurl: median %.2f, 99th percentile %.2f (%s)\n", name,
              Percentile(ours, 0.5) / Percentile(libcurl, 0.5),
              Percentile(ours, 0.99) / Percentile(libcurl, 0.99), goal);
}

}  // namespace keln::bench
