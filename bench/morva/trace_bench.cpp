// Cost of a trace call whose category is not traced, against an uncontended mutex
// lock and unlock measured in the same run, printed as ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "morva/debug/Trace.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  static std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    // Makes the compiler treat memory as changed here, so that it cannot drop or merge work across
    // iterations.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexLockUnlock)->ThreadRange(1, 8);

void BM_TraceNothingTraced(benchmark::State& state) {
  // One thread changes the global settings. The threads of a run start their loops together, so
  // the change is in place before the first timed call.
  if (state.thread_index() == 0) morva::debug::SetTraceSettings("");
  for (auto _ : state) morva::debug::Trace(6, "keln", "not traced\r\n");
}
BENCHMARK(BM_TraceNothingTraced)->ThreadRange(1, 8);

void BM_TraceOtherCategoryTraced(benchmark::State& state) {
  // Neither entry names "keln", so the call stays untraced, but now with settings that are not
  // empty.
  if (state.thread_index() == 0) morva::debug::SetTraceSettings("other:6,RecoverableErrorProcessor.*:10");
  for (auto _ : state) morva::debug::Trace(6, "keln", "not traced\r\n");
}
BENCHMARK(BM_TraceOtherCategoryTraced)->ThreadRange(1, 8);

// Keeps each run's time per iteration, then prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) mTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    for (const auto& [name, time] : mTimes) {
      if (name.rfind("BM_Trace", 0) != 0) continue;
      // Pairs runs by thread count: "BM_TraceNothingTraced/threads:4" gives "/threads:4" and looks
      // up "BM_MutexLockUnlock/threads:4". substr throws if the suffix is absent, so BM_Trace
      // benchmarks must be registered with a thread range.
      const std::string threads = name.substr(name.find("/threads:"));
      const auto reference = mTimes.find("BM_MutexLockUnlock/real_time" + threads);
      const auto plain = mTimes.find("BM_MutexLockUnlock" + threads);
      const auto found = reference != mTimes.end() ? reference : plain;
      // A filtered-out mutex run or a zero time leaves no ratio to print. Otherwise 2 ns against
      // 10 ns prints 0.20.
      if (found == mTimes.end() || found->second == 0) continue;
      std::printf("%-45s %.2f x mutex lock/unlock\n", name.c_str(), time / found->second);
    }
  }

 private:
  std::map<std::string, double> mTimes;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
