// Reads GET responses on a given connect handle from inside the status callback, the
// way keln's transport reads bodies: receive, query what is available, read, repeat,
// until a read returns nothing.
#pragma once

#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace winhttp_test {

// The transport's notification mask: all completions, secure failure and redirect.
constexpr DWORD kTransportMask = 0x017F4000;

class CallbackDownload {
 public:
  // `inReadChunk` bytes at the most per read; 0 reads what is available, into a buffer
  // that is kept for the next download. With `inKeepBody` false the bytes are only
  // counted.
  CallbackDownload(HINTERNET inConnect, DWORD inReadChunk, bool inKeepBody)
      : mConnect(inConnect), mReadChunk(inReadChunk), mKeepBody(inKeepBody), mBuffer(inReadChunk) {}
  ~CallbackDownload() { Close(); }
  CallbackDownload(const CallbackDownload&) = delete;
  CallbackDownload& operator=(const CallbackDownload&) = delete;

  // Sends a GET of the path; what it reads is told by Wait(). One download at a time.
  void Start(const std::u16string& inPath) {
    Close();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mBody.clear();
      mReceived = 0;
      mEnded = false;
      mSucceeded = false;
    }
    mRequest = WinHttpOpenRequest(mConnect, u"GET", inPath.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_REFRESH);
    WinHttpSetStatusCallback(mRequest, &CallbackDownload::OnStatus, kTransportMask, 0);
    if (!WinHttpSendRequest(mRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0,
                            reinterpret_cast<DWORD_PTR>(this))) {
      End(false);
    }
  }

  // True once the response has been read to its end; false when it failed or did not
  // end in time.
  bool Wait(std::chrono::milliseconds inTimeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    const bool ended = mDone.wait_for(lock, inTimeout, [this] { return mEnded; });
    return ended && mSucceeded;
  }

  // Read once Wait() has returned true.
  const std::string& Body() const { return mBody; }
  std::size_t Received() const { return mReceived; }

  // Closes the request handle of the last download.
  void Close() {
    if (mRequest != nullptr) WinHttpCloseHandle(mRequest);
    mRequest = nullptr;
  }

 private:
  static void CALLBACK OnStatus(HINTERNET inRequest, DWORD_PTR inContext, DWORD inStatus, LPVOID inInfo,
                                DWORD inLength) {
    auto& self = *reinterpret_cast<CallbackDownload*>(inContext);
    switch (inStatus) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        WinHttpReceiveResponse(inRequest, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        WinHttpQueryDataAvailable(inRequest, nullptr);
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        self.Read(inRequest, *static_cast<DWORD*>(inInfo));
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (inLength == 0) {
          self.End(true);
        } else {
          if (self.mKeepBody) self.mBody.append(static_cast<const char*>(inInfo), inLength);
          self.mReceived += inLength;
          WinHttpQueryDataAvailable(inRequest, nullptr);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        self.End(false);
        break;
      default:
        break;
    }
  }

  void Read(HINTERNET inRequest, DWORD inAvailable) {
    if (mReadChunk != 0) {
      WinHttpReadData(inRequest, mBuffer.data(), mReadChunk, nullptr);
      return;
    }
    if (mBuffer.size() < inAvailable) mBuffer.resize(inAvailable);
    WinHttpReadData(inRequest, inAvailable == 0 ? nullptr : mBuffer.data(), inAvailable, nullptr);
  }

  void End(bool inSucceeded) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSucceeded = inSucceeded;
    mEnded = true;
    mDone.notify_all();
  }

  const HINTERNET mConnect;
  const DWORD mReadChunk;
  const bool mKeepBody;
  HINTERNET mRequest = nullptr;
  std::vector<char> mBuffer;
  std::string mBody;
  std::size_t mReceived = 0;
  std::mutex mMutex;
  std::condition_variable mDone;
  bool mEnded = false;
  bool mSucceeded = false;
};

}  // namespace winhttp_test
