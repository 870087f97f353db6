/*
 * Routes a request to one of the services registered under regular expressions. ChooseService
 * tests the resource against the whole map under a shared hold and stores the match in the
 * request; FulfillResource then calls the chosen service, or the not-found service, with no lock
 * held, so a service may itself add or remove patterns. The map and the not-found service have
 * separate locks. Exceptions are logged and passed on to the caller, which turns them into an
 * answer.
 */
#include "server/RegexService.h"

#include <exception>
#include <string>
#include <vector>

#include "Reporting.h"
#include "server/RequestImpl.h"

namespace keln {
namespace http {
namespace server {

namespace {

constexpr const char* kFunction = "keln::http::server::{anonymous}::RegexService::FulfillResource";

}  // namespace

RegexService::RegexService(const boost::shared_ptr<Service>& notFoundService)
    : NotFoundService(notFoundService) {}

bool RegexService::AddPattern(const boost::regex& pattern, const boost::shared_ptr<Service>& service) {
  PatternsLock.LockExclusive();
  bool inserted = false;
  try {
    // emplace keeps an existing equal pattern with its service and reports false, so replacing a
    // service takes RemovePattern first. Allocation may throw, and as no holder object guards the
    // lock here, the catch must release it or later readers would wait for ever.
    inserted = Patterns.emplace(pattern, service).second;
  } catch (...) {
    PatternsLock.UnlockExclusive();
    throw;
  }
  PatternsLock.UnlockExclusive();
  return inserted;
}

void RegexService::RemovePattern(const boost::regex& pattern) {
  PatternsLock.LockExclusive();
  Patterns.erase(pattern);
  PatternsLock.UnlockExclusive();
}

void RegexService::SetNotFoundService(const boost::shared_ptr<Service>& service) {
  morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
  NotFoundService = service;
}

// Under the shared lock; the match of the chosen pattern goes into the request before
// any service sees it. Ambiguities are reported after the lock is released, so that the
// dialog never runs while registrations wait.
boost::shared_ptr<Service> RegexService::ChooseService(const boost::shared_ptr<Request>& request) {
  // The unchecked cast relies on the request being a RequestImpl; with another type it would be
  // undefined behaviour.
  auto& socketRequest = static_cast<RequestImpl&>(*request);
  const std::string& resource = socketRequest.PionResource();
  boost::shared_ptr<Service> chosen;
  std::vector<std::string> ambiguities;
  {
    SharedHold hold(PatternsLock);
    const boost::regex* chosenPattern = nullptr;
    boost::smatch match;
    for (const auto& entry : Patterns) {
      if (!boost::regex_match(resource, match, entry.first)) continue;
      if (!chosen) {
        // Map order follows boost::regex's own comparison, not registration. With equal flags, /.*
        // sorts before /a.*, as '.' is below 'a', so /abc goes to the service of /.* and the
        // message names both.
        chosen = entry.second;
        chosenPattern = &entry.first;
        // The setter takes its own copy, which is needed because the loop goes on and the next
        // regex_match overwrites match.
        socketRequest.SetRegexMatch(match);
        continue;
      }
      ambiguities.push_back("Multiple matching regex services! " + chosenPattern->str() + " and " +
                            entry.first.str() + " matched the URL " + resource + "\r\n");
    }
  }
  for (const std::string& message : ambiguities)
    KELN_FAILED_CHECK_DIALOG("!service", message, kFunction, true);
  return chosen;
}

void RegexService::FulfillResource(const boost::shared_ptr<Request>& request,
                                   const boost::shared_ptr<MutableResponse>& response,
                                   const ServiceCompletion& completion) {
  boost::shared_ptr<Service> chosen;
  try {
    chosen = ChooseService(request);
  } catch (const std::exception& e) {
    KELN_LOG_RECORD_WITH_DIALOG(
        "keln::Server", 3, kFunction, "RegexService: caught std::exception while matching", true,
        {"exception", MakeLogFieldValue(e.what())}, {"method", MakeLogFieldValue(request->GetMethod())},
        {"resource", MakeLogFieldValue(request->GetResource())});
    throw;
  } catch (...) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, kFunction, "RegexService: caught exception while matching",
                                true, {"method", MakeLogFieldValue(request->GetMethod())},
                                {"resource", MakeLogFieldValue(request->GetResource())});
    throw;
  }

  if (!chosen) {
    boost::shared_ptr<Service> notFound;
    {
      morva::threads::RecursiveMutexLock hold(Mutex, nullptr);
      // Copying the pointer under Mutex keeps the service alive for the call even if
      // SetNotFoundService replaces it meanwhile.
      notFound = NotFoundService;
    }
    if (notFound) notFound->FulfillResource(request, response, completion);
    return;
  }
  try {
    chosen->FulfillResource(request, response, completion);
  } catch (const std::exception& e) {
    KELN_LOG_RECORD_WITH_DIALOG(
        "keln::Server", 3, kFunction, "RegexService: caught std::exception while fulfilling", true,
        {"exception", MakeLogFieldValue(e.what())}, {"method", MakeLogFieldValue(request->GetMethod())},
        {"resource", MakeLogFieldValue(request->GetResource())});
    throw;
  } catch (...) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Server", 3, kFunction,
                                "RegexService: caught exception while fulfilling", true,
                                {"method", MakeLogFieldValue(request->GetMethod())},
                                {"resource", MakeLogFieldValue(request->GetResource())});
    throw;
  }
}

}  // namespace server
}  // namespace http
}  // namespace keln
