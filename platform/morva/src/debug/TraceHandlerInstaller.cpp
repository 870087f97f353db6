/*
 * Applies the trace settings found in the debug database while installers are alive, and brings
 * the earlier settings back when the last one is destroyed.
 */
#include <mutex>
#include <string>

#include "morva/debug/DebugDatabase.h"
#include "morva/debug/Trace.h"
#include "morva/debug/TraceHandler.h"

namespace morva::debug {
namespace {

constexpr const char* kTraceSettingsEntry = "TraceSettings";

// The installers alive, and the settings to bring back when the last one goes.
struct InstallerState {
  std::mutex mutex;
  std::size_t alive = 0;
  bool replaced = false;
  std::string saved;
};

InstallerState& Installers() {
  static InstallerState* const state = new InstallerState;
  return *state;
}

}  // namespace

TraceHandlerInstaller::TraceHandlerInstaller() {
  const std::string settings = ToNarrowString(DebugDatabase::Instance().GetEntry(kTraceSettingsEntry, ""));
  InstallerState& state = Installers();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.alive;
  if (settings.empty()) return;
  // Only the first replacement saves: a second installer would otherwise save what the first one
  // put in, and the original settings would be lost.
  if (!state.replaced) {
    state.saved = GetTraceSettings();
    state.replaced = true;
  }
  SetTraceSettings(settings);
}

TraceHandlerInstaller::~TraceHandlerInstaller() {
  InstallerState& state = Installers();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Without a replacement nothing was saved, and applying the empty text would wipe the settings
  // in force.
  if (--state.alive != 0 || !state.replaced) return;
  state.replaced = false;
  SetTraceSettings(state.saved);
  state.saved.clear();
}

}  // namespace morva::debug
