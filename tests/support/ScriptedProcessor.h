/*
 * Stands in for the lowest processor of a chain and hands control of each request to the test. The
 * verb methods pack their arguments into one record and pass it to Take, which logs it and, unless
 * refusing, queues it for an answer. The test then looks at the records and calls AnswerOldest,
 * which runs the stored callback on the test's own thread. Delayed tasks bypass this queue and go
 * to the executor. One mutex guards the records, counters and refusal flag, and a separate
 * recorder collects what finally reaches a callback.
 */
#pragma once

#include <keln/RequestProcessor.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/ManualExecutor.h"

namespace keln::test {

// A bottom processor for processor tests: it records every request it receives and
// answers only when the test says so; its CallAfterDelay goes to a ManualExecutor, so
// delays are recorded and tasks run under the test's control, without waiting.
class ScriptedProcessor : public http::RequestProcessor {
 public:
  // One request with its arguments copied, so a test can inspect them after the verb method has
  // returned. The verb methods fill it by position, so the order of the fields matters. The
  // payload is null for GET, HEAD, DEL and the form verbs, and the parts are empty for all but the
  // form verbs.
  struct Received {
    std::string verb;
    Guid id;
    CompletionCallback callback;
    ImmutableString url;
    PayloadPtr payload;
    FormParts parts;
    HeaderMap headers;
    Configuration configuration;
  };

  ScriptedProcessor() : mExecutor(boost::make_shared<ManualExecutor>()), mID(Guid::CreateUnique()) {}

  void TryToCancelRequest(const Guid& id) override {
    std::lock_guard<std::mutex> hold(mMutex);
    // Only noted: the request stays in the unanswered queue, so a test can still answer it after
    // its cancellation.
    mCancels.push_back(id);
  }
  bool GET(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const Configuration& configuration) override {
    return Take({"GET", id, callback, url, nullptr, {}, headers, configuration});
  }
  bool HEAD(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
            const HeaderMap& headers, const Configuration& configuration) override {
    return Take({"HEAD", id, callback, url, nullptr, {}, headers, configuration});
  }
  bool PUT(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
           const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration) override {
    return Take({"PUT", id, callback, url, payload, {}, headers, configuration});
  }
  bool PUTForm(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
               const FormParts& parts, const HeaderMap& headers,
               const Configuration& configuration) override {
    return Take({"PUTForm", id, callback, url, nullptr, parts, headers, configuration});
  }
  bool POST(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
            const PayloadPtr& payload, const HeaderMap& headers,
            const Configuration& configuration) override {
    return Take({"POST", id, callback, url, payload, {}, headers, configuration});
  }
  bool POSTForm(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                const FormParts& parts, const HeaderMap& headers,
                const Configuration& configuration) override {
    return Take({"POSTForm", id, callback, url, nullptr, parts, headers, configuration});
  }
  bool PATCH(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
             const PayloadPtr& payload, const HeaderMap& headers,
             const Configuration& configuration) override {
    return Take({"PATCH", id, callback, url, payload, {}, headers, configuration});
  }
  bool DEL(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const Configuration& configuration) override {
    return Take({"DEL", id, callback, url, nullptr, {}, headers, configuration});
  }
  bool CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) override {
    // The refusal flag plays no part here; the executor alone decides the result.
    return mExecutor->Post(task, delayMs);
  }
  bool QueryExecutor() override { return mExecutor->Query(); }
  void Shutdown() override {
    std::lock_guard<std::mutex> hold(mMutex);
    ++mShutdowns;
  }
  const Guid& GetProcessUniqueID() override { return mID; }

  // Requests after this are refused (false, never answered).
  void Refuse(bool refusing) {
    std::lock_guard<std::mutex> hold(mMutex);
    // Requests already queued are unaffected and can still be answered.
    mRefusing = refusing;
  }
  std::size_t ReceivedCount() const {
    std::lock_guard<std::mutex> hold(mMutex);
    // Counts refused requests as well as accepted ones.
    return mReceived.size();
  }
  Received At(std::size_t index) const {
    std::lock_guard<std::mutex> hold(mMutex);
    // Indexes by order of arrival from 0; an index past the end throws std::out_of_range.
    return mReceived.at(index);
  }
  std::vector<Received> Unanswered() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return std::vector<Received>(mUnanswered.begin(), mUnanswered.end());
  }
  // Answers the oldest unanswered request with the given status (and headers), on this thread.
  Guid AnswerOldest(int status, HeaderMap headers = HeaderMap(), int libraryError = 0) {
    Received request;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      // Needs at least one unanswered request, since front on an empty deque is undefined. With A
      // and then B accepted, the first call answers A and the second B.
      request = mUnanswered.front();
      mUnanswered.pop_front();
    }
    // Called after the lock is released, because the callback may send a new request into this
    // processor, and Take would then lock the same non-recursive mutex again.
    request.callback(request.id, MakeResponse(status, std::move(headers), libraryError));
    return request.id;
  }
  static boost::shared_ptr<Response> MakeResponse(int status, HeaderMap headers = HeaderMap(),
                                                  int libraryError = 0) {
    // The payload is always null; the status is cast without a check, so a test can use any
    // number.
    return boost::make_shared<Response>(static_cast<StatusCode>(status), std::move(headers), PayloadPtr(),
                                        libraryError);
  }
  std::vector<Guid> Cancels() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mCancels;
  }
  int Shutdowns() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mShutdowns;
  }
  ManualExecutor& Executor() { return *mExecutor; }

  // Drops every recorded request and queued task. Callbacks that processors above hold
  // keep those processors (and so this one) alive; tests call this at their end so that
  // no such cycle outlives them.
  void Forget() {
    // The records are swapped into locals and destroyed only when the function returns, after the
    // mutex is released. Destroying a callback can destroy the processors it holds, and their
    // clean-up may call back into this object. Cancels, the shutdown count and the refusal flag
    // are kept.
    std::vector<Received> received;
    std::deque<Received> unanswered;
    {
      std::lock_guard<std::mutex> hold(mMutex);
      received.swap(mReceived);
      unanswered.swap(mUnanswered);
    }
    mExecutor->Clear();
  }

 private:
  bool Take(Received request) {
    std::lock_guard<std::mutex> hold(mMutex);
    // Logged before the refusal check, so a refused request still shows: with refusing on, one GET
    // leaves ReceivedCount at 1 and Unanswered empty. The log takes a copy because the queue takes
    // the original by move.
    mReceived.push_back(request);
    if (mRefusing) return false;
    mUnanswered.push_back(std::move(request));
    return true;
  }

  mutable std::mutex mMutex;
  boost::shared_ptr<ManualExecutor> mExecutor;
  Guid mID;
  std::vector<Received> mReceived;
  std::deque<Received> mUnanswered;
  std::vector<Guid> mCancels;
  int mShutdowns = 0;
  bool mRefusing = false;
};

// Records what reaches a completion callback.
class CallbackRecorder {
 public:
  struct Call {
    Guid id;
    boost::shared_ptr<Response> response;
  };

  // Every call is appended, so a callback that runs twice shows as a count of 2. The recorder must
  // outlive the callback, which captures this.
  CompletionCallback Callback() {
    return [this](const Guid& id, const boost::shared_ptr<Response>& response) {
      std::lock_guard<std::mutex> hold(mMutex);
      mCalls.push_back({id, response});
    };
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mCalls;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mCalls.size();
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Call> mCalls;
};

}  // namespace keln::test
