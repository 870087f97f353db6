/*
 * Routes the library's free functions to one shared WinHTTP processor that is made on first use.
 * They go through UseGlobalRequestProcessor, which creates the processor once and then sets gUsed.
 * Shutdown reads that flag first, so that it does not create a processor merely to stop it, and
 * the host's termination callback ends in the same Shutdown.
 */
#include <morva/config/Initializer.h>
#include <morva/debug/DebugDatabase.h>

#include <atomic>
#include <boost/thread/once.hpp>

#include "keln/Client.h"
#include "win/WinHTTP.h"

// The global request processor behind the free functions, and the library's
// registration with the host's initialisation.
namespace keln {
namespace http {
namespace {

boost::once_flag gCreateOnce = BOOST_ONCE_INIT;
std::atomic<bool> gUsed{false};

boost::shared_ptr<RequestProcessor>& GetGlobalRequestProcessorHolder() {
  // The initialiser runs on the first call only; later calls return the same holder, which is
  // never reset here.
  static boost::shared_ptr<RequestProcessor> holder = [] {
    morva::debug::DebugDatabase& database = morva::debug::DebugDatabase::Instance();
    // These entries are removed before the processor is made, so its creation does not find values
    // left under them.
    database.RemoveEntry("keln.debug.DisableCertificateValidationForDebugging");
    database.RemoveEntry("keln.debug.UseCurl");
    database.RemoveEntry("keln.config.curl");
    return boost::shared_ptr<RequestProcessor>(win::MakeWinHTTPProcessor());
  }();
  return holder;
}

void InitGlobalRequestProcessor() { GetGlobalRequestProcessorHolder(); }

RequestProcessor& UseGlobalRequestProcessor() {
  boost::call_once(gCreateOnce, &InitGlobalRequestProcessor);
  // Set after creation, so a true flag means that the processor exists.
  gUsed.exchange(true);
  return *GetGlobalRequestProcessorHolder();
}

}  // namespace

// Counts as use even if the caller sends nothing: a later Shutdown will reach the processor.
boost::shared_ptr<RequestProcessor> GetGlobalRequestProcessor() {
  UseGlobalRequestProcessor();
  return GetGlobalRequestProcessorHolder();
}

// Adds no wrapper: the result is the very processor passed in, null included.
boost::shared_ptr<RequestProcessor> CreateProxyProcessor(
    const boost::shared_ptr<RequestProcessor>& processor) {
  return processor;
}

}  // namespace http

// Like the other verbs below, returns the processor's own answer, and creates the processor if
// this is the first use.
bool GET(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
         const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().GET(id, callback, url, headers, configuration);
}

bool HEAD(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
          const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().HEAD(id, callback, url, headers, configuration);
}

bool PUT(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
         const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().PUT(id, callback, url, payload, headers, configuration);
}

bool PUTForm(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
             const FormParts& parts, const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().PUTForm(id, callback, url, parts, headers, configuration);
}

bool POST(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
          const PayloadPtr& payload, const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().POST(id, callback, url, payload, headers, configuration);
}

bool POSTForm(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
              const FormParts& parts, const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().POSTForm(id, callback, url, parts, headers, configuration);
}

bool DEL(const Guid& id, const CompletionCallback& callback, const ImmutableString& url,
         const HeaderMap& headers, const Configuration& configuration) {
  return http::UseGlobalRequestProcessor().DEL(id, callback, url, headers, configuration);
}

// Also creates the processor when nothing has been sent yet.
void TryToCancelRequest(const Guid& id) { http::UseGlobalRequestProcessor().TryToCancelRequest(id); }

const Guid& GetProcessUniqueID() { return http::UseGlobalRequestProcessor().GetProcessUniqueID(); }

// Neither the flag nor the holder is cleared, so a second call, such as TerminateLibrary after an
// explicit Shutdown, calls the processor's Shutdown again.
void Shutdown() {
  if (!http::gUsed.load()) return;
  const boost::shared_ptr<http::RequestProcessor> processor = http::GetGlobalRequestProcessor();
  if (processor) processor->Shutdown();
}

void TerminateLibrary() { Shutdown(); }

namespace {

// The empty initialiser makes every slot a null pointer.
const char* const kNoDependencies[morva::config::InitializerRegistrar::kMaxDependencies] = {};

// Registers while the module's globals are constructed. The start callback only returns true,
// because the processor waits for its first use.
const morva::config::InitializerRegistrar gRegistration(
    "keln", morva::config::kInitializerContext_Library, [] { return true; }, &TerminateLibrary,
    morva::config::TerminateCallback(), kNoDependencies);

}  // namespace
}  // namespace keln
