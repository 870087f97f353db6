#include "morva/logging/Log.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "detail/QuiescentSlot.h"

namespace morva::logging {
namespace {

struct SinkState {
  morva::detail::QuiescentSlot slot{nullptr};  // holds the installed LogSink*
  std::mutex mutex;                            // guards owner and orders installs
  boost::shared_ptr<LogSink> owner;
  std::atomic<bool> installed{false};
};

// Never destroyed: libraries log from their static destructors too.
SinkState& Sink() {
  static SinkState* const state = new SinkState;
  return *state;
}

}  // namespace

LogSink::~LogSink() = default;

bool LoggingIsEnabled() noexcept { return Sink().installed.load(std::memory_order_relaxed); }

void Log(const boost::shared_ptr<LogMessage>& record) {
  if (!record) return;
  morva::detail::QuiescentSlot::Use use(Sink().slot);
  if (auto* sink = static_cast<LogSink*>(use.Get())) sink->Write(record);
}

void InstallLogSink(const boost::shared_ptr<LogSink>& sink) {
  SinkState& state = Sink();
  boost::shared_ptr<LogSink> previous;
  morva::detail::QuiescentSlot::Retired retired = [&] {
    std::lock_guard<std::mutex> lock(state.mutex);
    previous = state.owner;
    state.owner = sink;
    state.installed.store(sink != nullptr);
    return state.slot.Publish(sink.get());
  }();
  state.slot.Retire(retired);
  // The previous sink is released only once no thread writes to it.
  previous.reset();
}

void CopyLogText(char* destination, std::size_t destinationSize, const char* text) noexcept {
  if (destination == nullptr || destinationSize == 0) return;
  const std::size_t length = text != nullptr ? strnlen(text, destinationSize - 1) : 0;
  if (length != 0) std::memcpy(destination, text, length);
  destination[length] = '\0';
}

}  // namespace morva::logging
