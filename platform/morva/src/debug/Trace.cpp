#include "morva/debug/Trace.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "debug/TraceInternal.h"
#include "debug/TraceSettings.h"

namespace morva::debug {
namespace {

constexpr const char* kTraceEnvironmentVariable = "MORVA_TRACE";

struct TraceState {
  explicit TraceState(detail::TraceSettings* initial) : settings(initial), anyTraced(!initial->Empty()) {}

  morva::detail::QuiescentSlot settings;  // holds a detail::TraceSettings*
  std::mutex settingsMutex;               // one change of settings at a time
  std::atomic<std::int32_t> changeCount{0};
  std::atomic<bool> anyTraced;
};

// Built on first use, from static initialisers too, and never destroyed, so that
// tracing keeps working while other libraries' statics are torn down.
TraceState& State() {
  static TraceState* const state = [] {
    const char* text = std::getenv(kTraceEnvironmentVariable);
    return new TraceState(new detail::TraceSettings(text != nullptr ? text : ""));
  }();
  return *state;
}

// The environment is read when the library is loaded, not at the first trace.
[[maybe_unused]] const bool kSettingsReadAtLoad = (State(), true);

}  // namespace

namespace detail {

void MoveTraceChangeCount() noexcept {
  // Sites start from -1, so the count never takes that value.
  if (State().changeCount.fetch_add(1) + 1 == -1) State().changeCount.fetch_add(1);
}

}  // namespace detail

std::int32_t TraceChangeCount() noexcept { return State().changeCount.load(); }

bool TraceEnabled(const char* category, int level, bool useWildcards) {
  TraceState& state = State();
  if (!state.anyTraced.load(std::memory_order_relaxed)) return false;
  morva::detail::QuiescentSlot::Use use(state.settings);
  const auto* settings = static_cast<const detail::TraceSettings*>(use.Get());
  return settings->Enabled(category != nullptr ? category : "", level, useWildcards);
}

void Trace(int level, const char* category, const char* text) {
  if (!TraceEnabled(category, level, true)) return;
  detail::DispatchTrace(level, category != nullptr ? category : "", text != nullptr ? text : "");
}

void Trace(int level, const std::string& category, const std::string& text) {
  Trace(level, category.c_str(), text.c_str());
}

void SetTraceSettings(const std::string& text) {
  auto* settings = new detail::TraceSettings(text);
  TraceState& state = State();
  morva::detail::QuiescentSlot::Retired retired = [&] {
    std::lock_guard<std::mutex> lock(state.settingsMutex);
    auto published = state.settings.Publish(settings);
    state.anyTraced.store(!settings->Empty());
    return published;
  }();
  detail::MoveTraceChangeCount();
  state.settings.Retire(retired);
  delete static_cast<detail::TraceSettings*>(retired.Value());
}

std::string GetTraceSettings() {
  morva::detail::QuiescentSlot::Use use(State().settings);
  return static_cast<const detail::TraceSettings*>(use.Get())->Text();
}

}  // namespace morva::debug
