// keln-test-label: thread
// Which service the in-process server chooses, and how its answer reaches the caller.
#include <gtest/gtest.h>
#include <morva/debug/Assert.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keln/Vocabulary.h"
#include "keln/server/InProcessServer.h"
#include "support/DialogRecorder.h"
#include "support/LogRecorder.h"
#include "support/NotFoundPage.h"
#include "support/Printers.h"
#include "support/RegexUnderThreadSanitizer.h"
#include "support/ResponseWaiter.h"
#include "support/ServiceDoubles.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

using http::server::InProcessServer;
using http::server::MutableResponse;
using http::server::Request;
using http::server::ServiceCompletion;
using test::DialogRecorder;
using test::MakeService;
using test::NotFoundPage;
using test::ServiceBody;

// Turns test text into the ImmutableString that the server's interface takes for URLs and header
// names.
ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// What one call of Send saw. It is a snapshot: calls and thread are copied as Send returns, so an
// answer arriving afterwards does not show up in it.
struct Sent {
  bool accepted = false;
  boost::shared_ptr<Response> response;  // null when no answer came
  int calls = 0;
  std::thread::id thread;
};

// Sends one GET and blocks until its answer is there, so tests can treat the server as a plain
// function. The id handed to the callback must be the one that was sent.
Sent Send(InProcessServer& server, const std::string& url,
          const Configuration& configuration = Configuration()) {
  test::ResponseWaiter waiter;
  const Guid id = Guid::CreateUnique();
  Sent sent;
  sent.accepted = server.FulfillResource(kMETHOD_GET, id, waiter.Callback(), S(url), nullptr, FormParts(),
                                         HeaderMap(), configuration);
  // Only an accepted request is waited for. After a refusal the response stays null, and calls
  // shows whether the callback ran all the same.
  if (sent.accepted) {
    sent.response = waiter.Wait();
    EXPECT_EQ(waiter.ID(), id);
  }
  sent.calls = waiter.Calls();
  sent.thread = waiter.Thread();
  return sent;
}

class InProcessServerTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are gone. A service that refers to such a local must
  // therefore have ended before the body returns; the Handover test sees to that by stopping the
  // server itself.
  ~InProcessServerTest() override { server.Stop(); }

  // A service that answers 200 with its own name and keeps the last request.
  boost::shared_ptr<http::server::Service> Named(const std::string& name) {
    return test::MakeRecordingService(test::AnswerWith(kHTTPStatus_OK, name));
  }
  void Register(const std::string& pattern, boost::shared_ptr<http::server::Service> service) {
    RegisterWith(server, pattern, std::move(service));
  }
  // Takes the server as a parameter, so tests that build a new one for each case can use it too. A
  // refused registration fails the test here, which is why tests that expect a refusal call
  // RegisterService directly.
  static void RegisterWith(InProcessServer& target, const std::string& pattern,
                           boost::shared_ptr<http::server::Service> service) {
    EXPECT_TRUE(target.RegisterService(boost::regex(pattern), service)) << pattern;
  }

  InProcessServer server;
};

// With no service to run, the 404 page is made inside FulfillResource itself and the call still
// counts as accepted. The page quotes the whole URL, query included.
TEST_F(InProcessServerTest, WithoutAMatchTheCallerGetsTheEscaped404PageAtOnceOnItsOwnThread) {
  Register("/items/[0-9]+", Named("items"));
  // The shown text is the URL as the page must print it. Only the last case holds characters that
  // need escaping: angle brackets, both kinds of quotes and the ampersand.
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://host/other?x=1", "http://host/other?x=1"},
      {"http://host/items/42/parts", "http://host/items/42/parts"},
      {"http://host", "http://host"},
      {"http://h/<script>alert(1)</script>?a=\"b\"&c='d'",
       "http://h/&lt;script&gt;alert(1)&lt;/script&gt;?a=&quot;b&quot;&amp;c=&#39;d&#39;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    test::ResponseWaiter waiter;
    ASSERT_TRUE(server.FulfillResource(kMETHOD_GET, Guid::CreateUnique(), waiter.Callback(), S(c.url),
                                       nullptr, FormParts(), HeaderMap(), Configuration()));
    // Answered before FulfillResource returned, on this thread.
    ASSERT_EQ(waiter.Calls(), 1);
    EXPECT_EQ(waiter.Thread(), std::this_thread::get_id());
    // Wait comes after the count and the thread have been checked, because an answer that arrived
    // late would pass once it had been waited for.
    const auto response = waiter.Wait();
    EXPECT_EQ(response->Status, kHTTPStatus_NotFound);
    EXPECT_TRUE(response->Headers.empty());
    EXPECT_EQ(test::TextOf(response->Payload), NotFoundPage(c.shown));
  }
}

TEST_F(InProcessServerTest, APatternMustMatchTheWholePathWithoutTheQuery) {
  // Kept in a variable because the last request it received is read at the end of the test.
  auto items = Named("items");
  Register("/items/[0-9]+", items);
  // Also matches the empty path. That shows a URL without a path is still matched, as empty text,
  // and does not go straight to the 404 page.
  Register("(/x)?", Named("empty or x"));
  struct Case {
    const char* url;
    const char* answeredBy;  // null: the 404 page
    const char* matched;
  } cases[] = {
      {"http://host/items/42?x=1", "items", "/items/42"},
      {"http://host:8/items/7", "items", "/items/7"},
      {"http://host/items/42/parts", nullptr, nullptr},
      {"http://host/xitems/42", nullptr, nullptr},
      {"http://host/items/", nullptr, nullptr},
      {"http://host", "empty or x", ""},
      {"http://host/x?items/42", "empty or x", "/x"},
      {"/items/42", "empty or x", ""},  // no "://": no path to match
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Sent sent = Send(server, c.url);
    ASSERT_TRUE(sent.accepted);
    ASSERT_TRUE(sent.response);
    EXPECT_EQ(sent.calls, 1);
    if (!c.answeredBy) {
      EXPECT_EQ(sent.response->Status, kHTTPStatus_NotFound);
      continue;
    }
    EXPECT_EQ(sent.response->Status, kHTTPStatus_OK);
    EXPECT_EQ(test::TextOf(sent.response->Payload), c.answeredBy);
    EXPECT_NE(sent.thread, std::this_thread::get_id()) << "a service runs on the server's executor";
  }
  // The last request that reached this service is the second case, /items/7; the later cases went
  // to the 404 page or to the other service. The match it carries must still be readable after the
  // request has been answered.
  const auto request = static_cast<test::ScriptedService&>(*items).LastRequest();
  ASSERT_TRUE(request);
  const auto match = request->GetRegexMatch();
  ASSERT_TRUE(match);
  EXPECT_EQ(match->str(0), "/items/7");
}

// Several matches are not an error for the caller: one service answers, exactly once, and the
// ambiguity is reported through an assertion dialog.
TEST_F(InProcessServerTest, OfTwoMatchingPatternsTheFirstInOrderAnswersAndTheAmbiguityIsRaised) {
  DialogRecorder dialogs;
  // Equal flags: ordered by the pattern text, and "." comes before "[".
  Register("/a/[0-9]+", Named("digits"));
  // Registered second and yet chosen, so the order of registration plays no part. Both patterns
  // begin with /a/ and differ first at the fourth character.
  Register("/a/.*", Named("anything"));
  const Sent sent = Send(server, "http://host/a/1?q");
  ASSERT_TRUE(sent.response);
  EXPECT_EQ(test::TextOf(sent.response->Payload), "anything");
  EXPECT_EQ(sent.calls, 1);
  // The dialog names the chosen pattern first, then the other one. It quotes the URL with its
  // query, although the query is left out of the matching.
  EXPECT_EQ(dialogs.Dialogs(),
            std::vector<std::string>{"!service|Multiple matching regex services! /a/.* and "
                                     "/a/[0-9]+ matched the URL http://host/a/1?q\r\n"});
  // Only one pattern matches here: no dialog.
  EXPECT_EQ(test::TextOf(Send(server, "http://host/a/b").response->Payload), "anything");
  EXPECT_EQ(dialogs.Dialogs().size(), 1u);
}

// A pattern is identified by its text together with its flags. One key holds one service, and a
// later registration under the same key is refused, not swapped in.
TEST_F(InProcessServerTest, RegistrationKeepsTheFirstServiceAndUnregistrationRemovesOnlyAnEqualPattern) {
  DialogRecorder dialogs;
  auto first = Named("first");
  auto second = Named("second");
  EXPECT_TRUE(server.RegisterService(boost::regex("/a"), first));
  EXPECT_FALSE(server.RegisterService(boost::regex("/a"), second));
  EXPECT_EQ(test::TextOf(Send(server, "http://host/a").response->Payload), "first");
  // Other flags make another pattern, ordered after the default flags.
  auto caseless = Named("caseless");
  // From here on /A matches only this pattern, while /a matches both and goes to the one with
  // default flags.
  EXPECT_TRUE(server.RegisterService(boost::regex("/a", boost::regex::icase), caseless));
  EXPECT_EQ(test::TextOf(Send(server, "http://host/A").response->Payload), "caseless");
  EXPECT_EQ(test::TextOf(Send(server, "http://host/a").response->Payload), "first");
  // The one dialog comes from the request for /a just above. The earlier request for /a met a
  // single pattern, and /A matches only the caseless one.
  EXPECT_EQ(dialogs.Dialogs().size(), 1u);

  // Removing a pattern that was never registered has no effect.
  server.UnregisterService(boost::regex("/never"));
  // The flags must be equal too: this removes the caseless entry and leaves the plain /a in place,
  // as the next two requests show.
  server.UnregisterService(boost::regex("/a", boost::regex::icase));
  EXPECT_EQ(Send(server, "http://host/A").response->Status, kHTTPStatus_NotFound);
  EXPECT_EQ(test::TextOf(Send(server, "http://host/a").response->Payload), "first");
  server.UnregisterService(boost::regex("/a"));
  EXPECT_EQ(Send(server, "http://host/a").response->Status, kHTTPStatus_NotFound);
  // The service refused earlier is accepted now, because its key has become free.
  EXPECT_TRUE(server.RegisterService(boost::regex("/a"), second));
  EXPECT_EQ(test::TextOf(Send(server, "http://host/a").response->Payload), "second");
  EXPECT_EQ(dialogs.Dialogs().size(), 1u);
}

// The caller gets the response object that the server made for the request, whatever the service
// passes to the completion. An exception before the answer turns that same object into a 500.
TEST_F(InProcessServerTest, TheCallerReceivesTheServersResponseObjectWithWhatTheServiceSet) {
  test::LogRecorder logs;
  DialogRecorder dialogs;
  // Sets Created on the server's object but completes with another one that says BadGateway. The
  // caller must see Created, so the argument of the completion does not decide the answer.
  const ServiceBody answerAnotherObject = [](const boost::shared_ptr<Request>&,
                                             const boost::shared_ptr<MutableResponse>& response,
                                             const ServiceCompletion& completion) {
    response->SetStatus(kHTTPStatus_Created);
    auto other = boost::make_shared<MutableResponse>();
    other->SetStatus(kHTTPStatus_BadGateway);
    completion(other);
  };
  // A status that was never set reaches the caller as kHTTPStatus_NotSet and is not replaced by a
  // default. In the case that throws after setting OK, the status is overwritten while the added
  // header survives.
  struct Case {
    const char* label;
    ServiceBody body;
    StatusCode status;
    const char* header;  // what the service added, kept in a 500 as well
    bool logged;
  } cases[] = {
      {"another object passed", answerAnotherObject, kHTTPStatus_Created, nullptr, false},
      {"no status set",
       [](auto&, const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& completion) {
         completion(response);
       },
       kHTTPStatus_NotSet, nullptr, false},
      {"std::exception before answering",
       [](auto&, const boost::shared_ptr<MutableResponse>& response, auto&) {
         response->SetStatus(kHTTPStatus_OK);
         response->AddHeader(S("X-SET"), S("kept"));
         throw std::runtime_error("broken");
       },
       kHTTPStatus_InternalServerError, "kept", true},
      {"something else before answering", [](auto&, auto&, auto&) { throw 42; },
       kHTTPStatus_InternalServerError, nullptr, true},
  };
  // The recorders live through all cases, so their counts add up. This is the total expected so
  // far: 0 after the first two cases, then 1, then 2.
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has a server of its own, since it is stopped within the case.
    InProcessServer fresh;
    RegisterWith(fresh, "/r", MakeService(c.body));
    const Sent sent = Send(fresh, "http://host/r?x=1");
    ASSERT_TRUE(sent.response);
    EXPECT_EQ(sent.response->Status, c.status);
    EXPECT_EQ(sent.response->GetHeaderValue(S("X-SET")), S(c.header ? c.header : ""));
    fresh.Stop();  // the service's task has ended: nothing more can arrive
    EXPECT_EQ(sent.calls, 1);
    if (c.logged) ++logged;
    const auto records = logs.WithMessage("Caught an exception while fulfilling a resource");
    // An ASSERT, because back() below needs at least one record.
    ASSERT_EQ(records.size(), logged);
    if (c.logged) {
      EXPECT_EQ(records.back()->level, 3);
      EXPECT_STREQ(records.back()->category, "keln::Server");
      EXPECT_GT(records.back()->stackTraceDepth, 0u);
      // The first field of the record is /r, without the host and the query of the URL.
      EXPECT_EQ(morva::ToNarrowString(boost::any_cast<UTF8String>(records.back()->fields[0].value)), "/r");
    }
    // Each logged error raises one dialog as well, so both totals stay equal.
    EXPECT_EQ(dialogs.Dialogs().size(), logged);
  }
  EXPECT_EQ(dialogs.Dialogs().back(), "Logged an error.|Caught an exception while fulfilling a resource\r\n");
}

// Once an answer is out, a further completion or an exception can neither call the callback again
// nor turn the status into a 500. It leaves a trace line and nothing more.
TEST_F(InProcessServerTest, TheFirstAnswerWinsAndIsNeverChangedAfterTheCallerHasIt) {
  test::TraceRecorder traces("keln::Server:4");
  DialogRecorder dialogs;
  struct Case {
    const char* label;
    ServiceBody body;
    bool callbackRaises;
    const char* ignored;
  } cases[] = {
      {"answers, then raises",
       [](auto&, const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& completion) {
         response->SetStatus(kHTTPStatus_Created);
         completion(response);
         throw std::runtime_error("after the answer");
       },
       false, "the failure after the answer"},
      {"answers twice",
       [](auto&, const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& completion) {
         // The completion is called three times in all, yet one trace line is expected below: the
         // second and third calls are reported together, once.
         response->SetStatus(kHTTPStatus_Created);
         completion(response);
         completion(response);
         completion(response);
       },
       false, "a further completion"},
      {"the caller's callback raises", test::AnswerWith(kHTTPStatus_Created, ""), true,
       "the failure after the answer"},
  };
  // Here the requests are sent without Send, because the callback itself has to raise in one of
  // the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InProcessServer fresh;
    RegisterWith(fresh, "/once", MakeService(c.body));
    std::atomic<int> calls{0};
    boost::shared_ptr<Response> received;
    std::mutex mutex;
    const Guid id = Guid::CreateUnique();
    const CompletionCallback callback = [&](const Guid&, const boost::shared_ptr<Response>& response) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        received = response;
      }
      ++calls;
      // Thrown after the response has been stored and counted, so the checks below still see what
      // the caller received.
      if (c.callbackRaises) throw std::runtime_error("the caller's own fault");
    };
    ASSERT_TRUE(fresh.FulfillResource(kMETHOD_GET, id, callback, S("http://host/once"), nullptr, FormParts(),
                                      HeaderMap(), Configuration()));
    // Has to happen before the loop body ends. The callback refers to calls, mutex and received,
    // and these are destroyed before the server because they are declared after it.
    fresh.Stop();  // every task has run to its end
    EXPECT_EQ(calls.load(), 1);
    std::lock_guard<std::mutex> hold(mutex);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->Status, kHTTPStatus_Created);
    std::ostringstream line;
    line << "Ignored " << c.ignored << " of request " << id << "\r\n";
    // The id differs from case to case, so lines traced for earlier cases are not counted here.
    EXPECT_EQ(traces.CountEndingWith(line.str()), 1u);
  }
}

// Hands the completion over to the test, which answers from its own thread.
struct Handover {
  // Guards response and completion while the service writes them on the server's executor.
  std::mutex mutex;
  std::condition_variable arrived;
  boost::shared_ptr<MutableResponse> response;
  ServiceCompletion completion;

  // Wakes on the completion being set, which the service writes last, so the response is there as
  // well. Gives false after 60 seconds, which fails the test instead of hanging it.
  bool WaitForRequest() {
    std::unique_lock<std::mutex> hold(mutex);
    return arrived.wait_for(hold, std::chrono::seconds(60), [this] { return !completion.empty(); });
  }
};

TEST_F(InProcessServerTest, AServiceMayAnswerLaterFromAnotherThreadAndIsKeptAliveMeanwhile) {
  Handover handover;
  {
    // The inner block ends the test's own pointer to the service. After UnregisterService neither
    // the test nor the list of patterns holds it, although its answer is still due.
    auto later = MakeService([&handover](auto&, const boost::shared_ptr<MutableResponse>& response,
                                         const ServiceCompletion& completion) {
      std::lock_guard<std::mutex> hold(handover.mutex);
      handover.response = response;
      handover.completion = completion;
      handover.arrived.notify_all();
    });
    Register("/later", later);
  }
  test::ResponseWaiter waiter;
  ASSERT_TRUE(server.FulfillResource(kMETHOD_GET, Guid::CreateUnique(), waiter.Callback(),
                                     S("http://host/later"), nullptr, FormParts(), HeaderMap(),
                                     Configuration()));
  // Makes sure the service has been entered and has handed over its completion before it is
  // unregistered and the server stopped.
  ASSERT_TRUE(handover.WaitForRequest());
  server.UnregisterService(boost::regex("/later"));
  // Stop waits for running tasks, not for outstanding answers; otherwise it could not return here.
  server.Stop();  // the service has returned; its answer is still to come
  EXPECT_EQ(waiter.Calls(), 0);

  // Needs no lock: WaitForRequest has seen the values under the mutex, and the service writes them
  // only once.
  std::thread answering([&handover] {
    handover.response->SetStatus(kHTTPStatus_Accepted);
    handover.completion(handover.response);
  });
  // Read before join, because a joined thread no longer has an id.
  const std::thread::id answeringThread = answering.get_id();
  answering.join();
  ASSERT_EQ(waiter.Calls(), 1);
  EXPECT_EQ(waiter.Thread(), answeringThread);
  EXPECT_EQ(waiter.Wait()->Status, kHTTPStatus_Accepted);
  // The caller holds the very object the service was given, not a copy of it.
  EXPECT_EQ(waiter.Wait().get(), handover.response.get());
}

// A stopped server can still answer 404, as that needs no executor. Only a request that finds a
// service is refused.
TEST_F(InProcessServerTest, AfterStopNoServiceIsLeftAndANewOneFindsTheExecutorStopped) {
  Register("/s", Named("s"));
  EXPECT_EQ(Send(server, "http://host/s").response->Status, kHTTPStatus_OK);
  // Stop also drops the registered services, so the URL that was just answered with 200 matches
  // nothing afterwards.
  server.Stop();
  const Sent unmatched = Send(server, "http://host/s");
  EXPECT_TRUE(unmatched.accepted);
  EXPECT_EQ(unmatched.response->Status, kHTTPStatus_NotFound);

  // Registering still works after Stop. The request then finds a service, the executor turns it
  // down, and FulfillResource returns false without calling back.
  Register("/s", Named("again"));
  const Sent refused = Send(server, "http://host/s");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.calls, 0);
  server.Stop();  // a second Stop is harmless
  // Accepted again, because the second Stop has removed the service registered after the first one
  // and nothing goes to the stopped executor.
  EXPECT_TRUE(Send(server, "http://host/s").accepted);
}

// Sends the same request with the default configuration and with two options switched off; status
// and payload must be the same.
TEST_F(InProcessServerTest, TheConfigurationChangesNothing) {
  Register("/c", Named("c"));
  Configuration odd;
  odd.DecompressResponse = false;
  odd.FollowRedirects = false;
  for (const Configuration& configuration : {Configuration(), odd}) {
    const Sent sent = Send(server, "http://host/c", configuration);
    EXPECT_EQ(sent.response->Status, kHTTPStatus_OK);
    EXPECT_EQ(test::TextOf(sent.response->Payload), "c");
  }
}

}  // namespace
}  // namespace keln
