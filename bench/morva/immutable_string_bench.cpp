// ImmutableString::Create against the obvious alternative, a mutex-guarded
// std::unordered_set<std::string>, doing the same work in the same run: creating texts
// that are already interned (a pool of header-like values, and one hot text), and
// creating unique texts (request ids) that are released again a little later.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "morva/utility/ImmutableString.h"
#include "support/RatioReporter.h"

namespace {

using morva::utility::ImmutableString;

constexpr std::size_t kPoolSize = 1024;
constexpr std::size_t kLiveWindow = 64;  // unique texts each thread keeps alive at a time

// Keeps no use count: Release erases the text however often it was interned. A text must therefore
// have one holder when it is released, which holds for the per-thread unique texts.
class ReferenceInterner {
 public:
  const std::string* Intern(const char* text, std::size_t length) {
    // Copied before the lock is taken, so that an allocation here does not lengthen other threads'
    // wait.
    std::string key(text, length);
    std::lock_guard<std::mutex> hold(mMutex);
    // A duplicate leaves the set unchanged and yields the stored element. Rehashing does not move
    // elements, so the pointer holds until Release.
    return &*mTexts.insert(std::move(key)).first;
  }
  void Release(const std::string* text) {
    std::lock_guard<std::mutex> hold(mMutex);
    mTexts.erase(*text);
  }

 private:
  std::mutex mMutex;
  std::unordered_set<std::string> mTexts;
};

ReferenceInterner gReference;
std::vector<std::string> gPool;
std::vector<ImmutableString> gPoolHeld;  // keeps the pool interned in our table
const std::string kHotText = "application/json; charset=UTF-8";

// A unique request-id-like text per thread and counter, without formatting calls.
class UniqueTexts {
 public:
  explicit UniqueTexts(int thread)
      : mText("d3b07384-d113-4956-8e1b-000000000000-t" + std::to_string(thread)) {}
  // The next call overwrites the string behind this reference, so intern it before calling again.
  const std::string& Next() {
    std::uint64_t n = mCounter++;
    // Writes the counter's low 48 bits as hex over indexes 24 to 35, lowest digit last: counter 26
    // (0x1a) puts 'a' at 35 and '1' at 34.
    for (std::size_t i = 0; i < 12; ++i, n >>= 4) mText[35 - i] = "0123456789abcdef"[n & 0xF];
    return mText;
  }

 private:
  std::string mText;
  std::uint64_t mCounter = 0;
};

void BM_Ours_ExistingText(benchmark::State& state) {
  // Threads start 97 entries apart so that they do not walk the pool in step: thread 3 begins at
  // entry 291.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    const std::string& text = gPool[i++ % kPoolSize];
    ImmutableString interned = ImmutableString::Create(text.data(), text.size());
    benchmark::DoNotOptimize(interned);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Reference_ExistingText(benchmark::State& state) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    const std::string& text = gPool[i++ % kPoolSize];
    benchmark::DoNotOptimize(gReference.Intern(text.data(), text.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_SameText(benchmark::State& state) {
  for (auto _ : state) {
    // main holds this text for the whole run, so Create finds it interned and dropping the result
    // does not remove it.
    ImmutableString interned = ImmutableString::Create(kHotText.data(), kHotText.size());
    benchmark::DoNotOptimize(interned);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Reference_SameText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gReference.Intern(kHotText.data(), kHotText.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_Ours_UniqueTexts(benchmark::State& state) {
  UniqueTexts texts(state.thread_index());
  std::array<ImmutableString, kLiveWindow> live;
  std::size_t slot = 0;
  for (auto _ : state) {
    const std::string& text = texts.Next();
    // From iteration 64 on, this also drops the text made 64 iterations earlier: iteration 64
    // overwrites slot 0.
    live[slot++ % kLiveWindow] = ImmutableString::Create(text.data(), text.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Reference_UniqueTexts(benchmark::State& state) {
  UniqueTexts texts(state.thread_index());
  std::array<const std::string*, kLiveWindow> live{};
  std::size_t slot = 0;
  for (auto _ : state) {
    const std::string& text = texts.Next();
    const std::string*& entry = live[slot++ % kLiveWindow];
    // Slots are null during the first 64 iterations, when there is nothing to release yet.
    if (entry) gReference.Release(entry);
    entry = gReference.Intern(text.data(), text.size());
  }
  // UniqueTexts counts from 0 again in the next run, so texts left in the global set would turn
  // its inserts into mere lookups.
  for (const std::string* entry : live) {
    if (entry) gReference.Release(entry);
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  using Function = void (*)(benchmark::State&);
  const std::pair<const char*, Function> benchmarks[] = {
      {"BM_Ours_ExistingText", BM_Ours_ExistingText},
      {"BM_Reference_ExistingText", BM_Reference_ExistingText},
      {"BM_Ours_SameText", BM_Ours_SameText},
      {"BM_Reference_SameText", BM_Reference_SameText},
      {"BM_Ours_UniqueTexts", BM_Ours_UniqueTexts},
      {"BM_Reference_UniqueTexts", BM_Reference_UniqueTexts},
  };
  for (const auto& [name, function] : benchmarks) {
    // Both sides get the same thread counts, so that paired names differ only in "Ours" and
    // "Reference". Rates use wall-clock time because CPU time leaves out the time a thread sleeps
    // on the mutex.
    benchmark::RegisterBenchmark(name, function)
        ->Threads(1)
        ->Threads(4)
        ->Threads(keln::bench::AllThreads())
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Both tables must hold the pool and the hot text before the first run, or the existing-text
  // cases would time insertions as well.
  for (std::size_t i = 0; i < kPoolSize; ++i) {
    gPool.push_back("header-value-" + std::to_string(i) + "-abcdefghijklmnopqrstuvwxyz");
    gPoolHeld.push_back(ImmutableString::Create(gPool.back()));
    gReference.Intern(gPool.back().data(), gPool.back().size());
  }
  const ImmutableString hot = ImmutableString::Create(kHotText);
  gReference.Intern(kHotText.data(), kHotText.size());

  Register();
  return keln::bench::RunWithRatios(
      argc, argv, "ImmutableString::Create throughput, ours / mutex + std::unordered_set<std::string>:");
}
