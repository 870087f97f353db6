#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

#include "keln/Client.h"

namespace keln::bench {

// Sends one request through keln's calling convention (FulfillResource, GET, ...).
using SendRequest = std::function<bool(const Guid&, const CompletionCallback&)>;

// Keeps a fixed number of requests in flight until all have ended; each answer starts
// the next one. A refused request, or an answer other than 200, counts as a failure. It
// returns only once no callback is still inside it, so that it may go out of scope.
class InFlightRequests {
 public:
  InFlightRequests(SendRequest send, int requests, int inFlight)
      : mSend(std::move(send)), mRequests(requests), mInFlight(inFlight) {}

  // Runs them all; returns the milliseconds taken.
  double Milliseconds() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < mInFlight; ++i) StartNext();
    std::unique_lock<std::mutex> lock(mMutex);
    mAllDone.wait(lock, [this] { return mFinished == mRequests && mBusy == 0; });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  // Read once Milliseconds() has returned.
  int Failures() const { return mFailures; }
  std::size_t Bytes() const { return mBytes; }

 private:
  void StartNext() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mStarted == mRequests) return;
      ++mStarted;
    }
    const bool accepted =
        mSend(Guid::CreateUnique(),
              [this](const Guid&, const boost::shared_ptr<Response>& response) { Finished(response.get()); });
    if (!accepted) Finished(nullptr);
  }

  void Finished(const Response* response) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (response == nullptr || response->Status != kHTTPStatus_OK) ++mFailures;
      if (response != nullptr && response->Payload) mBytes += response->Payload->size;
      ++mFinished;
      ++mBusy;
    }
    StartNext();
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mBusy == 0 && mFinished == mRequests) mAllDone.notify_all();
  }

  const SendRequest mSend;
  const int mRequests;
  const int mInFlight;
  std::mutex mMutex;
  std::condition_variable mAllDone;
  int mStarted = 0;
  int mFinished = 0;
  int mFailures = 0;
  int mBusy = 0;  // callbacks between their answer and the start of the next request
  std::size_t mBytes = 0;
};

}  // namespace keln::bench
