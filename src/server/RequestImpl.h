#pragma once

#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <pion/http/request.hpp>

#include "keln/HTTPTypes.h"
#include "keln/server/Request.h"

namespace keln {
namespace http {
namespace server {

// The socket server's request: a thin view of the request pion parsed. Only the
// header map is built up front; everything else is read from pion's request, which
// pion no longer changes once it has handed it over, so any thread may read it.
class RequestImpl : public Request {
 public:
  explicit RequestImpl(const boost::shared_ptr<pion::http::request>& pionRequest);
  RequestImpl(const RequestImpl&) = delete;
  RequestImpl& operator=(const RequestImpl&) = delete;
  ~RequestImpl() = default;

  ImmutableString GetMethod() override;
  ImmutableString GetHeader(const ImmutableString& name) override;
  HeaderMap GetHeaders() override;
  bool GetArgument(const ImmutableString& name, UTF8String& value) override;
  UTF8String GetArgument(const ImmutableString& name) override;
  FormParts GetArguments() override;
  PayloadPtr GetPayload() override;
  ImmutableString GetResource() override;
  boost::optional<boost::smatch> GetRegexMatch() override;

  // For the dispatcher, before the service runs.
  const std::string& PionResource() const { return PionRequest->get_resource(); }
  void SetRegexMatch(const boost::smatch& match) { RegexMatch = match; }

 private:
  const boost::shared_ptr<pion::http::request> PionRequest;
  // Refers into pion's resource text, which PionRequest keeps alive.
  boost::optional<boost::smatch> RegexMatch;
  HeaderMap Headers;
};

// A std owner for bytes that a boost-held object keeps alive.
std::shared_ptr<void> OwnerOf(const boost::shared_ptr<pion::http::request>& pionRequest);

}  // namespace server
}  // namespace http
}  // namespace keln
