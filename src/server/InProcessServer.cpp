#include "keln/server/InProcessServer.h"

#include <morva/threads/AsyncExecutor.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Reporting.h"
#include "SharedSpinLock.h"
#include "server/InProcessRequest.h"
#include "server/InflationBound.h"
#include "server/NotFoundService.h"

namespace keln {
namespace http {
namespace server {

namespace {

using ServiceTable = std::map<boost::regex, boost::shared_ptr<Service>, std::less<boost::regex>,
                              Allocator<std::pair<const boost::regex, boost::shared_ptr<Service>>>>;

// The answer to one dispatched request: the response the caller receives and who has
// delivered it. The first delivery wins; a service that answers twice, or answers and
// then raises, cannot reach the caller a second time nor change what it received.
struct PendingAnswer {
  PendingAnswer(const Guid& id, const CompletionCallback& callerCallback)
      : requestID(id), callback(callerCallback) {}

  // True for exactly one caller.
  bool Claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }

  // `self` is this answer's own response, shared with the answer.
  void Deliver(const boost::shared_ptr<MutableResponse>& self) {
    // Once claimed nobody else reads the callback: it is let go as it is called, so a
    // caller that keeps the response does not keep its own callback alive through it.
    const CompletionCallback call = std::move(callback);
    call(requestID, boost::shared_ptr<Response>(self));
  }

  // One trace line per request, however often its service answers again.
  void TraceIgnored(const char* why) {
    if (ignored.fetch_add(1, std::memory_order_relaxed) != 0) return;
    KELN_PLAIN_TRACE("keln::Server", 4, stream << "Ignored " << why << " of request " << requestID);
  }

  Guid requestID;
  CompletionCallback callback;
  std::atomic<bool> claimed{false};
  std::atomic<std::uint32_t> ignored{0};
  MutableResponse response;
};

void ForwardCompletion(const boost::shared_ptr<PendingAnswer>& answer) {
  if (!answer->Claim()) {
    answer->TraceIgnored("a further completion");
    return;
  }
  answer->Deliver(boost::shared_ptr<MutableResponse>(answer, &answer->response));
}

void TryFulfillResource(const boost::shared_ptr<Service>& service, const boost::shared_ptr<Request>& request,
                        const Guid& requestID, const CompletionCallback& callback) {
  const auto answer = boost::make_shared<PendingAnswer>(requestID, callback);
  const boost::shared_ptr<MutableResponse> response(answer, &answer->response);
  // The service's argument is ignored: the caller receives the object handed out here.
  const ServiceCompletion completion = [answer](const boost::shared_ptr<MutableResponse>&) {
    ForwardCompletion(answer);
  };
  try {
    service->FulfillResource(request, response, completion);
    return;
  } catch (...) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, "keln::http::server::TryFulfillResource",
                                "Caught an exception while fulfilling a resource", true,
                                {"resource", MakeLogFieldValue(request->GetResource())});
  }
  if (!answer->Claim()) {
    // Answered before it raised (the caller's own callback may be what raised).
    answer->TraceIgnored("the failure after the answer");
    return;
  }
  response->SetStatus(kHTTPStatus_InternalServerError);
  answer->Deliver(response);
}

void RespondNotFound(const Guid& requestID, const ImmutableString& url, const CompletionCallback& callback) {
  const auto response = boost::make_shared<MutableResponse>();
  response->SetPayload(MakeNotFoundPagePayload(url.Text(), url.Length()));
  response->SetStatus(kHTTPStatus_NotFound);
  callback(requestID, boost::shared_ptr<Response>(response));
}

std::string DescribeMultipleMatch(const std::string& first, const std::string& other,
                                  const ImmutableString& url) {
  return "Multiple matching regex services! " + first + " and " + other + " matched the URL " +
         url.ToNarrowString() + "\r\n";
}

}  // namespace

struct InProcessServer::State {
  explicit State(int concurrency)
      : executor(morva::threads::CreateSubExecutor(morva::threads::CreateIOBoundExecutor(), concurrency)) {}

  SharedSpinGuarded<ServiceTable> services;
  boost::shared_ptr<morva::threads::AsyncThreadedSubExecutor> executor;
  std::mutex limitsMutex;
  ServerLimits limits;
  // The limits' inflation bound as each request reads it, without a lock.
  std::atomic<std::size_t> inflateBound{InflationBound(ServerLimits())};
};

InProcessServer::InProcessServer(int concurrency) : mState(std::make_unique<State>(concurrency)) {}

InProcessServer::~InProcessServer() = default;

bool InProcessServer::RegisterService(const boost::regex& pattern, boost::shared_ptr<Service>& service) {
  ExclusiveHold<ServiceTable> table(mState->services);
  return table->emplace(pattern, service).second;
}

void InProcessServer::UnregisterService(const boost::regex& pattern) {
  ExclusiveHold<ServiceTable> table(mState->services);
  table->erase(pattern);
}

void InProcessServer::SetLimits(const ServerLimits& limits) {
  std::lock_guard<std::mutex> hold(mState->limitsMutex);
  mState->limits = limits;
  mState->inflateBound.store(InflationBound(limits), std::memory_order_relaxed);
}

ServerLimits InProcessServer::GetLimits() const {
  std::lock_guard<std::mutex> hold(mState->limitsMutex);
  return mState->limits;
}

void InProcessServer::Stop() {
  mState->executor->Stop();
  mState->executor->Wait();
  ServiceTable released;
  {
    ExclusiveHold<ServiceTable> table(mState->services);
    table->swap(released);
  }
  // The services are let go outside the lock: their destructors may do anything.
}

bool InProcessServer::FulfillResource(const ImmutableString& method, const Guid& requestID,
                                      const CompletionCallback& callback, const ImmutableString& url,
                                      const PayloadPtr& payload, const FormParts& parameters,
                                      const HeaderMap& headers, const Configuration& /*configuration*/) {
  try {
    const auto request =
        boost::make_shared<InProcReqImpl>(method, requestID, url, payload, parameters, headers,
                                          mState->inflateBound.load(std::memory_order_relaxed));
    boost::shared_ptr<Service> service;
    const boost::regex* chosen = nullptr;  // valid while the lock is held
    std::string chosenPattern;
    std::vector<std::string> furtherPatterns;
    {
      SharedHold hold(mState->services.Guard);
      for (const auto& entry : mState->services.Value) {
        boost::smatch match;
        if (!boost::regex_match(request->Path(), match, entry.first)) continue;
        if (!chosen) {
          chosen = &entry.first;
          service = entry.second;
          request->SetRegexMatch(std::move(match));
          continue;
        }
        // Every pattern is tried so that an ambiguous table shows; texts are copied only then.
        if (furtherPatterns.empty()) chosenPattern = chosen->str();
        furtherPatterns.push_back(entry.first.str());
      }
    }
    // Raised once the lock is let go, so that a dialog holds no registration up.
    for (const auto& other : furtherPatterns) {
      // The dialog reads its flag itself, atomically: a handler on another thread may set it.
      static bool multipleMatchSilenced = false;
      report::FailedCheckDialog(multipleMatchSilenced, "!service",
                                DescribeMultipleMatch(chosenPattern, other, url), __FILE__, __LINE__,
                                "keln::http::server::InProcessServer::FulfillResource", true);
    }
    if (service) {
      return mState->executor->Post([service, request, requestID, callback] {
        TryFulfillResource(service, request, requestID, callback);
      });
    }
    RespondNotFound(requestID, url, callback);
    return true;
  } catch (...) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, "keln::http::server::InProcessServer::FulfillResource",
                                "Caught an exception while preparing to fulfill a resource", true,
                                {"resource", MakeLogFieldValue(url)});
  }
  return false;
}

}  // namespace server
}  // namespace http
}  // namespace keln
