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

// Runs the given body for every request; a recording one also keeps the last request
// it was handed. Only tests that read it should keep it: the socket server closes the
// connection of a dropped completion only once nothing holds its request any more.
class ScriptedService final : public Service {
 public:
  ScriptedService(ServiceBody body, bool recording) : mBody(std::move(body)), mRecording(recording) {}

  void FulfillResource(const boost::shared_ptr<Request>& request,
                       const boost::shared_ptr<MutableResponse>& response,
                       const ServiceCompletion& completion) override {
    if (mRecording) {
      std::lock_guard<std::mutex> hold(mMutex);
      mLastRequest = request;
    }
    mBody(request, response, completion);
  }

  // Null when none came, or when the service does not record.
  boost::shared_ptr<Request> LastRequest() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mLastRequest;
  }

 private:
  const ServiceBody mBody;
  const bool mRecording;
  mutable std::mutex mMutex;
  boost::shared_ptr<Request> mLastRequest;
};

inline boost::shared_ptr<Service> MakeService(ServiceBody body) {
  return boost::make_shared<ScriptedService>(std::move(body), false);
}

// A ScriptedService that keeps the last request.
inline boost::shared_ptr<Service> MakeRecordingService(ServiceBody body) {
  return boost::make_shared<ScriptedService>(std::move(body), true);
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

// Status and a text body, answered at once.
inline ServiceBody AnswerWith(StatusCode status, std::string body) {
  return [status, body](const boost::shared_ptr<Request>&, const boost::shared_ptr<MutableResponse>& response,
                        const ServiceCompletion& completion) {
    response->SetPayload(PayloadOf(body));
    response->SetStatus(status);
    completion(response);
  };
}

// A service that answers with a fixed status and body and names itself in X-SERVICE.
inline boost::shared_ptr<Service> Answering(const std::string& name, int status = 200) {
  return MakeService([name, status](const boost::shared_ptr<Request>&,
                                    const boost::shared_ptr<MutableResponse>& response,
                                    const ServiceCompletion& completion) {
    response->SetStatus(static_cast<StatusCode>(status));
    response->AddHeader(ImmutableString::Create("X-SERVICE"), ImmutableString::Create(name));
    response->SetPayload(PayloadOf(name));
    completion(response);
  });
}

}  // namespace keln::test
