/*
 * Gives services access to a request parsed by pion, converting pion's strings into the library's
 * types on demand. The constructor copies the headers; the other getters read the pion request at
 * call time, so parameters added to it before the service runs are seen. Payloads point into that
 * request and hold a reference to it.
 */
#include "server/RequestImpl.h"

#include <cctype>
#include <cstring>
#include <string>

#include "keln/Vocabulary.h"
#include "server/AdoptBuffer.h"

namespace keln {
namespace http {
namespace server {

namespace {

UTF8String BytesOf(const std::string& text) { return morva::ToUTF8String(text.data(), text.size()); }

}  // namespace

std::shared_ptr<void> OwnerOf(const boost::shared_ptr<pion::http::request>& pionRequest) {
  // The std pointer does not delete the request: its deleter only drops the boost reference held
  // inside it, and pion's object goes when the last boost owner does.
  return std::shared_ptr<void>(pionRequest.get(), [held = pionRequest](void*) mutable { held.reset(); });
}

RequestImpl::RequestImpl(const boost::shared_ptr<pion::http::request>& pionRequest)
    : PionRequest(pionRequest) {
  std::string upper;
  for (const auto& header : PionRequest->get_headers()) {
    upper.assign(header.first);
    // toupper is undefined for most negative values, so a char above 0x7F goes through unsigned
    // char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    mHeaders.emplace(ImmutableString::Create(upper), ImmutableString::Create(header.second));
  }
}

// The five common methods come back as the library's own interned constants, so a
// service may compare by identity; they are recognised by their whole text, so that
// PURGE is not PUT and DUMMY is not DELETE.
ImmutableString RequestImpl::GetMethod() {
  const std::string& method = PionRequest->get_method();
  struct Known {
    const char* text;
    const ImmutableString& constant;
  };
  static const Known known[] = {{"GET", kMETHOD_GET},
                                {"POST", kMETHOD_POST},
                                {"PUT", kMETHOD_PUT},
                                {"DELETE", kMETHOD_DELETE},
                                {"HEAD", kMETHOD_HEAD}};
  for (const Known& k : known) {
    if (method == k.text) return k.constant;
  }
  return ImmutableString::Create(method);
}

bool RequestImpl::GetArgument(const ImmutableString& name, UTF8String& value) {
  const auto& queries = PionRequest->get_queries();
  // Tells a missing parameter from an empty one, which the overload returning a string cannot;
  // value is left untouched when the name is missing.
  if (queries.find(std::string(name.Text(), name.Length())) == queries.end()) return false;
  value = GetArgument(name);
  return true;
}

UTF8String RequestImpl::GetArgument(const ImmutableString& name) {
  const auto& queries = PionRequest->get_queries();
  auto found = queries.find(std::string(name.Text(), name.Length()));
  if (found == queries.end()) return UTF8String();
  return BytesOf(found->second);
}

FormParts RequestImpl::GetArguments() {
  FormParts parts;
  const auto& queries = PionRequest->get_queries();
  parts.reserve(queries.size());
  for (const auto& query : queries)
    parts.emplace_back(ImmutableString::Create(query.first), BytesOf(query.second));
  return parts;
}

PayloadPtr RequestImpl::GetPayload() {
  const std::size_t length = PionRequest->get_content_length();
  // An empty body yields null, not a payload of size 0.
  if (length == 0) return nullptr;
  return AdoptBufferAsRecycledMemory(OwnerOf(PionRequest), PionRequest->get_content(), length);
}

ImmutableString RequestImpl::GetResource() { return ImmutableString::Create(PionRequest->get_resource()); }

}  // namespace server
}  // namespace http
}  // namespace keln
