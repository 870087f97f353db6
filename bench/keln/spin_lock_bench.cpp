// Shared holds of the spin lock against std::shared_mutex: the lock exists to win on
// reads, so both take and give back a shared hold around the same tiny read.
#include <benchmark/benchmark.h>

#include <atomic>
#include <shared_mutex>

#include "SharedSpinLock.h"
#include "support/RatioReporter.h"

namespace {

keln::SharedSpinLock gSpinLock;
std::shared_mutex gSharedMutex;
std::atomic<long> gValue{42};

void BM_Ours_SharedHold(benchmark::State& state) {
  for (auto _ : state) {
    gSpinLock.LockShared();
    benchmark::DoNotOptimize(gValue.load(std::memory_order_relaxed));
    gSpinLock.UnlockShared();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Reference_SharedHold(benchmark::State& state) {
  for (auto _ : state) {
    gSharedMutex.lock_shared();
    benchmark::DoNotOptimize(gValue.load(std::memory_order_relaxed));
    gSharedMutex.unlock_shared();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  for (auto function : {&BM_Ours_SharedHold, &BM_Reference_SharedHold}) {
    const char* name = function == &BM_Ours_SharedHold ? "BM_Ours_SharedHold" : "BM_Reference_SharedHold";
    benchmark::RegisterBenchmark(name, function)
        ->Threads(1)
        ->Threads(4)
        ->Threads(keln::bench::AllThreads())
        ->UseRealTime();
  }
  return keln::bench::RunWithRatios(argc, argv,
                                    "Shared hold and release, SharedSpinLock / std::shared_mutex:");
}
