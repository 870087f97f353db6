#pragma once

#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <cstddef>
#include <string>

#include "keln/HTTPTypes.h"
#include "server/RequestView.h"

namespace keln {
namespace http {
namespace server {

// A request in the client's shape (method, URL, payload, form parts, headers) as a
// service reads it. Built on the caller's thread; only the in-process server writes
// its match, before the request leaves that thread, and from then on it is read-only.
class InProcReqImpl final : public RequestView {
 public:
  // Raises morva::config::tavi_exception when the payload cannot be decompressed, or
  // would inflate to more than maxInflated bytes.
  InProcReqImpl(const ImmutableString& method, const Guid& requestID, const ImmutableString& url,
                const PayloadPtr& payload, const FormParts& parameters, const HeaderMap& headers,
                std::size_t maxInflated);
  ~InProcReqImpl() = default;

  ImmutableString GetMethod() override;
  bool GetArgument(const ImmutableString& name, UTF8String& value) override;
  UTF8String GetArgument(const ImmutableString& name) override;
  FormParts GetArguments() override;
  PayloadPtr GetPayload() override;
  ImmutableString GetResource() override;

  // The text the patterns are matched against: the URL's path without its query. A
  // match handed to SetRegexMatch must refer into it.
  const std::string& Path() const { return mPath; }

 private:
  void TakeQueryParameters();
  void DecompressPayload(const PayloadPtr& payload, const HeaderMap& callerHeaders,
                         const ImmutableString& url, std::size_t maxInflated);
  void TakeMultipartFields(const HeaderMap& callerHeaders);
  const UTF8String* FindArgument(const ImmutableString& name) const;

  ImmutableString mMethod;
  Guid mRequestID;
  ImmutableString mResource;
  std::string mPath;
  std::string mQuery;
  PayloadPtr mPayload;
  FormParts mParameters;
};

}  // namespace server
}  // namespace http
}  // namespace keln
