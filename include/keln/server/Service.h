#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "keln/Export.h"
#include "keln/server/MutableResponse.h"
#include "keln/server/Request.h"

namespace keln {
namespace http {
namespace server {

// Called by a service once its response is ready. The servers deliver the response
// they handed to the service, whatever the argument; services pass that one.
using ServiceCompletion = boost::function<void(boost::shared_ptr<MutableResponse>)>;

// What the host implements to answer requests. A service is held by a shared pointer
// made from its concrete type, which destroys it; the destructor is protected so that
// nobody deletes one through this interface.
class KELN_API Service : public boost::enable_shared_from_this<Service> {
 public:
  // Fills the response and calls the completion once, on any thread, before or after
  // returning. A service that raises gets a 500 answer, with the headers and payload it
  // had set.
  virtual void FulfillResource(const boost::shared_ptr<Request>& request,
                               const boost::shared_ptr<MutableResponse>& response,
                               const ServiceCompletion& completion) = 0;

 protected:
  // Copies start with a weak self reference of their own; assignment leaves it alone.
  Service() = default;
  Service(const Service& other) : boost::enable_shared_from_this<Service>(other) {}
  Service(Service&& other) : boost::enable_shared_from_this<Service>(other) {}
  Service& operator=(const Service&) { return *this; }
  Service& operator=(Service&&) { return *this; }
  ~Service() = default;
};

}  // namespace server
}  // namespace http
}  // namespace keln
