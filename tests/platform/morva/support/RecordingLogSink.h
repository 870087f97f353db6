/*
 * Gives tests a log sink that collects records under one mutex: a write appends and wakes the
 * waiters, so a test can log, wait for a count and then look at the records.
 */
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "morva/logging/Log.h"

namespace morva_test {

// Keeps every record it gets, from any thread; can wait, bounded, for a number of them.
class RecordingLogSink : public morva::logging::LogSink {
 public:
  void Write(const boost::shared_ptr<morva::logging::LogMessage>& record) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back(record);
    mArrived.notify_all();
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is checked before sleeping, so records that came earlier count; false means
    // fewer than count after 30 seconds.
    return mArrived.wait_for(lock, std::chrono::seconds(30), [&] { return mRecords.size() >= count; });
  }
  std::vector<boost::shared_ptr<morva::logging::LogMessage>> Records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<boost::shared_ptr<morva::logging::LogMessage>> mRecords;
};

}  // namespace morva_test
