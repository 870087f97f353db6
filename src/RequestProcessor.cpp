/*
 * Supplies the shared base behaviour of request processors and a forwarding link for chains of
 * them. ForwardingProcessor hands its calls to mNextProcessor and returns the result unchanged, so
 * a derived class overrides just the calls it wants to change. CallCompletion delivers responses
 * through CallAfterDelay, which a forwarding link passes down the chain as well.
 */
#include "keln/RequestProcessor.h"

#include <boost/bind/bind.hpp>

namespace keln::http {

RequestProcessor::~RequestProcessor() = default;

// Does nothing by default, for processors with nothing to stop; ForwardingProcessor overrides it
// to pass the call on.
void RequestProcessor::Shutdown() {}

// Delivers a response as a task with no delay. If the task is refused, the callback runs right
// here on the caller's thread, so that the response is not lost. Callers must therefore not hold a
// lock that the callback may need; RecoverableErrorProcessor releases its mutex first.
void RequestProcessor::CallCompletion(const CompletionCallback& callback, const Guid& requestID,
                                      const boost::shared_ptr<Response>& response) {
  // The bind copies its arguments, so the task does not depend on the caller's references.
  const boost::function<void()> task = boost::bind(callback, requestID, response);
  if (!CallAfterDelay(task, 0)) callback(requestID, response);
}

// The next processor must not be null: the methods below use it without a check.
ForwardingProcessor::ForwardingProcessor(const boost::shared_ptr<RequestProcessor>& next)
    : mNextProcessor(next) {}

ForwardingProcessor::~ForwardingProcessor() = default;

void ForwardingProcessor::TryToCancelRequest(const Guid& requestID) {
  mNextProcessor->TryToCancelRequest(requestID);
}

// The callback goes down unwrapped, so this class does not see the response. A derived class that
// needs it must override the method and pass its own completion, as RecoverableErrorProcessor
// does.
bool ForwardingProcessor::GET(const Guid& requestID, const CompletionCallback& callback,
                              const ImmutableString& url, const HeaderMap& headers,
                              const Configuration& configuration) {
  return mNextProcessor->GET(requestID, callback, url, headers, configuration);
}

bool ForwardingProcessor::HEAD(const Guid& requestID, const CompletionCallback& callback,
                               const ImmutableString& url, const HeaderMap& headers,
                               const Configuration& configuration) {
  return mNextProcessor->HEAD(requestID, callback, url, headers, configuration);
}

bool ForwardingProcessor::PUT(const Guid& requestID, const CompletionCallback& callback,
                              const ImmutableString& url, const PayloadPtr& payload, const HeaderMap& headers,
                              const Configuration& configuration) {
  return mNextProcessor->PUT(requestID, callback, url, payload, headers, configuration);
}

bool ForwardingProcessor::PUTForm(const Guid& requestID, const CompletionCallback& callback,
                                  const ImmutableString& url, const FormParts& parts,
                                  const HeaderMap& headers, const Configuration& configuration) {
  return mNextProcessor->PUTForm(requestID, callback, url, parts, headers, configuration);
}

bool ForwardingProcessor::POST(const Guid& requestID, const CompletionCallback& callback,
                               const ImmutableString& url, const PayloadPtr& payload,
                               const HeaderMap& headers, const Configuration& configuration) {
  return mNextProcessor->POST(requestID, callback, url, payload, headers, configuration);
}

bool ForwardingProcessor::POSTForm(const Guid& requestID, const CompletionCallback& callback,
                                   const ImmutableString& url, const FormParts& parts,
                                   const HeaderMap& headers, const Configuration& configuration) {
  return mNextProcessor->POSTForm(requestID, callback, url, parts, headers, configuration);
}

bool ForwardingProcessor::PATCH(const Guid& requestID, const CompletionCallback& callback,
                                const ImmutableString& url, const PayloadPtr& payload,
                                const HeaderMap& headers, const Configuration& configuration) {
  return mNextProcessor->PATCH(requestID, callback, url, payload, headers, configuration);
}

bool ForwardingProcessor::DEL(const Guid& requestID, const CompletionCallback& callback,
                              const ImmutableString& url, const HeaderMap& headers,
                              const Configuration& configuration) {
  return mNextProcessor->DEL(requestID, callback, url, headers, configuration);
}

// False from below means that the task was not taken; CallCompletion relies on this to run the
// callback itself.
bool ForwardingProcessor::CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) {
  return mNextProcessor->CallAfterDelay(task, delayMs);
}

bool ForwardingProcessor::QueryExecutor() { return mNextProcessor->QueryExecutor(); }

// An override has to pass the call on itself, or the processors below are not shut down.
void ForwardingProcessor::Shutdown() { mNextProcessor->Shutdown(); }

const Guid& ForwardingProcessor::GetProcessUniqueID() { return mNextProcessor->GetProcessUniqueID(); }

}  // namespace keln::http
