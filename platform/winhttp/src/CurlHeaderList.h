// Header lines in libcurl's list form, owned. A plain list, not a libcurl handle: it may
// be built on any thread and handed to the I/O thread.
#pragma once

#include <curl/curl.h>

#include <utility>

namespace winhttp {

class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(mList); }
  CurlHeaderList(CurlHeaderList&& inOther) noexcept : mList(std::exchange(inOther.mList, nullptr)) {}
  CurlHeaderList& operator=(CurlHeaderList&& inOther) noexcept {
    std::swap(mList, inOther.mList);
    return *this;
  }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  void Append(const char* inLine) {
    if (curl_slist* grown = curl_slist_append(mList, inLine)) mList = grown;
  }
  curl_slist* Get() const { return mList; }

 private:
  curl_slist* mList = nullptr;
};

}  // namespace winhttp
