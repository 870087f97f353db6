#pragma once

#include <morva/debug/Trace.h>
#include <morva/debug/TraceHandler.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace keln::test {

// Installs itself as the master trace handler with the given settings for its
// lifetime, and keeps every line it receives.
class TraceRecorder : public morva::debug::TraceHandler {
 public:
  explicit TraceRecorder(const std::string& settings) : mPreviousSettings(morva::debug::GetTraceSettings()) {
    morva::debug::InstallMasterTraceHandler(this);
    morva::debug::SetTraceSettings(settings);
  }
  ~TraceRecorder() override {
    morva::debug::SetTraceSettings(mPreviousSettings);
    morva::debug::RemoveMasterTraceHandler();
  }

  void HandleTrace(const morva::UTF8String& line) override {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mLines.push_back(morva::ToNarrowString(line));
    }
    mArrived.notify_all();
  }
  using morva::debug::TraceHandler::HandleTrace;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mLines;
  }
  // Lines that end with the text (the handler's own prefix comes before it).
  std::size_t CountEndingWith(const std::string& text) const {
    std::lock_guard<std::mutex> hold(mMutex);
    return CountEndingWithLocked(text);
  }
  // For lines traced on another thread after what the test waited for: the count once it
  // reaches the expected one, or what it is when the wait runs out.
  std::size_t WaitForCountEndingWith(const std::string& text, std::size_t expected,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> hold(mMutex);
    mArrived.wait_for(hold, timeout, [&] { return CountEndingWithLocked(text) >= expected; });
    return CountEndingWithLocked(text);
  }

 private:
  std::size_t CountEndingWithLocked(const std::string& text) const {
    std::size_t count = 0;
    for (const auto& line : mLines) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        ++count;
    }
    return count;
  }

  std::string mPreviousSettings;
  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<std::string> mLines;
};

}  // namespace keln::test
