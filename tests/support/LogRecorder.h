/*
 * Captures log records for a test to read back: a shared sink appends each record it is given to a
 * list, and readers copy that list under the same mutex, so logging may go on in other threads
 * meanwhile.
 */
#pragma once

#include <morva/logging/Log.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

namespace keln::test {

// Installs itself as the log sink for its lifetime and keeps every record.
class LogRecorder {
 public:
  LogRecorder() : mSink(boost::make_shared<Sink>()) { morva::logging::InstallLogSink(mSink); }
  // Installs null rather than an earlier sink, so nested recorders don't restore one another.
  ~LogRecorder() { morva::logging::InstallLogSink(nullptr); }

  std::vector<boost::shared_ptr<morva::logging::LogMessage>> Records() const {
    std::lock_guard<std::mutex> hold(mSink->mutex);
    return mSink->records;
  }
  // Searches a snapshot, so the mutex isn't held while comparing.
  std::vector<boost::shared_ptr<morva::logging::LogMessage>> WithMessage(const std::string& message) const {
    std::vector<boost::shared_ptr<morva::logging::LogMessage>> found;
    for (const auto& record : Records()) {
      if (message == record->message) found.push_back(record);
    }
    return found;
  }

 private:
  struct Sink : morva::logging::LogSink {
    void Write(const boost::shared_ptr<morva::logging::LogMessage>& record) override {
      std::lock_guard<std::mutex> hold(mutex);
      records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<boost::shared_ptr<morva::logging::LogMessage>> records;
  };
  boost::shared_ptr<Sink> mSink;
};

}  // namespace keln::test
