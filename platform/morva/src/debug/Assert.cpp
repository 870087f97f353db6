#include "morva/debug/Assert.h"

#include <mutex>
#include <string>

#include "detail/StandardError.h"

namespace morva::debug {
namespace {

struct DialogState {
  std::mutex mutex;
  AssertDialogHandler handler;  // empty: the default
};

DialogState& Dialog() {
  static DialogState* const state = new DialogState;
  return *state;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// One line on standard error: "Assertion failed: <expression> <message> (<file>:<line>
// in <function>)", line ends inside the message turned into spaces.
bool WriteAssertLine(const AssertReport& report) {
  std::string line = report.isCheck ? "Assertion failed: " : "Assertion: ";
  line += report.expression;
  std::string message = report.message;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  line += " (";
  line += report.file;
  line += ':';
  line += std::to_string(report.line);
  line += " in ";
  line += report.function;
  line += ")\n";
  morva::detail::WriteLineToStandardError(line.data(), line.size());
  return false;
}

}  // namespace

bool BreakAfterAssertDialog(bool& onceFlag, const char* expression, const char* message, const char* file,
                            int line, const char* function, bool isCheck) {
  // Sites share their flag between threads; a handler may set it while another reads.
  if (__atomic_load_n(&onceFlag, __ATOMIC_ACQUIRE)) return false;
  const AssertReport report{OrEmpty(expression), OrEmpty(message), OrEmpty(file), line,
                            OrEmpty(function),   isCheck};
  AssertDialogHandler handler;
  {
    std::lock_guard<std::mutex> lock(Dialog().mutex);
    handler = Dialog().handler;
  }
  if (handler.empty()) return WriteAssertLine(report);
  return handler(onceFlag, report);
}

void SetAssertDialogHandler(const AssertDialogHandler& handler) {
  AssertDialogHandler previous;
  {
    std::lock_guard<std::mutex> lock(Dialog().mutex);
    previous = Dialog().handler;
    Dialog().handler = handler;
  }
  // The previous handler (and what it holds) goes outside the lock.
}

}  // namespace morva::debug
