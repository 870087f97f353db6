/*
 * Carries the result of a completion callback from whichever thread runs it to a test thread that
 * blocks for it. The callback stores its arguments under one mutex and wakes Wait; the getters
 * read the latest call's values under the same mutex.
 */
#pragma once

#include <keln/HTTPTypes.h>
#include <keln/Response.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace keln::test {

// A completion callback that keeps what it is called with and lets the test wait for it.
class ResponseWaiter {
 public:
  // The callback captures this, so the waiter must outlive every copy of it.
  CompletionCallback Callback() {
    return [this](const Guid& id, const boost::shared_ptr<Response>& response) {
      std::lock_guard<std::mutex> hold(mMutex);
      ++mCalls;
      mID = id;
      mResponse = response;
      mThread = std::this_thread::get_id();
      mCalled.notify_all();
    };
  }
  // The response, or null when none came within the time.
  boost::shared_ptr<Response> Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mMutex);
    // Testing the count rather than the response catches a call made before the wait began, and
    // one that delivered a null response.
    mCalled.wait_for(hold, timeout, [this] { return mCalls > 0; });
    return mResponse;
  }
  int Calls() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mCalls;
  }
  Guid ID() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mID;
  }
  std::thread::id Thread() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mThread;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mCalled;
  int mCalls = 0;
  Guid mID;
  boost::shared_ptr<Response> mResponse;
  std::thread::id mThread;
};

inline std::string PayloadText(const boost::shared_ptr<Response>& response) {
  // A missing response, payload or data pointer all give an empty string.
  if (!response || !response->Payload || !response->Payload->data) return std::string();
  return std::string(reinterpret_cast<const char*>(response->Payload->data), response->Payload->size);
}

}  // namespace keln::test
