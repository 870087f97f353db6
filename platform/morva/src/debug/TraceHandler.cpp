#include "morva/debug/TraceHandler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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

// One install of a handler, in install order. A removed install stays while an install
// after it is left, since that one forwards to it; the last install is never a removed one.
struct InstallEntry {
  TraceHandler* handler;
  std::shared_ptr<TraceHandler> owner;  // empty when the caller owns the handler
  bool removed = false;
};

// The handlers that one change of master let go of. They are released once that change
// and every change before it have been retired: a thread still inside an older master
// may be forwarding to them.
struct Release {
  std::uint64_t change;
  bool retired = false;
  std::vector<std::shared_ptr<TraceHandler>> owners;  // the later installs first
};

struct MasterState {
  MasterState() : slot(&defaultHandler) {}

  StandardErrorTraceHandler defaultHandler;
  morva::detail::QuiescentSlot slot;  // holds the master TraceHandler*
  std::mutex mutex;                   // guards what follows and orders the changes
  std::vector<InstallEntry> installs;
  std::deque<Release> releases;  // one per change not yet released, in change order
  std::uint64_t changes = 0;
};

// The master the installs put in place; the caller holds the lock.
TraceHandler* MasterLocked(MasterState& master) {
  return master.installs.empty() ? &master.defaultHandler : master.installs.back().handler;
}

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

std::shared_ptr<TraceHandler> ShareMasterTraceHandler() {
  MasterState& master = Master();
  std::lock_guard<std::mutex> lock(master.mutex);
  if (!master.installs.empty() && master.installs.back().owner) return master.installs.back().owner;
  // The default master, or one installed by pointer: a share that owns nothing.
  return std::shared_ptr<TraceHandler>(std::shared_ptr<TraceHandler>(), MasterLocked(master));
}

namespace {

// Publishes the master under the held lock; the change is retired by Retire.
struct Change {
  morva::detail::QuiescentSlot::Retired retired;
  std::uint64_t number;
};

Change Publish(MasterState& master, std::vector<std::shared_ptr<TraceHandler>> letGo) {
  Change change{master.slot.Publish(MasterLocked(master)), ++master.changes};
  master.releases.push_back(Release{change.number, false, std::move(letGo)});
  return change;
}

// Waits until no other thread is inside what the change replaced, then releases every
// handler whose changes up to its own have all been retired, outside the lock and the
// later installs first.
void Retire(MasterState& master, const Change& change) {
  detail::MoveTraceChangeCount();
  master.slot.Retire(change.retired);
  std::vector<std::shared_ptr<TraceHandler>> released;
  {
    std::lock_guard<std::mutex> lock(master.mutex);
    for (Release& release : master.releases) {
      if (release.change == change.number) release.retired = true;
    }
    while (!master.releases.empty() && master.releases.front().retired) {
      for (auto& owner : master.releases.front().owners) released.push_back(std::move(owner));
      master.releases.pop_front();
    }
  }
  for (auto& owner : released) owner.reset();
}

void InstallHandler(TraceHandler* handler, std::shared_ptr<TraceHandler> owner) {
  if (handler == nullptr) return;
  MasterState& master = Master();
  const Change change = [&] {
    std::lock_guard<std::mutex> lock(master.mutex);
    master.installs.push_back(InstallEntry{handler, std::move(owner)});
    return Publish(master, {});
  }();
  Retire(master, change);
}

// Marks the last install still in force that the predicate picks as removed, and lets go
// of the removed installs at the end. The master changes only when the last install went.
template <typename Picks>
void RemoveInstall(Picks picks) {
  MasterState& master = Master();
  std::unique_lock<std::mutex> lock(master.mutex);
  auto& installs = master.installs;
  auto found = std::find_if(installs.rbegin(), installs.rend(),
                            [&](const InstallEntry& install) { return !install.removed && picks(install); });
  if (found == installs.rend()) return;
  found->removed = true;
  if (!installs.back().removed) return;  // a later install forwards to it: it stays
  std::vector<std::shared_ptr<TraceHandler>> letGo;
  while (!installs.empty() && installs.back().removed) {
    if (installs.back().owner) letGo.push_back(std::move(installs.back().owner));
    installs.pop_back();
  }
  const Change change = Publish(master, std::move(letGo));
  lock.unlock();
  Retire(master, change);
}

}  // namespace

void InstallMasterTraceHandler(TraceHandler* handler) { InstallHandler(handler, nullptr); }

void InstallMasterTraceHandler(const std::shared_ptr<TraceHandler>& handler) {
  InstallHandler(handler.get(), handler);
}

void RemoveMasterTraceHandler() {
  RemoveInstall([](const InstallEntry&) { return true; });
}

void RemoveMasterTraceHandler(TraceHandler* handler) {
  if (handler == nullptr) return;
  RemoveInstall([handler](const InstallEntry& install) { return install.handler == handler; });
}

}  // namespace morva::debug
