#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace keln::bench {

// Prints the runs as usual, keeps their throughput, and at the end prints for every
// "BM_Ours_<case>" its ratio to "BM_Reference_<case>" measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string title) : mTitle(std::move(title)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("items_per_second");
      if (run.run_type == Run::RT_Iteration && found != run.counters.end()) {
        if (!mThroughput.count(run.benchmark_name())) mOrder.push_back(run.benchmark_name());
        mThroughput[run.benchmark_name()] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\n%s\n", mTitle.c_str());
    const std::string prefix = "BM_Ours_";
    for (const std::string& name : mOrder) {
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      const auto reference = mThroughput.find("BM_Reference_" + rest);
      if (reference == mThroughput.end() || reference->second <= 0) continue;
      const double ours = mThroughput.at(name);
      std::printf("  %-48s %8.2fx  (%.3g vs %.3g items/s)\n", rest.c_str(), ours / reference->second, ours,
                  reference->second);
    }
  }

 private:
  std::string mTitle;
  std::map<std::string, double> mThroughput;
  std::vector<std::string> mOrder;
};

// "All threads" of the thread-count sweeps: the machine's cores, at least 8.
inline int AllThreads() {
  const unsigned count = std::thread::hardware_concurrency();
  return count > 4 ? static_cast<int>(count) : 8;
}

// Runs the registered benchmarks with the ratio reporter.
inline int RunWithRatios(int argc, char** argv, const std::string& title) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(title);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace keln::bench
