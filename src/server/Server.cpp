#include "keln/server/Server.h"

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <pion/process.hpp>

#include "Reporting.h"
#include "server/InflationBound.h"
#include "server/NotFoundService.h"
#include "server/RegexService.h"
#include "server/ServerImpl.h"

namespace keln {
namespace http {
namespace server {

namespace {

// Servers of the process; the last one to go signals pion's process-wide
// shutdown.
std::atomic<std::int32_t> gLiveServers{0};

// pion stores "/" as the empty text; the dispatcher is registered under it.
const ImmutableString& RootResource() {
  static const ImmutableString root = ImmutableString::_PrivateCreateStatic("/");
  return root;
}

// Stop waits for open connections in rounds of 250 ms: 4 rounds per unit.
constexpr int kStopBound = 2;

struct PionHandler {
  boost::shared_ptr<morva::threads::AsyncThreadedSubExecutor> executor;
  boost::shared_ptr<Service> service;
  const ServerImpl* server;  // outlives its handlers' calls
  void operator()(const pion::http::request_ptr& request, const pion::tcp::connection_ptr& connection) const {
    const RequestBounds bounds{server->InflateBound.load(std::memory_order_relaxed),
                               server->get_max_form_fields(), server->get_max_form_bytes()};
    HandlePionRequest(WeakExecutor(executor), service, request, connection, bounds);
  }
};

std::string TextOf(const ImmutableString& text) { return std::string(text.Text(), text.Length()); }

}  // namespace

ServerImpl::ServerImpl(const boost::asio::ip::tcp::endpoint& endpoint, int concurrency)
    : pion::http::server(endpoint),
      Executor(morva::threads::CreateSubExecutor(morva::threads::CreateCPUBoundExecutor(), concurrency)) {
  set_max_content_length(kMaxRequestContent);
  SetLimits(Limits);
  RegisterNotFoundService(boost::make_shared<DefaultNotFoundService>());
}

ServerImpl::~ServerImpl() {
  // No pion handler may run while the tables below go away.
  shutdown_engine();
  NotFoundService.reset();
  RegexDispatcher.reset();
  Resources.clear();
}

pion::http::server::request_handler_t ServerImpl::MakeHandler(
    const boost::shared_ptr<Service>& service) const {
  return PionHandler{Executor, service, this};
}

bool ServerImpl::RegisterService(const ImmutableString& resource, const boost::shared_ptr<Service>& service) {
  // A null service would only fail later, on a request's thread.
  if (!service) return false;
  morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
  const bool inserted = Resources.emplace(resource, service).second;
  if (inserted) add_resource(TextOf(resource), MakeHandler(service));
  return inserted;
}

bool ServerImpl::PlaceDispatcher() {
  if (DispatcherPlaced) return true;
  boost::shared_ptr<RegexService> dispatcher =
      RegexDispatcher ? RegexDispatcher : boost::make_shared<RegexService>(NotFoundService);
  const auto root = Resources.find(RootResource());
  if (root != Resources.end() && root->second != dispatcher) return false;
  // pion may still refuse: the empty path is the same resource for it.
  if (!add_resource(TextOf(RootResource()), MakeHandler(dispatcher))) return false;
  Resources.insert_or_assign(RootResource(), dispatcher);
  RegexDispatcher = dispatcher;
  DispatcherPlaced = true;
  return true;
}

bool ServerImpl::RegisterService(const boost::regex& pattern, const boost::shared_ptr<Service>& service) {
  if (!service) return false;
  boost::shared_ptr<RegexService> dispatcher;
  {
    morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
    if (!PlaceDispatcher()) return false;  // no request would ever reach the pattern
    dispatcher = RegexDispatcher;
  }
  return dispatcher->AddPattern(pattern, service);
}

void ServerImpl::UnregisterService(const ImmutableString& resource) {
  // pion is changed under the lock too, so that a registration that follows finds the
  // table and pion agreeing.
  morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
  Resources.erase(resource);
  const std::string text = TextOf(resource);
  remove_resource(text);
  if (strip_trailing_slash(text).empty()) DispatcherPlaced = false;  // the dispatcher's resource
}

void ServerImpl::UnregisterService(const boost::regex& pattern) {
  boost::shared_ptr<RegexService> dispatcher;
  {
    morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
    dispatcher = RegexDispatcher;
  }
  if (dispatcher) dispatcher->RemovePattern(pattern);
}

void ServerImpl::RegisterNotFoundService(const boost::shared_ptr<Service>& service) {
  if (!service) return;  // the service in place keeps answering
  boost::shared_ptr<RegexService> dispatcher;
  {
    morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
    NotFoundService = service;
    set_not_found_handler(MakeHandler(service));
    dispatcher = RegexDispatcher;
  }
  if (dispatcher) dispatcher->SetNotFoundService(service);
}

void ServerImpl::Stop() {
  Executor->Stop();
  {
    morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
    for (const auto& entry : Resources) remove_resource(TextOf(entry.first));
    set_not_found_handler(request_handler_t());
  }
  Executor->Wait();
  {
    morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
    Resources.clear();
    RegexDispatcher.reset();
    DispatcherPlaced = false;
    NotFoundService.reset();
  }
  stop(false, kStopBound);
}

void ServerImpl::SetLimits(const ServerLimits& limits) {
  morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
  Limits = limits;
  // Read as each request starts, without a lock.
  InflateBound.store(InflationBound(limits), std::memory_order_relaxed);
  set_max_form_fields(limits.MaxFormFields);
  set_max_form_bytes(limits.MaxFormBytes);
  set_max_connections(limits.MaxConnections);
}

ServerLimits ServerImpl::GetLimits() {
  morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
  return Limits;
}

Server::Server(unsigned short port, bool loopbackOnly, int concurrency) {
  gLiveServers.fetch_add(1);
  const boost::asio::ip::tcp::endpoint endpoint(
      loopbackOnly ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                   : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
      port);
  try {
    Impl = boost::make_shared<ServerImpl>(endpoint, concurrency);
  } catch (...) {
    // No destructor runs for a server that was never made.
    gLiveServers.fetch_sub(1);
    throw;
  }
}

Server::~Server() {
  Impl->clear();
  // fetch_sub returns the count before the subtraction: of two servers the first to go sees 2, the
  // second 1, and only that one shuts pion down.
  if (gLiveServers.fetch_sub(1) == 1) pion::process::shutdown();
  Impl.reset();
}

bool Server::Start() {
  try {
    Impl->start();
    return true;
  } catch (...) {
    // A failed start, such as on a port in use, is reported as false and not thrown.
    KELN_LOG_RECORD("keln::Server", 4, "keln::http::server::Server::Start",
                    "Unable to start pion server on requested port", false,
                    {"port", MakeLogFieldValue(static_cast<std::uint64_t>(Impl->get_port()))});
    return false;
  }
}

void Server::Stop() { Impl->Stop(); }

unsigned short Server::GetPort() const { return Impl->get_port(); }

void Server::SetLimits(const ServerLimits& limits) { Impl->SetLimits(limits); }

ServerLimits Server::GetLimits() const { return Impl->GetLimits(); }

bool Server::RegisterService(const ImmutableString& resource, const boost::shared_ptr<Service>& service) {
  return Impl->RegisterService(resource, service);
}

bool Server::RegisterService(const boost::regex& pattern, const boost::shared_ptr<Service>& service) {
  return Impl->RegisterService(pattern, service);
}

void Server::UnregisterService(const ImmutableString& resource) { Impl->UnregisterService(resource); }

void Server::UnregisterService(const boost::regex& pattern) { Impl->UnregisterService(pattern); }

void Server::RegisterNotFoundService(const boost::shared_ptr<Service>& service) {
  Impl->RegisterNotFoundService(service);
}

}  // namespace server
}  // namespace http
}  // namespace keln
