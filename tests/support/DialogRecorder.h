#pragma once

#include <morva/debug/Assert.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace keln::test {

// Installs itself as the assertion dialog handler for its lifetime and keeps every
// dialog, written down by the given format (by default "expression|message"), instead
// of letting the dialogs of logged errors go to standard error.
class DialogRecorder {
 public:
  using Format = std::function<std::string(const morva::debug::AssertReport&)>;

  static std::string ExpressionAndMessage(const morva::debug::AssertReport& report) {
    return std::string(report.expression) + "|" + report.message;
  }

  explicit DialogRecorder(Format format = &ExpressionAndMessage) : mFormat(std::move(format)) {
    morva::debug::SetAssertDialogHandler([this](bool&, const morva::debug::AssertReport& report) {
      std::string dialog = mFormat(report);
      std::lock_guard<std::mutex> hold(mMutex);
      mDialogs.push_back(std::move(dialog));
      return false;
    });
  }
  ~DialogRecorder() { morva::debug::SetAssertDialogHandler(morva::debug::AssertDialogHandler()); }
  DialogRecorder(const DialogRecorder&) = delete;
  DialogRecorder& operator=(const DialogRecorder&) = delete;

  std::vector<std::string> Dialogs() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mDialogs;
  }

 private:
  const Format mFormat;
  mutable std::mutex mMutex;
  std::vector<std::string> mDialogs;
};

}  // namespace keln::test
