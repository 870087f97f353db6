#pragma once

#include <boost/optional.hpp>
#include <boost/regex.hpp>
#include <utility>

#include "keln/HTTPTypes.h"
#include "keln/server/Request.h"

namespace keln {
namespace http {
namespace server {

// What the socket server's and the in-process server's requests have in common: the
// header map under upper-case names, and the match of the pattern that chose the
// service, which the dispatcher writes before the service runs.
class RequestView : public Request {
 public:
  RequestView(const RequestView&) = delete;
  RequestView& operator=(const RequestView&) = delete;

  ImmutableString GetHeader(const ImmutableString& name) override {
    const auto found = FindFirst(mHeaders, name);
    return found == mHeaders.end() ? ImmutableString() : found->second;
  }
  HeaderMap GetHeaders() override { return mHeaders; }
  boost::optional<boost::smatch> GetRegexMatch() override { return mRegexMatch; }

  // The match must refer into text that the request keeps alive.
  void SetRegexMatch(boost::smatch match) { mRegexMatch = std::move(match); }

  // The first entry of that name: a multimap's find may return any of them.
  static HeaderMap::const_iterator FindFirst(const HeaderMap& headers, const ImmutableString& name) {
    const auto found = headers.lower_bound(name);
    return found != headers.end() && found->first == name ? found : headers.end();
  }

 protected:
  RequestView() = default;
  explicit RequestView(const HeaderMap& headers) : mHeaders(headers) {}
  ~RequestView() = default;

  HeaderMap mHeaders;

 private:
  boost::optional<boost::smatch> mRegexMatch;
};

}  // namespace server
}  // namespace http
}  // namespace keln
