#pragma once

#include <morva/allocator/MemoryRecycler.h>
#include <morva/threads/AsyncExecutor.h>
#include <morva/threads/ThreadSafety.h>
#include <morva/utility/Compression.h>
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "SharedSpinLock.h"
#include "keln/RequestProcessor.h"
#include "win/RequestTable.h"

// The transport: one processor over an asynchronous WinHTTP session, one request
// object per request.
namespace keln::win {

using morva::UTF16String;

class WinRequest;
class WinHTTPProcessor;

// Hands raw bytes to a request: (bytes, element size, element count, request) -> bytes taken.
using Receiver = std::size_t (*)(const void* data, std::size_t size, std::size_t count, WinRequest* request);

std::size_t HeaderReceiver(const void* data, std::size_t size, std::size_t count, WinRequest* request);
std::size_t DataReceiver(const void* data, std::size_t size, std::size_t count, WinRequest* request);

// What every notification of one request receives as its context value. It names the
// request by GUID and by a plain pointer, so it never keeps a request alive.
struct RequestContext {
  ByteVector Body;
  std::int32_t ContentLength = 0;
  std::int32_t Status = -1;
  boost::weak_ptr<WinHTTPProcessor> Processor;
  Guid RequestID;
  // The request this context is part of: it outlives every notification of its own.
  WinRequest* Owner = nullptr;
  Receiver HeaderReceiverFunction = &HeaderReceiver;
  Receiver DataReceiverFunction = &DataReceiver;
  UTF16String ProxyServer;
  UTF16String ProxyUserName;
  UTF16String ProxyPassword;
};

// Inflation of one response body: gzip (its members one after another), or deflate in
// the zlib format or raw, told by its first bytes. Once it has failed it takes nothing more.
struct Inflater {
  explicit Inflater(HTTPContentEncoding encoding);
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  morva::utility::Inflater Stream;
};

// Appends with one block copy: the recycling allocator makes the vector's own range
// insertion copy byte by byte.
void AppendBytes(ByteVector& bytes, const void* data, std::size_t length);
void CloseWinHttpHandle(HINTERNET handle);
PayloadPtr AdoptVectorAsRecycledMemory(const std::shared_ptr<ByteVector>& bytes);
void ApplyProxySettings(HINTERNET handle, RequestContext& context);
std::uint32_t ExpectedContentLength(const HeaderMap& headers);
void TrimWhitespace(const char*& begin, const char*& end);
void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                             DWORD informationLength);

class WinRequest {
 public:
  WinRequest(const keln::Configuration& configuration, const Guid& requestID,
             const CompletionCallback& callback, const ImmutableString& url, const HeaderMap& headers,
             const PayloadPtr& payload);
  virtual void Init(const boost::shared_ptr<WinHTTPProcessor>& processor, const ImmutableString& userAgent);
  virtual bool Send(const boost::shared_ptr<WinHTTPProcessor>& processor);
  virtual void SetRequestID(const Guid& requestID);
  virtual void SetURL(const ImmutableString& url);
  virtual void SetConfiguration(const keln::Configuration& configuration);
  virtual void SetHeaders(const HeaderMap& headers);
  virtual void AddHeader(const ImmutableString& name, const ImmutableString& value);
  virtual void SetPayload(const PayloadPtr& payload);
  virtual void SetCallback(const CompletionCallback& callback);
  virtual ~WinRequest();

  // Records the final status (only while still open), takes the body up as the payload
  // and closes the request handle.
  void Complete(int status);
  void DeliverResponse();
  void ClearCallback();
  void DisableFeature(std::uint32_t flags);
  void CloseRequestHandle();
  void ReceiveHeader(char* line, std::size_t length);
  void ReceivePayload(const void* data, std::size_t length);

  boost::shared_ptr<void> SessionHandle;
  boost::shared_ptr<void> ConnectionHandle;
  boost::shared_ptr<void> RequestHandle;
  keln::Configuration Configuration;
  Guid RequestID;
  ImmutableString RequestIDHeaderValue;
  CompletionCallback Callback;
  ImmutableString URL;
  HeaderMap Headers;
  PayloadPtr Payload;
  UTF16String Verb;
  // A monotonic clock: the duration must not jump with the wall clock.
  std::chrono::steady_clock::time_point StartTime;
  // 200 until the final status is recorded; read between inflation chunks while a
  // cancellation may set it.
  std::atomic<std::int32_t> Status{200};
  std::int32_t LibraryError = 0;
  HeaderMap ResponseHeaders MORVA_GUARDED_BY(ResponseMutex);
  // The Content-Length of the latest response head: a redirect's own length must not
  // judge the body of the response that follows it.
  ImmutableString FinalContentLength MORVA_GUARDED_BY(ResponseMutex);
  PayloadPtr ResponsePayload MORVA_GUARDED_BY(ResponseMutex);
  std::shared_ptr<ByteVector> Body MORVA_GUARDED_BY(ResponseMutex);
  HTTPContentEncoding ContentEncoding MORVA_GUARDED_BY(ResponseMutex) = kHTTPContentEncoding_None;
  std::unique_ptr<Inflater> Decompressor MORVA_GUARDED_BY(ResponseMutex);

  // Where AddRequest's send stands. A cancellation that comes while the send is under way
  // only marks it; AddRequest carries it out once the send has returned. Moved without
  // the table's lock: whichever of the two changes kSending first decides.
  enum class SendPhase : std::uint8_t { kSending, kCancelWhileSending, kSent };
  std::atomic<SendPhase> Phase{SendPhase::kSending};
  // True while the request's entry is in the processor's table: its notifications hand
  // it the response only then, not once it has been finished or cancelled. Read without
  // a look-up in the table.
  std::atomic<bool> InTable{false};

  // The context lives with the request, in its allocation: notifications stop before
  // the request can go.
  RequestContext Context;
  // Guards the response fields between the notification that fills them and the
  // thread that completes the request; once sealed, late bytes are dropped.
  morva::threads::Mutex ResponseMutex;
  bool Sealed MORVA_GUARDED_BY(ResponseMutex) = false;

 protected:
  void SetRequestHeaders(const ImmutableString& userAgent);
  void SetServerCredentials();

 private:
  void CompleteLocked(int status) MORVA_REQUIRES(ResponseMutex);
  // An empty Body, reserved for the length the response announces.
  void MakeBodyLocked() MORVA_REQUIRES(ResponseMutex);
  // Ends the request with status 0 and the error's text as the payload, the body dropped.
  void FailLocked(std::int32_t error) MORVA_REQUIRES(ResponseMutex);
  // Inflates into Body; false when the body cannot be trusted as inflated.
  bool InflateLocked(const void* data, std::size_t length) MORVA_REQUIRES(ResponseMutex);
};

// Inflates the bytes into the request's body, with its response lock held.
bool DecompressData(Inflater& inflater, WinRequest& request, const void* data, std::size_t length)
    MORVA_REQUIRES(request.ResponseMutex);

// The six verbs differ only in their method text and in whether redirects may be followed.
template <const char* kMethod, bool kFollowsRedirects>
class VerbWinRequest : public WinRequest,
                       public morva::allocator::Allocated<VerbWinRequest<kMethod, kFollowsRedirects>> {
 public:
  using WinRequest::WinRequest;
  void Init(const boost::shared_ptr<WinHTTPProcessor>& processor, const ImmutableString& userAgent) override;
};

extern const char kGETMethod[];
extern const char kHEADMethod[];
extern const char kPUTMethod[];
extern const char kPOSTMethod[];
extern const char kPATCHMethod[];
extern const char kDELETEMethod[];

using GETWinRequest = VerbWinRequest<kGETMethod, true>;
using HEADWinRequest = VerbWinRequest<kHEADMethod, false>;
using PUTWinRequest = VerbWinRequest<kPUTMethod, false>;
using POSTWinRequest = VerbWinRequest<kPOSTMethod, false>;
using PATCHWinRequest = VerbWinRequest<kPATCHMethod, false>;
using DELETEWinRequest = VerbWinRequest<kDELETEMethod, false>;

using RequestFactory = bool (*)(const boost::shared_ptr<WinHTTPProcessor>& processor,
                                const keln::Configuration& configuration, const Guid& requestID,
                                const CompletionCallback& callback, const ImmutableString& url,
                                const HeaderMap& headers, const PayloadPtr& payload);
bool MakeGETWinRequest(const boost::shared_ptr<WinHTTPProcessor>&, const keln::Configuration&, const Guid&,
                       const CompletionCallback&, const ImmutableString&, const HeaderMap&,
                       const PayloadPtr&);
bool MakeHEADWinRequest(const boost::shared_ptr<WinHTTPProcessor>&, const keln::Configuration&, const Guid&,
                        const CompletionCallback&, const ImmutableString&, const HeaderMap&,
                        const PayloadPtr&);
bool MakePUTWinRequest(const boost::shared_ptr<WinHTTPProcessor>&, const keln::Configuration&, const Guid&,
                       const CompletionCallback&, const ImmutableString&, const HeaderMap&,
                       const PayloadPtr&);
bool MakePOSTWinRequest(const boost::shared_ptr<WinHTTPProcessor>&, const keln::Configuration&, const Guid&,
                        const CompletionCallback&, const ImmutableString&, const HeaderMap&,
                        const PayloadPtr&);
bool MakePATCHWinRequest(const boost::shared_ptr<WinHTTPProcessor>&, const keln::Configuration&, const Guid&,
                         const CompletionCallback&, const ImmutableString&, const HeaderMap&,
                         const PayloadPtr&);
bool MakeDELETEWinRequest(const boost::shared_ptr<WinHTTPProcessor>&, const keln::Configuration&, const Guid&,
                          const CompletionCallback&, const ImmutableString&, const HeaderMap&,
                          const PayloadPtr&);

// Counts threads inside a short critical stretch, so that shut-down can wait for them.
// Every request passes twice, so entering and leaving take no lock; only a leave that
// ends the count while shut-down waits does.
class ActivityCount {
 public:
  void Enter();
  void Leave();
  void WaitUntilIdle();

 private:
  std::atomic<int> mCount{0};
  std::atomic<bool> mWaiting{false};
  std::mutex mMutex;
  std::condition_variable mIdle;
};

class WinHTTPProcessor : public http::RequestProcessor,
                         public boost::enable_shared_from_this<WinHTTPProcessor> {
 public:
  WinHTTPProcessor();

  void TryToCancelRequest(const Guid& requestID) override;
  bool GET(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const keln::Configuration& configuration) override;
  bool HEAD(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
            const HeaderMap& headers, const keln::Configuration& configuration) override;
  bool PUT(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const PayloadPtr& payload, const HeaderMap& headers,
           const keln::Configuration& configuration) override;
  bool PUTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
               const FormParts& parts, const HeaderMap& headers,
               const keln::Configuration& configuration) override;
  bool POST(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
            const PayloadPtr& payload, const HeaderMap& headers,
            const keln::Configuration& configuration) override;
  bool POSTForm(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
                const FormParts& parts, const HeaderMap& headers,
                const keln::Configuration& configuration) override;
  bool PATCH(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
             const PayloadPtr& payload, const HeaderMap& headers,
             const keln::Configuration& configuration) override;
  bool DEL(const Guid& requestID, const CompletionCallback& callback, const ImmutableString& url,
           const HeaderMap& headers, const keln::Configuration& configuration) override;
  ~WinHTTPProcessor() override;
  bool CallAfterDelay(const boost::function<void()>& task, std::uint32_t delayMs) override;
  bool QueryExecutor() override;
  void Shutdown() override;
  const Guid& GetProcessUniqueID() override;

  bool AddRequest(const boost::shared_ptr<WinRequest>& request);
  void FinishRequest(const Guid& requestID, int inStatus, int error);
  // The pooled connect handle for a host and port, opened on first use.
  boost::shared_ptr<void> ObtainConnection(UTF16String host, std::uint16_t port);
  // A copy of the session handle; null once shut down.
  boost::shared_ptr<void> CopySession() const;
  // A response's head has come: its delivery is likely to follow soon.
  void ExpectDelivery() noexcept;

  static void WinHttpDeleter(HINTERNET handle);

 private:
  using RequestTable = ShardedRequestTable<boost::shared_ptr<WinRequest>>;
  using ConnectionKey = std::pair<UTF16String, std::uint16_t>;
  using ConnectionPool = std::map<ConnectionKey, boost::shared_ptr<void>, std::less<ConnectionKey>,
                                  Allocator<std::pair<const ConnectionKey, boost::shared_ptr<void>>>>;

  bool Issue(RequestFactory factory, const keln::Configuration& configuration, const Guid& requestID,
             const CompletionCallback& callback, const ImmutableString& url, const HeaderMap& headers,
             const PayloadPtr& payload);
  // False, with the refusal reported, for fields that would change the form's framing.
  static bool FormIsSafeToSend(const FormParts& parts);
  // Takes the request out of the table; while the caller completes and posts it,
  // shut-down waits (Leave ends that stretch). With deferWhileSending, a request whose
  // send is still under way is only marked, and cancelled once the send returns.
  boost::shared_ptr<WinRequest> TakeRequest(const Guid& requestID, bool deferWhileSending);
  void PostDelivery(const boost::shared_ptr<WinRequest>& request);
  void TryToCancelEverything();
  void CloseAllOpenConnectionHandles();

  RequestTable mRequests;
  ImmutableString mUserAgent;
  boost::shared_ptr<morva::threads::AsyncThreadedSubExecutor> mExecutor;
  Guid mProcessUniqueID;
  SharedSpinGuarded<ConnectionPool> mConnections;
  boost::shared_ptr<void> mSession;
  ActivityCount mSending;
  ActivityCount mFinishing;
};

boost::shared_ptr<WinHTTPProcessor> MakeWinHTTPProcessor();

}  // namespace keln::win
