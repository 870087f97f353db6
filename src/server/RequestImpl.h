#pragma once

#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <pion/http/request.hpp>

#include "keln/HTTPTypes.h"
#include "server/RequestView.h"

namespace keln {
namespace http {
namespace server {

// The socket server's request: a thin view of the request pion parsed. Only the
// header map is built up front; everything else is read from pion's request, which
// pion no longer changes once it has handed it over, so any thread may read it.
class RequestImpl final : public RequestView {
 public:
  explicit RequestImpl(const boost::shared_ptr<pion::http::request>& pionRequest);
  ~RequestImpl() = default;

  ImmutableString GetMethod() override;
  bool GetArgument(const ImmutableString& name, UTF8String& value) override;
  UTF8String GetArgument(const ImmutableString& name) override;
  FormParts GetArguments() override;
  PayloadPtr GetPayload() override;
  ImmutableString GetResource() override;

  // For the dispatcher, before the service runs; a match handed to SetRegexMatch
  // refers into this text, which PionRequest keeps alive.
  const std::string& PionResource() const { return PionRequest->get_resource(); }

 private:
  const boost::shared_ptr<pion::http::request> PionRequest;
};

// A std owner for bytes that a boost-held object keeps alive.
std::shared_ptr<void> OwnerOf(const boost::shared_ptr<pion::http::request>& pionRequest);

}  // namespace server
}  // namespace http
}  // namespace keln
