#include "win/WinHTTP.h"

#include <winhttp_layer/Trust.h>

#include <boost/shared_ptr.hpp>
#include <cstdlib>

#include "HTTPImpl.h"
#include "Reporting.h"
#include "keln/Payloads.h"
#include "win/RequestAdmission.h"

// The processor: session, connection pool, request table, admission, finishing,
// cancellation and shut-down.
namespace keln::win {
namespace {

constexpr DWORD kConnectTimeoutMs = 60000;
constexpr DWORD kSendTimeoutMs = 900000;
constexpr DWORD kReceiveTimeoutMs = 900000;

void SetDWORDOption(HINTERNET handle, DWORD option, DWORD value) {
  WinHttpSetOption(handle, option, &value, sizeof value);
}

// keln's setting for the transport's extra TLS trust file (the layer has its own, which
// this one overrides when set). Read as the transport is made, not for every transfer.
void ApplyTrustFileSetting() {
  const char* file = std::getenv("KELN_CA_FILE");
  if (file != nullptr && *file != 0) winhttp_layer::SetExtraTrustFile(file);
}

}  // namespace

void ActivityCount::Enter() { mCount.fetch_add(1); }

void ActivityCount::Leave() {
  // Sequentially consistent with the waiter's flag and test: either this leave sees the
  // waiter, or the waiter sees the count at 0.
  if (mCount.fetch_sub(1) != 1 || !mWaiting.load()) return;
  // Taking the lock orders the notice after the waiter's test, so it is not lost.
  std::lock_guard<std::mutex> hold(mMutex);
  mIdle.notify_all();
}

void ActivityCount::WaitUntilIdle() {
  std::unique_lock<std::mutex> hold(mMutex);
  mWaiting.store(true);
  mIdle.wait(hold, [this] { return mCount.load() == 0; });
}

boost::shared_ptr<WinHTTPProcessor> MakeWinHTTPProcessor() {
  return boost::shared_ptr<WinHTTPProcessor>(new WinHTTPProcessor());
}

WinHTTPProcessor::WinHTTPProcessor() {
  ApplyTrustFileSetting();
  mUserAgent = DetermineUserAgent();
  mProcessUniqueID = Guid::CreateUnique();
  const UTF16String agent = mUserAgent.ToString();
  mSession =
      boost::shared_ptr<void>(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC),
                              &WinHTTPProcessor::WinHttpDeleter);
  if (mSession.get()) {
    WinHttpSetTimeouts(mSession.get(), 0, kConnectTimeoutMs, kSendTimeoutMs, kReceiveTimeoutMs);
    SetDWORDOption(mSession.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, kReceiveTimeoutMs);
    SetDWORDOption(mSession.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, kReceiveTimeoutMs);
  }
  mExecutor = morva::threads::CreateSubExecutor(morva::threads::CreateCPUBoundExecutor(), -16);
}

WinHTTPProcessor::~WinHTTPProcessor() { Shutdown(); }

void WinHTTPProcessor::WinHttpDeleter(HINTERNET handle) {
  if (WinHttpCloseHandle(handle)) return;
  const DWORD error = GetLastError();
  KELN_LOG_RECORD("keln", 4, "keln::win::WinHTTPProcessor::WinHttpDeleter", "WinHttpCloseHandle failed",
                  false, {"error", MakeLogFieldValue(static_cast<std::uint64_t>(error))});
}

boost::shared_ptr<void> WinHTTPProcessor::CopySession() const { return boost::atomic_load(&mSession); }

boost::shared_ptr<void> WinHTTPProcessor::ObtainConnection(UTF16String host, std::uint16_t port) {
  ConnectionKey key(std::move(host), port);
  {
    // Nearly every request finds its connection: readers do not wait for each other.
    SharedHold hold(mConnections.Guard);
    const auto pooled = mConnections.Value.find(key);
    if (pooled != mConnections.Value.end()) return pooled->second;
  }
  ExclusiveHold<ConnectionPool> pool(mConnections);
  // Another thread may have opened it since.
  const auto pooled = pool->find(key);
  if (pooled != pool->end()) return pooled->second;
  const boost::shared_ptr<void> session = CopySession();
  if (!session) return boost::shared_ptr<void>();
  boost::shared_ptr<void> connection(WinHttpConnect(session.get(), key.first.c_str(), port, 0),
                                     &CloseWinHttpHandle);
  if (connection.get()) pool->emplace(std::move(key), connection);
  return connection;
}

bool WinHTTPProcessor::Issue(RequestFactory factory, const keln::Configuration& configuration, const Guid& id,
                             const CompletionCallback& callback, const ImmutableString& url,
                             const HeaderMap& headers, const PayloadPtr& payload) {
  // Refused where it is handed in: nothing of such a request reaches WinHTTP.
  const RequestCheck check = CheckRequest(headers, payload);
  if (check.fault != RequestFault::kNone) {
    ReportRefusedRequest(check, PayloadSize(payload));
    return false;
  }
  return factory(shared_from_this(), configuration, id, callback, url, headers, payload);
}

bool WinHTTPProcessor::FormIsSafeToSend(const FormParts& parts) {
  const RequestCheck check = CheckFormParts(parts);
  if (check.fault == RequestFault::kNone) return true;
  ReportRefusedRequest(check, 0);
  return false;
}

bool WinHTTPProcessor::GET(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                           const HeaderMap& headers, const keln::Configuration& configuration) {
  return Issue(&MakeGETWinRequest, configuration, id, callback, url, headers, PayloadPtr());
}

bool WinHTTPProcessor::HEAD(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                            const HeaderMap& headers, const keln::Configuration& configuration) {
  return Issue(&MakeHEADWinRequest, configuration, id, callback, url, headers, PayloadPtr());
}

bool WinHTTPProcessor::DEL(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                           const HeaderMap& headers, const keln::Configuration& configuration) {
  return Issue(&MakeDELETEWinRequest, configuration, id, callback, url, headers, PayloadPtr());
}

bool WinHTTPProcessor::PUT(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                           const PayloadPtr& payload, const HeaderMap& headers,
                           const keln::Configuration& configuration) {
  return Issue(&MakePUTWinRequest, configuration, id, callback, url, headers, payload);
}

bool WinHTTPProcessor::POST(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                            const PayloadPtr& payload, const HeaderMap& headers,
                            const keln::Configuration& configuration) {
  return Issue(&MakePOSTWinRequest, configuration, id, callback, url, headers, payload);
}

bool WinHTTPProcessor::PATCH(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                             const PayloadPtr& payload, const HeaderMap& headers,
                             const keln::Configuration& configuration) {
  return Issue(&MakePATCHWinRequest, configuration, id, callback, url, headers, payload);
}

bool WinHTTPProcessor::PUTForm(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
                               const FormParts& parts, const HeaderMap& headers,
                               const keln::Configuration& configuration) {
  if (!FormIsSafeToSend(parts)) return false;
  HeaderMap copy = headers;
  const PayloadPtr payload = http::ConvertFormToPayload(parts, copy);
  return PUT(id, callback, url, payload, copy, configuration);
}

bool WinHTTPProcessor::POSTForm(const Guid& id, const CompletionCallback& callback,
                                const ImmutableString& url, const FormParts& parts, const HeaderMap& headers,
                                const keln::Configuration& configuration) {
  if (!FormIsSafeToSend(parts)) return false;
  HeaderMap copy = headers;
  const PayloadPtr payload = http::ConvertFormToPayload(parts, copy);
  return POST(id, callback, url, payload, copy, configuration);
}

bool WinHTTPProcessor::CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) {
  return mExecutor->Post(task, delayMs);
}

bool WinHTTPProcessor::QueryExecutor() { return mExecutor->Query(); }

const Guid& WinHTTPProcessor::GetProcessUniqueID() { return mProcessUniqueID; }

bool WinHTTPProcessor::AddRequest(const boost::shared_ptr<WinRequest>& request) {
  if (!request) return false;
  if (request->RequestID == Guid() || request->URL.IsNull() || request->Callback.empty() ||
      mExecutor->IsStopped()) {
    request->ClearCallback();
    return false;
  }
  // One strong reference for the whole admission: each one taken is an atomic change of
  // the count that every request shares.
  const boost::shared_ptr<WinHTTPProcessor> self = shared_from_this();
  request->Init(self, mUserAgent);
  if (!request->RequestHandle) {
    request->ClearCallback();
    return false;
  }
  if (!request->Configuration.FollowRedirects) request->DisableFeature(WINHTTP_DISABLE_REDIRECTS);

  const Guid id = request->RequestID;
  // A closed shard refuses: shut-down closes every shard before it waits for the sends,
  // so a request stored here has entered mSending before shut-down looks.
  const bool stored = mRequests.WithShard(id, [&](RequestTable::Entries& entries, bool closed) {
    // A GUID already in flight is refused: two requests must not share one entry.
    const auto place = entries.lower_bound(id);
    if (closed || (place != entries.end() && place->first == id)) return false;
    entries.emplace_hint(place, id, request);
    request->InTable = true;
    mSending.Enter();
    return true;
  });
  if (!stored) {
    request->ClearCallback();
    return false;
  }

  if (!request->Send(self)) {
    // A notification may already have finished the request and taken its entry.
    const bool refused = mRequests.WithShard(id, [&](RequestTable::Entries& entries, bool) {
      const auto entry = entries.find(id);
      if (entry == entries.end() || entry->second != request) return false;
      entries.erase(entry);
      request->InTable = false;
      return true;
    });
    mSending.Leave();
    if (!refused) return true;
    request->ClearCallback();
    return false;
  }
  // Accepted (or already finished by a notification): a cancellation that came during
  // the send is carried out now.
  WinRequest::SendPhase sending = WinRequest::SendPhase::kSending;
  const bool cancelRequested = !request->Phase.compare_exchange_strong(sending, WinRequest::SendPhase::kSent);
  mSending.Leave();
  if (cancelRequested) {
    request->Phase = WinRequest::SendPhase::kSent;
    TryToCancelRequest(id);
  }
  return true;
}

boost::shared_ptr<WinRequest> WinHTTPProcessor::TakeRequest(const Guid& id, bool deferWhileSending) {
  return mRequests.WithShard(id, [&](RequestTable::Entries& entries, bool) {
    const auto entry = entries.find(id);
    if (entry == entries.end()) return boost::shared_ptr<WinRequest>();
    // Every cancellation that comes while the send is under way is left to the sender,
    // the second and later ones too: the sender still uses the request's handle.
    WinRequest::SendPhase phase = WinRequest::SendPhase::kSending;
    if (deferWhileSending &&
        (entry->second->Phase.compare_exchange_strong(phase, WinRequest::SendPhase::kCancelWhileSending) ||
         phase == WinRequest::SendPhase::kCancelWhileSending)) {
      return boost::shared_ptr<WinRequest>();
    }
    boost::shared_ptr<WinRequest> request = std::move(entry->second);
    entries.erase(entry);
    request->InTable = false;
    // Under the shard's lock: shut-down, which empties the shard after this, then waits
    // for this finishing too.
    mFinishing.Enter();
    return request;
  });
}

void WinHTTPProcessor::PostDelivery(const boost::shared_ptr<WinRequest>& request) {
  // A refused delivery is dropped; shut-down stops the executor only after every
  // request taken out of the table has been posted.
  // Handed to the executor whole: the lambda stays in the task's own storage, with no
  // copy of the reference on the way.
  mExecutor->Post(morva::threads::InlineTask([request] { request->DeliverResponse(); }), 0);
}

void WinHTTPProcessor::ExpectDelivery() noexcept {
  // An idle executor then has a thread looking on by the time the delivery is posted.
  mExecutor->ExpectTask();
}

void WinHTTPProcessor::FinishRequest(const Guid& id, int inStatus, int error) {
  // A notification may end a request whose send has not yet returned.
  const boost::shared_ptr<WinRequest> request = TakeRequest(id, false);
  if (!request) return;
  if (error != 0) request->LibraryError = error;
  if (inStatus == kHTTPStatus_ProxyAuthenticationRequired) {
    KELN_LOG_RECORD("keln", 5, "keln::win::WinHTTPProcessor::FinishRequest",
                    "Proxy authentication is required", false, {"url", MakeLogFieldValue(request->URL)},
                    {"expression", MakeLogFieldValue("inStatus == kHTTPStatus_ProxyAuthenticationRequired")});
  }
  request->Complete(inStatus);
  PostDelivery(request);
  mFinishing.Leave();
}

void WinHTTPProcessor::TryToCancelRequest(const Guid& id) {
  const boost::shared_ptr<WinRequest> request = TakeRequest(id, true);
  if (!request) return;
  request->Status = kHTTPStatus_Cancelled;
  request->CloseRequestHandle();
  request->Complete(kHTTPStatus_Cancelled);
  PostDelivery(request);
  mFinishing.Leave();
}

void WinHTTPProcessor::TryToCancelEverything() {
  mRequests.DrainEach([](const boost::shared_ptr<WinRequest>& request) { request->InTable = false; },
                      [this](const Guid&, const boost::shared_ptr<WinRequest>& request) {
                        request->Status = kHTTPStatus_Cancelled;
                        request->CloseRequestHandle();
                        request->Complete(kHTTPStatus_Cancelled);
                        PostDelivery(request);
                      });
}

void WinHTTPProcessor::Shutdown() {
  const boost::shared_ptr<morva::threads::AsyncThreadedSubExecutor> executor = mExecutor;
  mRequests.Close();
  // Sends under way end first, so that every admitted request is in the table when it
  // is emptied; then finishing threads post what they took before the executor stops.
  mSending.WaitUntilIdle();
  TryToCancelEverything();
  mFinishing.WaitUntilIdle();
  if (executor) {
    executor->Stop();
    executor->Wait();
  }
  CloseAllOpenConnectionHandles();
  boost::atomic_store(&mSession, boost::shared_ptr<void>());
}

void WinHTTPProcessor::CloseAllOpenConnectionHandles() {
  ConnectionPool taken;
  {
    ExclusiveHold<ConnectionPool> pool(mConnections);
    taken.swap(*pool);
  }
}

}  // namespace keln::win
