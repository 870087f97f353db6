#include <morva/utility/Compression.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <exception>
#include <pion/http/parser.hpp>
#include <pion/http/response_writer.hpp>
#include <pion/http/types.hpp>
#include <string>

#include "Reporting.h"
#include "keln/Payloads.h"
#include "keln/Vocabulary.h"
#include "server/AcceptEncoding.h"
#include "server/AdoptBuffer.h"
#include "server/Exchange.h"
#include "server/ResponseHeaders.h"

// A request travels: pion I/O thread (HandlePionRequest) -> executor
// (TryFulfillResource, the service) -> whichever thread completes
// (OnServiceDone) -> executor (WriteResponse, in place when OnServiceDone runs on it)
// -> pion I/O thread (OnResponseWritten). Each hop carries the one Exchange.
namespace keln {
namespace http {
namespace server {

namespace {

constexpr const char* kTryFulfill = "keln::http::server::ServerImpl::TryFulfillResource";
// The comparison is strict: a payload of 262144 bytes goes out as it is, one of 262145 is
// compressed unless the service set a content encoding.
constexpr std::size_t kCompressionThreshold = 262144;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void FinishUnanswered(const pion::tcp::connection_ptr& connection, const pion::http::request& request,
                      const char* why) {
  KELN_PLAIN_TRACE("keln::Server", 6,
                   stream << "Closing the connection without a response (" << why << "), method: "
                          << request.get_method() << ", resource: " << request.get_resource());
  connection->finish();
}

// The handler ignores the write's error code, because the connection has to be given back to pion
// after a failed write too.
void OnResponseWritten(const ExchangePtr& exchange) { exchange->Connection->finish(); }

// Small functors rather than binds: each holds one shared reference, which the
// function objects and the executors' tasks keep in place without an allocation of
// their own.
struct WrittenHandler {
  ExchangePtr exchange;
  void operator()(const boost::system::error_code&) const { OnResponseWritten(exchange); }
};

void WriteResponse(const ExchangePtr& exchange) {
  auto writer = pion::http::response_writer::create(exchange->Connection, exchange->PionRequest,
                                                    WrittenHandler{exchange});
  const MutableResponse& response = exchange->Response;
  SetStatusLine(writer->get_response(), response.Status);

  PayloadPtr payload = response.Payload;
  const HeaderMap* headers = &response.Headers;
  HeaderMap withEncoding;
  // The request's Accept-Encoding is read only for a payload that could be compressed.
  const bool negotiated = payload && payload->data && payload->size > kCompressionThreshold &&
                          headers->find(kHEADER_CONTENT_ENCODING) == headers->end();
  if (negotiated && AcceptsGzip(*exchange->PionRequest)) {
    // The service's own response keeps its payload and headers.
    withEncoding = *headers;
    payload = CompressPayloadAndUpdateHeaders(payload, withEncoding);
    headers = &withEncoding;
  }
  exchange->WrittenPayload = payload;
  if (payload && payload->data && payload->size != 0) writer->write_no_copy(payload->data, payload->size);
  AddResponseHeaders(writer->get_response(), *headers);
  if (negotiated) AddVaryOnAcceptEncoding(writer->get_response());
  writer->send();
}

// An answer that cannot be put together closes the connection, so that the request still
// ends once; nothing of it reaches the service that answered.
void WriteResponseOrClose(const ExchangePtr& exchange) {
  try {
    WriteResponse(exchange);
  } catch (...) {
    FinishUnanswered(exchange->Connection, *exchange->PionRequest, "the answer could not be written");
  }
}

struct WriteTask {
  ExchangePtr exchange;
  void operator()() const { WriteResponseOrClose(exchange); }
};

// The answer goes back through the executor; a server that is stopping closes
// instead. A service that answers on one of the executor's own threads (most answer
// before FulfillResource returns) has its answer written there, within the task it
// already holds: a second task would only wake another thread for it.
void DeliverAnswer(const ExchangePtr& exchange) {
  boost::shared_ptr<morva::threads::AsyncThreadedExecutor> executor = exchange->Executor.lock();
  if (!executor) {
    FinishUnanswered(exchange->Connection, *exchange->PionRequest, "the server is gone");
    return;
  }
  if (executor->Query() && !executor->IsStopped()) {
    WriteResponseOrClose(exchange);
    return;
  }
  if (!executor->Post(morva::threads::InlineTask(WriteTask{exchange}), 0)) {
    FinishUnanswered(exchange->Connection, *exchange->PionRequest,
                     "the server's executor refused the answer");
  }
}

void OnServiceDone(const ExchangePtr& exchange) {
  // May run on any thread, even inside FulfillResource. Posting instead of writing here spares the
  // service's thread the compression.
  if (exchange->ClaimCompletion()) DeliverAnswer(exchange);
}

struct CompletionCall {
  ExchangePtr exchange;
  // The response passed in is ignored: exchange->Response is what gets written, so a service must
  // fill the object it was given.
  void operator()(boost::shared_ptr<MutableResponse>) const { OnServiceDone(exchange); }
};

// A gzip-compressed multipart body that pion could not read: its fields are
// added to the request's parameters once the body is inflated. A body that does not
// inflate, or only to more than the bound, adds none. False when its fields pass the
// form bounds, as pion answers a plain body that does.
bool AddCompressedFormFields(pion::http::request& request, const pion::http::request_ptr& holder,
                             const RequestBounds& bounds) {
  const std::string& contentType = request.get_header(pion::http::types::HEADER_CONTENT_TYPE);
  if (!StartsWith(contentType, pion::http::types::CONTENT_TYPE_MULTIPART_FORM_DATA) ||
      !request.get_queries().empty() ||
      !StartsWith(request.get_header(pion::http::types::HEADER_CONTENT_ENCODING), "gzip")) {
    return true;
  }
  PayloadPtr body =
      AdoptBufferAsRecycledMemory(OwnerOf(holder), request.get_content(), request.get_content_length());
  PayloadPtr inflated;
  if (!morva::utility::DecompressRecycledMemory(body, morva::utility::kCompressionFlavour_Gzip, inflated,
                                                bounds.MaxInflatedBytes))
    return true;
  const bool hasData = inflated && inflated->data && inflated->size != 0;
  pion::http::form_budget budget(bounds.MaxFormFields, bounds.MaxFormBytes);
  pion::http::parser::parse_multipart_form_data(
      request.get_queries(), contentType, hasData ? reinterpret_cast<const char*>(inflated->data) : nullptr,
      hasData ? inflated->size : 0, budget);
  return !budget.exceeded();
}

// Answered as pion answers a form past its bounds: 413, and the connection closes.
void RefuseOversizedForm(const ExchangePtr& exchange) {
  exchange->Connection->set_lifecycle(pion::tcp::connection::LIFECYCLE_CLOSE);
  if (!exchange->ClaimCompletion()) return;
  exchange->Response.Status = kHTTPStatus_PayloadTooLarge;
  DeliverAnswer(exchange);
}

void TryFulfillResource(const ExchangePtr& exchange) {
  pion::http::request& pionRequest = *exchange->PionRequest;
  exchange->SocketRequest.emplace(exchange->PionRequest);
  const boost::shared_ptr<Request> request = exchange->ServiceRequest(exchange);
  const boost::shared_ptr<MutableResponse> response = exchange->ServiceResponse(exchange);
  const ServiceCompletion completion = CompletionCall{exchange};

  try {
    if (!AddCompressedFormFields(pionRequest, exchange->PionRequest, exchange->Bounds)) {
      RefuseOversizedForm(exchange);
      return;
    }
  } catch (const std::exception& e) {
    KELN_LOG_RECORD_WITH_DIALOG(
        "keln::Server", 3, kTryFulfill, "Caught std::exception while decompressing payload", true,
        {"exception", MakeLogFieldValue(e.what())}, {"method", MakeLogFieldValue(pionRequest.get_method())},
        {"resource", MakeLogFieldValue(pionRequest.get_resource())});
  } catch (...) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, kTryFulfill,
                                "Caught exception while decompressing payload", true,
                                {"method", MakeLogFieldValue(pionRequest.get_method())},
                                {"resource", MakeLogFieldValue(pionRequest.get_resource())});
  }

  try {
    exchange->ChosenService->FulfillResource(request, response, completion);
    return;
  } catch (const std::exception& e) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, kTryFulfill, "Caught std::exception while fulfilling",
                                true, {"exception", MakeLogFieldValue(e.what())},
                                {"method", MakeLogFieldValue(pionRequest.get_method())},
                                {"resource", MakeLogFieldValue(pionRequest.get_resource())});
  } catch (...) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, kTryFulfill, "Caught exception while fulfilling", true,
                                {"method", MakeLogFieldValue(pionRequest.get_method())},
                                {"resource", MakeLogFieldValue(pionRequest.get_resource())});
  }
  // A service that answered before it raised keeps its answer.
  if (!exchange->ClaimCompletion()) return;
  exchange->Response.Status = kHTTPStatus_InternalServerError;
  DeliverAnswer(exchange);
}

struct FulfillTask {
  ExchangePtr exchange;
  void operator()() const { TryFulfillResource(exchange); }
};

}  // namespace

bool Exchange::ClaimCompletion() {
  // fetch_add returns the count before the addition: the first caller gets 0 and wins, the second
  // gets 1 and is traced, further ones get 2 or more and fail silently. As the step is atomic, two
  // threads completing at once cannot both win.
  const unsigned before = Completions.fetch_add(1, std::memory_order_acq_rel);
  if (before == 1) {
    KELN_PLAIN_TRACE("keln::Server", 4,
                     stream << "Ignored a further completion of a request that "
                               "has been answered, method: "
                            << PionRequest->get_method() << ", resource: " << PionRequest->get_resource());
  }
  return before == 0;
}

void HandlePionRequest(const WeakExecutor& weakExecutor, const boost::shared_ptr<Service>& service,
                       const pion::http::request_ptr& request, const pion::tcp::connection_ptr& connection,
                       const RequestBounds& bounds) {
  boost::shared_ptr<morva::threads::AsyncThreadedExecutor> executor = weakExecutor.lock();
  if (!executor) {
    FinishUnanswered(connection, *request, "the server is gone");
    return;
  }
  auto exchange = boost::make_shared<Exchange>(weakExecutor, service, request, connection, bounds);
  if (!executor->Post(morva::threads::InlineTask(FulfillTask{exchange}), 0)) {
    exchange->Completions.store(1, std::memory_order_release);  // answered here, by closing
    FinishUnanswered(connection, *request, "the server's executor refused the request");
  }
}

}  // namespace server
}  // namespace http
}  // namespace keln
