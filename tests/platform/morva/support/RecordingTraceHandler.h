#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "morva/debug/TraceHandler.h"
#include "morva/string/Strings.h"

namespace morva_test {

// Keeps the lines handed to it, from any thread. It does not install itself: the tests
// of installing and removing handlers do that themselves.
class RecordingTraceHandler : public morva::debug::TraceHandler {
 public:
  using morva::debug::TraceHandler::HandleTrace;
  void HandleTrace(const morva::UTF8String& line) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(morva::ToNarrowString(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mLines;
};

}  // namespace morva_test
