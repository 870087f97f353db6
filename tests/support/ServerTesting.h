#pragma once

#include <curl/curl.h>
#include <keln/server/Server.h>
#include <morva/utility/Compression.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/ServiceDoubles.h"

namespace keln::test {

// What a real HTTP client (libcurl) received.
struct Fetched {
  CURLcode error = CURLE_OK;
  long status = 0;
  std::string statusLine;                                    // without the line end
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // raw: never decoded

  // The value of the first header of that name, compared without case; empty when none.
  std::string Header(const std::string& name) const {
    for (const auto& header : headers) {
      if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return header.second;
    }
    return std::string();
  }
  // Tells a header with an empty value from a missing one, which Header cannot.
  bool HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
      if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

struct FetchOptions {
  std::string method;                // empty: GET, or POST when there is a body
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Separate from body, so that an empty body can be sent on purpose.
  bool hasBody = false;
  long timeoutSeconds = 20;
};

// One libcurl handle; requests made through it reuse its kept-alive connection.
class CurlClient {
 public:
  CurlClient() : mCurl(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(mCurl); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Fetched Fetch(const std::string& url, const FetchOptions& options = FetchOptions()) {
    Fetched result;
    // Clears the options of the previous fetch, such as its method or body, but keeps the live
    // connections, which is what makes reuse possible.
    curl_easy_reset(mCurl);
    curl_easy_setopt(mCurl, CURLOPT_URL, url.c_str());
    // Bypasses proxies set in the environment, which could otherwise intercept the requests to the
    // local server.
    curl_easy_setopt(mCurl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(mCurl, CURLOPT_TIMEOUT, options.timeoutSeconds);
    curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &CurlClient::OnBody);
    curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, &result);
    curl_easy_setopt(mCurl, CURLOPT_HEADERFUNCTION, &CurlClient::OnHeader);
    curl_easy_setopt(mCurl, CURLOPT_HEADERDATA, &result);
    if (options.hasBody) {
      // libcurl does not copy this data, so options must live until the transfer ends. Setting it
      // also makes the request a POST, and the explicit size keeps zero bytes in the body.
      curl_easy_setopt(mCurl, CURLOPT_POSTFIELDS, options.body.data());
      curl_easy_setopt(mCurl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
    }
    if (options.method == "HEAD") {
      // Replacing only the method word with HEAD would leave libcurl waiting for a body that never
      // comes.
      curl_easy_setopt(mCurl, CURLOPT_NOBODY, 1L);
    } else if (!options.method.empty()) {
      curl_easy_setopt(mCurl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    curl_slist* list = nullptr;
    for (const std::string& header : options.headers) list = curl_slist_append(list, header.c_str());
    // The list is not copied either, so it is freed only after the transfer; the reset in the next
    // Fetch drops the old pointer.
    curl_easy_setopt(mCurl, CURLOPT_HTTPHEADER, list);
    result.error = curl_easy_perform(mCurl);
    curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    return result;
  }

  CURL* Handle() { return mCurl; }

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    // Appends, since a body can arrive in several pieces. Returning any other size would make
    // libcurl abort the transfer.
    static_cast<Fetched*>(user)->body.append(data, size * count);
    return size * count;
  }
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* result = static_cast<Fetched*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line starts a new response, so headers of an interim one, such as 100 Continue, are
    // dropped and only the last response's remain.
    if (line.rfind("HTTP/", 0) == 0) {
      result->statusLine = line;
      result->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      result->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
  }

  CURL* mCurl;
};

// Uses a new handle each time, so no connection is shared between calls.
inline Fetched Fetch(const std::string& url, const FetchOptions& options = FetchOptions()) {
  CurlClient client;
  return client.Fetch(url, options);
}

// A started server on 127.0.0.1 with a system-chosen port, stopped at the end.
class StartedServer {
 public:
  explicit StartedServer(int concurrency = -1, bool loopbackOnly = true)
      : mServer(std::make_unique<http::server::Server>(0, loopbackOnly, concurrency)) {}
  ~StartedServer() {
    // Null after Destroy, which has already stopped the server.
    if (mServer) mServer->Stop();
  }
  bool Start() { return mServer->Start(); }
  http::server::Server& operator*() { return *mServer; }
  http::server::Server* operator->() { return mServer.get(); }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(mServer->GetPort()) + target;
  }
  // Ends the server before the wrapper goes, for tests of its destruction; the accessors and Url
  // must not be used afterwards.
  void Destroy() {
    mServer->Stop();
    mServer.reset();
  }

 private:
  std::unique_ptr<http::server::Server> mServer;
};

// A gate that services wait at until the test opens it, with a bounded wait.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> hold(mMutex);
    // Never set back, so waits that begin after the opening return at once.
    mOpen = true;
    mChanged.notify_all();
  }
  bool WaitOpen(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> hold(mMutex);
    // True once open, false when the time runs out first, so a service cannot hang here for ever.
    return mChanged.wait_for(hold, timeout, [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

// Letters that repeat no short run, so that a body cut or shifted anywhere shows.
inline std::string Pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return bytes;
}

// What a gzip stream inflates to, or "<not gzip>".
inline std::string Gunzip(const std::string& bytes) {
  PayloadPtr out;
  if (!morva::utility::DecompressRecycledMemory(PayloadOf(bytes), morva::utility::kCompressionFlavour_Gzip,
                                                out))
    return "<not gzip>";
  return TextOf(out);
}

}  // namespace keln::test
