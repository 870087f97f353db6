// Post-to-run throughput: kTasks tasks posted from kPosters threads, timed until the
// last one has run, on our pool, on a sub-executor without limit over it, and on
// boost::asio::thread_pool with the same number of threads, all in one run. Prints the
// time ratios ours/asio at the end (below 1: ours is faster). Then the hand-over that
// the client makes for every response: one foreign thread keeps a window of short
// tasks in flight on a sub-executor of the shared CPU pool (limit 16), reposting as each
// one finishes, with the process's CPU time per task.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morva/threads/AsyncExecutor.h"

namespace {

constexpr int kPosters = 4;
constexpr int kTasks = 200000;

// One round: the posters start together, each posts its share through `post`; the
// round ends when the task that completes the count has run.
// The task is handed over as the bare lambda, so each side wraps it as it must.
template <typename PostCounted>
void RunRound(const PostCounted& postCounted) {
  std::atomic<int> done{0};
  std::promise<void> allRan;
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < kTasks / kPosters; ++i) {
        postCounted([&] {
          if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == kTasks) allRan.set_value();
        });
      }
    });
  }
  go.store(true, std::memory_order_release);
  allRan.get_future().wait();
  for (std::thread& poster : posters) poster.join();
}

void BM_AsioThreadPool(benchmark::State& state) {
  boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    RunRound([&](auto&& task) { boost::asio::post(pool, std::move(task)); });
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void RunOnExecutor(benchmark::State& state,
                   const boost::shared_ptr<morva::threads::AsyncExecutor>& executor) {
  for (auto _ : state) {
    RunRound([&](auto&& task) { executor->Post(std::move(task)); });
  }
  executor->Stop();
  executor->Wait();
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_MorvaThreadPool(benchmark::State& state) {
  RunOnExecutor(state, morva::threads::CreateThreadPoolExecutor(static_cast<unsigned>(state.range(0))));
}

void BM_MorvaSubExecutorUnlimited(benchmark::State& state) {
  auto pool = morva::threads::CreateThreadPoolExecutor(static_cast<unsigned>(state.range(0)));
  RunOnExecutor(state, morva::threads::CreateSubExecutor(pool, -1));
}

double ProcessCpuMicroseconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Keeps `window` tasks in flight from one foreign thread: each task works for about
// `workMicros`, then hands its slot back; the poster waits for a free slot and posts
// the next, as the client's notification thread posts deliveries.
void BM_MorvaForeignHandover(benchmark::State& state) {
  constexpr int kFlowTasks = 50000;
  const int window = static_cast<int>(state.range(0));
  const auto work = std::chrono::microseconds(state.range(1));
  auto executor = morva::threads::CreateSubExecutor(morva::threads::CreateCPUBoundExecutor(), -16);
  double cpu = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable freed;
    int inFlight = 0;
    bool posterWaits = false;
    const double before = ProcessCpuMicroseconds();
    for (int i = 0; i < kFlowTasks; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        posterWaits = true;
        freed.wait(lock, [&] { return inFlight < window; });
        posterWaits = false;
        ++inFlight;
      }
      executor->Post(morva::threads::InlineTask([&, work] {
        const auto end = std::chrono::steady_clock::now() + work;
        while (std::chrono::steady_clock::now() < end) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        --inFlight;
        if (posterWaits) freed.notify_one();
      }));
    }
    executor->Wait();
    cpu += ProcessCpuMicroseconds() - before;
  }
  state.counters["cpu_us_per_task"] = cpu / (static_cast<double>(state.iterations()) * kFlowTasks);
  state.SetItemsProcessed(state.iterations() * kFlowTasks);
}

BENCHMARK(BM_MorvaForeignHandover)
    ->Args({32, 2})
    ->Args({1, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void Threads(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {4, cores}) b->Arg(threads);
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_AsioThreadPool)->Apply(Threads);
BENCHMARK(BM_MorvaThreadPool)->Apply(Threads);
BENCHMARK(BM_MorvaSubExecutorUnlimited)->Apply(Threads);

// Keeps the console output and remembers each run's time per round, by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
        mSeconds[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }
  void PrintRatios() const {
    std::printf("\nMedian time per round, ours / boost::asio::thread_pool (below 1: ours is faster)\n");
    for (const auto& [name, seconds] : mSeconds) {
      const auto slash = name.find('/');
      if (slash == std::string::npos || name.rfind("BM_Morva", 0) != 0) continue;
      const auto reference = mSeconds.find("BM_AsioThreadPool" + name.substr(slash));
      if (reference == mSeconds.end()) continue;
      const std::string threads = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      std::printf("  %-30s %3s threads  %5.2f\n", name.substr(3, slash - 3).c_str(), threads.c_str(),
                  seconds / reference->second);
    }
  }

 private:
  std::map<std::string, double> mSeconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
