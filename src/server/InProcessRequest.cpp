#include "server/InProcessRequest.h"

#include <morva/config/Exception.h>

#include <cstdint>
#include <pion/hash_map.hpp>
#include <pion/http/parser.hpp>
#include <string>

#include "HTTPUtils/BoundedDecompression.h"
#include "Reporting.h"
#include "keln/Payloads.h"
#include "keln/URL.h"
#include "keln/Vocabulary.h"

namespace keln {
namespace http {
namespace server {

namespace {

// Host "example.org" with port 8080 gives "example.org:8080"; without a port the host stands
// alone.
ImmutableString MakeHostValue(const ImmutableString& host, const boost::optional<std::uint32_t>& port) {
  if (!port) return host;
  std::string value(host.Text(), host.Length());
  value += ':';
  value += std::to_string(*port);
  return ImmutableString::Create(value);
}

bool CarriesForm(const ImmutableString& method) {
  return method == kMETHOD_POST || method == kMETHOD_PUT || method == kMETHOD_PATCH;
}

}  // namespace

InProcReqImpl::InProcReqImpl(const ImmutableString& method, const Guid& requestID, const ImmutableString& url,
                             const PayloadPtr& payload, const FormParts& parameters, const HeaderMap& headers,
                             std::size_t maxInflated)
    : RequestView(headers),
      mMethod(method),
      mRequestID(requestID),
      mResource(url),
      mPayload(payload),
      mParameters(parameters) {
  ImmutableString scheme;
  ImmutableString host;
  boost::optional<std::uint32_t> port;
  boost::optional<ImmutableString> path;
  DisassembleURL(url, scheme, host, port, path);

  // A multimap insertion: a HOST entry of the caller's stays first.
  mHeaders.emplace(kHEADER_HOST, MakeHostValue(host, port));

  if (path) {
    mPath.assign(path->Text(), path->Length());
    const std::size_t question = mPath.find('?');
    if (question != std::string::npos) {
      mQuery.assign(mPath, question, std::string::npos);
      mPath.resize(question);
      TakeQueryParameters();
    }
    mResource = ImmutableString::Create(mPath);
  }

  DecompressPayload(payload, headers, url, maxInflated);
  if (CarriesForm(method) && parameters.empty() && payload) TakeMultipartFields(headers);
}

// Names and values are taken as they stand: nothing is decoded, trimmed or dropped.
void InProcReqImpl::TakeQueryParameters() {
  const std::size_t end = mQuery.size();
  std::size_t start = 1;  // past the "?"
  for (;;) {
    const std::size_t equals = start < end ? mQuery.find('=', start) : std::string::npos;
    const std::size_t ampersand = equals == std::string::npos ? std::string::npos : mQuery.find('&', equals);
    const std::size_t nameEnd = equals == std::string::npos ? end : equals;
    UTF8String value;
    if (equals != std::string::npos) {
      const std::size_t valueEnd = ampersand == std::string::npos ? end : ampersand;
      value = morva::ToUTF8String(mQuery.data() + equals + 1, valueEnd - equals - 1);
    }
    mParameters.emplace_back(ImmutableString::Create(mQuery.data() + start, nameEnd - start),
                             std::move(value));
    if (equals == std::string::npos || ampersand == std::string::npos) return;
    start = ampersand + 1;
  }
}

void InProcReqImpl::DecompressPayload(const PayloadPtr& payload, const HeaderMap& callerHeaders,
                                      const ImmutableString& url, std::size_t maxInflated) {
  HTTPContentEncoding encoding = kHTTPContentEncoding_None;
  if (http::DecompressPayloadWithin(payload, callerHeaders, maxInflated, encoding, mPayload)) return;
  const std::uint64_t size = payload ? static_cast<std::uint64_t>(payload->size) : 0;
  KELN_LOG_RECORD("keln::Server", 4, "keln::http::server::InProcReqImpl::InProcReqImpl",
                  "Failed to decompress payload", false, {"method", MakeLogFieldValue(mMethod)},
                  {"url", MakeLogFieldValue(url)}, {"size", MakeLogFieldValue(size)});
  throw morva::config::tavi_exception("Failed to decompress payload");
}

void InProcReqImpl::TakeMultipartFields(const HeaderMap& callerHeaders) {
  const auto contentType = FindFirst(callerHeaders, kHEADER_CONTENT_TYPE);
  if (contentType == callerHeaders.end()) return;
  pion::ihash_multimap fields;
  const char* bytes = mPayload ? reinterpret_cast<const char*>(mPayload->data) : nullptr;
  const std::size_t size = bytes ? mPayload->size : 0;
  const std::string type(contentType->second.Text(), contentType->second.Length());
  // A body that does not parse as a form is a body all the same: no fields, no error.
  if (!pion::http::parser::parse_multipart_form_data(fields, type, bytes, size)) return;
  mParameters.reserve(mParameters.size() + fields.size());
  // The fields come in the hash table's order, which need not be the body's.
  for (const auto& field : fields) {
    mParameters.emplace_back(ImmutableString::Create(field.first), morva::ToUTF8String(field.second));
  }
}

// The pointer refers into the parameter list and holds only while that list is unchanged; null
// means no such name.
const UTF8String* InProcReqImpl::FindArgument(const ImmutableString& name) const {
  for (const auto& parameter : mParameters) {
    if (parameter.first == name) return &parameter.second;
  }
  return nullptr;
}

ImmutableString InProcReqImpl::GetMethod() { return mMethod; }

// On a miss the value is left untouched.
bool InProcReqImpl::GetArgument(const ImmutableString& name, UTF8String& value) {
  const UTF8String* found = FindArgument(name);
  if (!found) return false;
  value = *found;
  return true;
}

// A missing argument and an empty one look alike here; the overload with a result tells them
// apart.
UTF8String InProcReqImpl::GetArgument(const ImmutableString& name) {
  const UTF8String* found = FindArgument(name);
  return found ? *found : UTF8String();
}

FormParts InProcReqImpl::GetArguments() { return mParameters; }

PayloadPtr InProcReqImpl::GetPayload() { return mPayload; }

ImmutableString InProcReqImpl::GetResource() { return mResource; }

}  // namespace server
}  // namespace http
}  // namespace keln
