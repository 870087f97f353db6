#include "morva/debug/TraceHandler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "debug/TraceInternal.h"
#include "detail/StandardError.h"

namespace morva::debug {
namespace {

// The default master: every line to standard error.
class StandardErrorTraceHandler final : public TraceHandler {
 public:
  using TraceHandler::HandleTrace;
  void HandleTrace(const UTF8String& line) override {
    morva::detail::WriteLineToStandardError(line.data(), line.size());
  }
};

struct MasterState {
  MasterState() : slot(&defaultHandler) {}

  StandardErrorTraceHandler defaultHandler;
  morva::detail::QuiescentSlot slot;  // holds the master TraceHandler*
  std::mutex mutex;                   // guards previous and orders the changes
  std::vector<TraceHandler*> previous;
};

// Never destroyed: tracing stays usable during static destruction.
MasterState& Master() {
  static MasterState* const state = new MasterState;
  return *state;
}

// "<UTC time> [<thread>] ", the time as "2026-01-02T03:04:05.678901Z".
int FormatLineHead(char* out, std::size_t size) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ [%ld] ", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1000000,
                       ::syscall(SYS_gettid));
}

// What snprintf wrote into a buffer of the size: nothing on an error, at most the buffer
// less its terminator when the text was cut.
std::size_t FormattedLength(int result, std::size_t size) {
  if (result < 0) return 0;
  return std::min(static_cast<std::size_t>(result), size - 1);
}

}  // namespace

namespace detail {

morva::detail::QuiescentSlot& MasterTraceSlot() { return Master().slot; }

void DispatchTrace(int level, const char* category, const char* text) {
  morva::detail::QuiescentSlot::Use use(Master().slot);
  static_cast<TraceHandler*>(use.Get())->HandleTrace(level, category, text);
}

}  // namespace detail

TraceHandler::~TraceHandler() = default;

// The line: "<UTC time> [<thread>] <category>(<level>): " and the text unchanged.
void TraceHandler::HandleTrace(int level, const char* category, const char* text) {
  if (category == nullptr) category = "";
  if (text == nullptr) text = "";
  char head[160];
  const std::size_t headLength = FormattedLength(FormatLineHead(head, sizeof head), sizeof head);
  char tail[32];
  const std::size_t tailLength =
      FormattedLength(std::snprintf(tail, sizeof tail, "(%d): ", level), sizeof tail);
  const std::size_t categoryLength = std::strlen(category);
  const std::size_t textLength = std::strlen(text);

  UTF8String line;
  line.reserve(headLength + categoryLength + tailLength + textLength);
  const auto append = [&line](const char* part, std::size_t length) {
    line.append(reinterpret_cast<const unsigned char*>(part), length);
  };
  append(head, headLength);
  append(category, categoryLength);
  append(tail, tailLength);
  append(text, textLength);
  HandleTrace(line);
}

TraceHandler* GetMasterTraceHandler() { return static_cast<TraceHandler*>(Master().slot.Current()); }

void InstallMasterTraceHandler(TraceHandler* handler) {
  if (handler == nullptr) return;
  MasterState& master = Master();
  morva::detail::QuiescentSlot::Retired retired = [&] {
    std::lock_guard<std::mutex> lock(master.mutex);
    auto published = master.slot.Publish(handler);
    master.previous.push_back(static_cast<TraceHandler*>(published.Value()));
    return published;
  }();
  detail::MoveTraceChangeCount();
  master.slot.Retire(retired);
}

void RemoveMasterTraceHandler() {
  MasterState& master = Master();
  std::unique_lock<std::mutex> lock(master.mutex);
  if (master.previous.empty()) return;  // only the default handler is in place
  auto retired = master.slot.Publish(master.previous.back());
  master.previous.pop_back();
  lock.unlock();
  detail::MoveTraceChangeCount();
  master.slot.Retire(retired);
}

}  // namespace morva::debug
