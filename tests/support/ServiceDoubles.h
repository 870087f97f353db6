#pragma once

#include <keln/server/Service.h>
#include <morva/allocator/RecycledMemory.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

// Services whose behaviour a test supplies, and what they saw.
namespace keln::test {

using http::server::MutableResponse;
using http::server::Request;
using http::server::Service;
using http::server::ServiceCompletion;

using ServiceBody = std::function<void(const boost::shared_ptr<Request>&,
                                       const boost::shared_ptr<MutableResponse>&, const ServiceCompletion&)>;

// Runs the given body for every request and keeps the last request it was handed.
class ScriptedService final : public Service {
 public:
  explicit ScriptedService(ServiceBody body) : mBody(std::move(body)) {}

  void FulfillResource(const boost::shared_ptr<Request>& request,
                       const boost::shared_ptr<MutableResponse>& response,
                       const ServiceCompletion& completion) override {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mLastRequest = request;
    }
    mBody(request, response, completion);
  }

  boost::shared_ptr<Request> LastRequest() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mLastRequest;
  }

 private:
  ServiceBody mBody;
  mutable std::mutex mMutex;
  boost::shared_ptr<Request> mLastRequest;
};

inline boost::shared_ptr<Service> MakeService(ServiceBody body) {
  return boost::make_shared<ScriptedService>(std::move(body));
}

// Status and a text body, answered at once.
inline ServiceBody AnswerWith(StatusCode status, std::string body) {
  return [status, body](const boost::shared_ptr<Request>&, const boost::shared_ptr<MutableResponse>& response,
                        const ServiceCompletion& completion) {
    auto payload = morva::allocator::RecycledMemory::Create(body.size());
    if (!body.empty()) std::memcpy(payload->data, body.data(), body.size());
    response->SetPayload(payload);
    response->SetStatus(status);
    completion(response);
  };
}

inline PayloadPtr PayloadOf(const std::string& bytes) {
  auto payload = morva::allocator::RecycledMemory::Create(bytes.size());
  if (!bytes.empty()) std::memcpy(payload->data, bytes.data(), bytes.size());
  return payload;
}

inline std::string TextOf(const PayloadPtr& payload) {
  if (!payload || !payload->data) return std::string();
  return std::string(reinterpret_cast<const char*>(payload->data), payload->size);
}

}  // namespace keln::test
