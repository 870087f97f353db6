// What the stacked processors cost per request over a direct call to a processor that
// answers at once, and how fast a throttle admits a long queue of waiting requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <deque>
#include <random>
#include <vector>

#include "keln/RecoverableErrorProcessor.h"
#include "keln/ThrottlingProcessors.h"
#include "support/RatioReporter.h"
#include "support/RefusingProcessor.h"

namespace {

using keln::CompletionCallback;
using keln::Configuration;
using keln::FormParts;
using keln::Guid;
using keln::HeaderMap;
using keln::ImmutableString;
using keln::PayloadPtr;
using keln::Response;

// Answers every request inside the call and runs posted tasks at once, so that only the
// processors' own work is measured. With holding set it keeps requests until released.
class BottomProcessor : public keln::test::RefusingProcessor {
 public:
  bool GET(const Guid& id, const CompletionCallback& callback, const ImmutableString&, const HeaderMap&,
           const Configuration&) override {
    if (holding) {
      held.push_back({id, callback});
    } else {
      callback(id, mResponse);
    }
    return true;
  }
  bool CallAfterDelay(const boost::function<void()>& task, std::uint32_t) override {
    task();
    return true;
  }

  void ReleaseOldest() {
    auto [id, callback] = held.front();
    held.pop_front();
    callback(id, mResponse);
  }

  bool holding = false;
  std::deque<std::pair<Guid, CompletionCallback>> held;

 private:
  boost::shared_ptr<Response> mResponse =
      boost::make_shared<Response>(keln::kHTTPStatus_OK, HeaderMap(), PayloadPtr(), 0);
};

const ImmutableString kURL = ImmutableString::Create("http://service.example/items/1");
const HeaderMap kHeaders = [] {
  HeaderMap headers;
  headers.emplace(ImmutableString::Create("ACCEPT"), ImmutableString::Create("application/json"));
  return headers;
}();

void Send(keln::http::RequestProcessor& processor, benchmark::State& state) {
  long answered = 0;
  const CompletionCallback callback = [&answered](const Guid&, const boost::shared_ptr<Response>&) {
    ++answered;
  };
  const Guid id = Guid::CreateUnique();
  const Configuration configuration;
  for (auto _ : state) processor.GET(id, callback, kURL, kHeaders, configuration);
  state.SetItemsProcessed(state.iterations());
  if (answered != static_cast<long>(state.iterations())) state.SkipWithError("a request was not answered");
}

void BM_Reference_Retrying(benchmark::State& state) {
  BottomProcessor bottom;
  Send(bottom, state);
}
void BM_Reference_Throttling(benchmark::State& state) { BM_Reference_Retrying(state); }

void BM_Ours_Retrying(benchmark::State& state) {
  auto retrying = keln::http::RecoverableErrorProcessor::Create({}, boost::make_shared<BottomProcessor>());
  Send(*retrying, state);
}

void BM_Ours_Throttling(benchmark::State& state) {
  auto throttle = keln::http::ThrottlingReadProcessor::Create(8, boost::make_shared<BottomProcessor>());
  Send(*throttle, state);
}

constexpr int kQueued = 10000;

std::vector<Guid> QueuedIDs() {
  std::vector<Guid> ids(kQueued);
  for (auto& id : ids) id = Guid::CreateUnique();
  return ids;
}

// A throttle with one slot and the requests behind it: the first holds the slot at the
// bottom, the rest wait.
struct QueuedThrottle {
  explicit QueuedThrottle(const std::vector<Guid>& ids) {
    bottom->holding = true;
    const CompletionCallback callback = [](const Guid&, const boost::shared_ptr<Response>&) {};
    for (const Guid& id : ids) throttle->GET(id, callback, kURL, kHeaders, Configuration());
  }
  boost::shared_ptr<BottomProcessor> bottom = boost::make_shared<BottomProcessor>();
  boost::shared_ptr<keln::http::ThrottlingReadProcessor> throttle =
      keln::http::ThrottlingReadProcessor::Create(1, bottom);
};

// 10,000 requests wait behind one slot; each completion admits the next.
void BM_ThrottleAdmitsAQueueOf10000(benchmark::State& state) {
  const std::vector<Guid> ids = QueuedIDs();
  for (auto _ : state) {
    state.PauseTiming();
    QueuedThrottle queued(ids);
    state.ResumeTiming();
    for (int i = 0; i < kQueued; ++i) queued.bottom->ReleaseOldest();
  }
  state.SetItemsProcessed(state.iterations() * kQueued);
}

// The same queue, every waiting request cancelled in random order: removal walks the queue.
void BM_ThrottleCancelsAQueueOf10000(benchmark::State& state) {
  const std::vector<Guid> ids = QueuedIDs();
  std::vector<Guid> order(ids.begin() + 1, ids.end());
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (auto _ : state) {
    state.PauseTiming();
    QueuedThrottle queued(ids);
    state.ResumeTiming();
    for (const Guid& id : order) queued.throttle->TryToCancelRequest(id);
    state.PauseTiming();
    queued.bottom->held.clear();  // the started one's completion holds the throttle
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kQueued - 1));
}

BENCHMARK(BM_Reference_Retrying);
BENCHMARK(BM_Ours_Retrying);
BENCHMARK(BM_Reference_Throttling);
BENCHMARK(BM_Ours_Throttling);
BENCHMARK(BM_ThrottleAdmitsAQueueOf10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThrottleCancelsAQueueOf10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return keln::bench::RunWithRatios(argc, argv,
                                    "Requests per second through a processor / a direct call of the bottom:");
}
