// What the process grows by while the syslog collector's name does not resolve: 200,000
// trace lines of 400 bytes traced through an installer whose collector never resolves,
// against the same lines traced with no installer (the reference, in the same run).
// The figure is the resident size right after the last line is traced, when a backlog
// would be largest.
#include <keln/debug/TraceHandlerInstaller.h>
#include <morva/debug/DebugDatabase.h>
#include <morva/debug/Trace.h>
#include <morva/debug/TraceHandler.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr int kLines = 200000;
constexpr std::size_t kLineBytes = 400;
// The empty label fails the lookup at once, with no name server asked.
constexpr const char* kUnresolvable = "collector..invalid";

struct NullHandler : morva::debug::TraceHandler {
  using morva::debug::TraceHandler::HandleTrace;
  void HandleTrace(const morva::UTF8String&) override {}
};

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The growth while the lines are traced, in MiB.
double GrowthOfTracing(const std::string& text) {
  const double before = ResidentMiB();
  for (int i = 0; i < kLines; ++i) morva::debug::Trace(6, "bench.syslog", text.c_str());
  return ResidentMiB() - before;
}

}  // namespace

int main() {
  NullHandler base;  // keeps standard error quiet
  morva::debug::InstallMasterTraceHandler(&base);
  morva::debug::SetTraceSettings("bench.syslog:6");
  // The time, thread and category the handler puts in front make up the rest of the 400.
  const std::string text = std::string(kLineBytes - 60, 'x') + "\r\n";

  const double reference = GrowthOfTracing(text);
  morva::debug::DebugDatabase::Instance().SetEntry("TraceSyslog", kUnresolvable);
  double withInstaller = 0;
  {
    keln::debug::TraceHandlerInstaller installer;
    withInstaller = GrowthOfTracing(text);
  }
  morva::debug::RemoveMasterTraceHandler();
  std::printf("Process growth for %d lines of %zu bytes traced (resident MiB right after the last):\n",
              kLines, kLineBytes);
  std::printf("  without an installer (reference)         %8.1f MiB\n", reference);
  std::printf("  installer, collector \"%s\" %8.1f MiB  (%.1f MiB more)\n", kUnresolvable, withInstaller,
              withInstaller - reference);
  return 0;
}
