#pragma once

#include <morva/threads/RecursiveMutex.h>

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <map>
#include <utility>

#include "SharedSpinLock.h"
#include "keln/HTTPTypes.h"
#include "keln/server/Service.h"

namespace keln {
namespace http {
namespace server {

// The dispatcher registered for "/": it matches the whole path against every pattern
// (to catch ambiguous ones) and calls the service of the first in map order, or the
// not-found service when none matches. Only the socket server's requests reach it.
class RegexService : public Service {
 public:
  explicit RegexService(const boost::shared_ptr<Service>& notFoundService);

  void FulfillResource(const boost::shared_ptr<Request>& request,
                       const boost::shared_ptr<MutableResponse>& response,
                       const ServiceCompletion& completion) override;

  bool AddPattern(const boost::regex& pattern, const boost::shared_ptr<Service>& service);
  void RemovePattern(const boost::regex& pattern);
  void SetNotFoundService(const boost::shared_ptr<Service>& service);

 private:
  using PatternMap = std::map<boost::regex, boost::shared_ptr<Service>, std::less<boost::regex>,
                              Allocator<std::pair<const boost::regex, boost::shared_ptr<Service>>>>;

  boost::shared_ptr<Service> ChooseService(const boost::shared_ptr<Request>& request);

  morva::threads::RecursiveMutex Mutex;  // guards NotFoundService
  PatternMap Patterns;                   // guarded by PatternsLock
  SharedSpinLock PatternsLock;
  boost::shared_ptr<Service> NotFoundService;
};

}  // namespace server
}  // namespace http
}  // namespace keln
