// keln-test-label: thread
// One set of services behind the socket server and the in-process server at once: a
// request gets the same answer through keln's client as through FulfillResource.
#include <gtest/gtest.h>
#include <morva/config/ClientIdentity.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "keln/Client.h"
#include "keln/Payloads.h"
#include "keln/Vocabulary.h"
#include "keln/server/InProcessServer.h"
#include "keln/server/Server.h"
#include "support/Printers.h"
#include "support/RegexUnderThreadSanitizer.h"
#include "support/ResponseWaiter.h"
#include "support/ServiceDoubles.h"

namespace keln {
namespace {

using http::server::InProcessServer;
using http::server::MutableResponse;
using http::server::Request;
using http::server::ServiceCompletion;

ImmutableString S(const std::string& text) { return ImmutableString::Create(text); }

// Answers with what it read of the request, in a form both servers can agree on:
// arguments sorted, since the socket server keeps them in its own container's order.
void DescribeRequest(const boost::shared_ptr<Request>& request,
                     const boost::shared_ptr<MutableResponse>& response,
                     const ServiceCompletion& completion) {
  // Each argument becomes one "name=value" string, so sorting orders by name first and repeated
  // names stay as separate entries.
  std::vector<std::string> arguments;
  for (const auto& argument : request->GetArguments()) {
    arguments.push_back(argument.first.ToNarrowString() + "=" + morva::ToNarrowString(argument.second));
  }
  std::sort(arguments.begin(), arguments.end());
  std::ostringstream text;
  text << "method " << request->GetMethod().ToNarrowString() << "\nresource "
       << request->GetResource().ToNarrowString() << "\nhost "
       << request->GetHeader(kHEADER_HOST).ToNarrowString() << "\nmatch "
       << (request->GetRegexMatch() ? request->GetRegexMatch()->str(1) : std::string("none")) << "\nbody "
       << test::TextOf(request->GetPayload()) << "\narguments";
  for (const auto& argument : arguments) text << ' ' << argument;
  // The extra line appears only when an argument named "a" exists, so the text also tells a
  // missing argument from an empty one. For "?a=q" the answer ends in "arguments a=q" and then
  // "first a q".
  UTF8String first;
  if (request->GetArgument(S("a"), first)) text << "\nfirst a " << morva::ToNarrowString(first);
  response->SetPayload(test::PayloadOf(text.str()));
  response->AddHeader(S("X-SERVICE"), S("describe"));
  response->SetStatus(kHTTPStatus_OK);
  // Completion is called last, when payload, header and status are all in place.
  completion(response);
}

// One request in a form that both helpers below can send. A non-empty form wins over body and
// makes the request a POST, whatever method says.
struct Exchange {
  ImmutableString method;
  std::string path;
  std::string body;   // sent as the payload unless form fields are given
  FormParts form;     // sent as a multipart form
  const char* shows;  // what the answer must contain
};

// Registers the same three service objects with a socket server and an in-process server, then
// offers one helper for each route. Since the services are shared, a difference between two
// answers comes from the way the request or response travelled.
class BothServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { morva::config::SetClientName(u"Both Servers Test"); }

  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // real number is known only once the server has started, which is why base is built after Start.
  BothServersTest() : socketServer(0, true) {
    const std::pair<const char*, boost::shared_ptr<http::server::Service>> services[] = {
        {"/describe/([a-z0-9]+)", describe}, {"/created", created}, {"/raise", raising}};
    for (const auto& [pattern, service] : services) {
      boost::regex regex(pattern);
      auto shared = service;
      EXPECT_TRUE(socketServer.RegisterService(regex, shared));
      EXPECT_TRUE(inProcess.RegisterService(regex, shared));
    }
    EXPECT_TRUE(socketServer.Start());
    base = "http://127.0.0.1:" + std::to_string(socketServer.GetPort());
  }
  ~BothServersTest() override {
    // Both servers are stopped here, while the services and the other members still exist.
    socketServer.Stop();
    inProcess.Stop();
  }

  // Sends the exchange over a real connection with the client function that fits its method, then
  // blocks until the response arrives. Any method other than POST, PUT or DELETE goes out as a
  // GET.
  boost::shared_ptr<Response> ThroughTheClient(const Exchange& exchange) {
    test::ResponseWaiter waiter;
    const ImmutableString url = S(base + exchange.path);
    const Guid id = Guid::CreateUnique();
    bool accepted = false;
    if (!exchange.form.empty()) {
      accepted = POSTForm(id, waiter.Callback(), url, exchange.form, HeaderMap(), Configuration());
    } else if (exchange.method == kMETHOD_POST) {
      accepted =
          POST(id, waiter.Callback(), url, test::PayloadOf(exchange.body), HeaderMap(), Configuration());
    } else if (exchange.method == kMETHOD_PUT) {
      accepted =
          PUT(id, waiter.Callback(), url, test::PayloadOf(exchange.body), HeaderMap(), Configuration());
    } else if (exchange.method == kMETHOD_DELETE) {
      accepted = DEL(id, waiter.Callback(), url, HeaderMap(), Configuration());
    } else {
      accepted = GET(id, waiter.Callback(), url, HeaderMap(), Configuration());
    }
    EXPECT_TRUE(accepted);
    // A refused request returns null at once, because waiting for a callback that may not come
    // could block the test.
    return accepted ? waiter.Wait() : nullptr;
  }

  // Hands the same exchange straight to the in-process server, using the same absolute URL as the
  // client so that both derive the same host and resource.
  boost::shared_ptr<Response> InProcess(const Exchange& exchange) {
    test::ResponseWaiter waiter;
    HeaderMap headers;
    PayloadPtr payload = exchange.body.empty() ? nullptr : test::PayloadOf(exchange.body);
    // What the client's transport does with a form: one multipart body and its type.
    if (!exchange.form.empty()) payload = http::ConvertFormToPayload(exchange.form, headers);
    // POSTForm takes no method, so a form has to be sent as a POST here too for the two requests
    // to match.
    const ImmutableString method = exchange.form.empty() ? exchange.method : kMETHOD_POST;
    // The form parts argument stays empty even for a form: the fields are already inside the
    // multipart payload, and the server has to read them back from there as it would from a
    // socket.
    EXPECT_TRUE(inProcess.FulfillResource(method, Guid::CreateUnique(), waiter.Callback(),
                                          S(base + exchange.path), payload, FormParts(), headers,
                                          Configuration()));
    return waiter.Wait();
  }

  // The services are declared before the servers, so they are ready when the constructor registers
  // them and are destroyed only after both servers are gone.
  boost::shared_ptr<http::server::Service> describe = test::MakeService(&DescribeRequest);
  boost::shared_ptr<http::server::Service> created =
      test::MakeService(test::AnswerWith(kHTTPStatus_Created, "new"));
  boost::shared_ptr<http::server::Service> raising =
      test::MakeService([](auto&, const boost::shared_ptr<MutableResponse>& response, auto&) -> void {
        // The header is set before the throw, so the comparison of X-SERVICE also covers whether
        // both servers treat a half-built response alike after a failure.
        response->AddHeader(S("X-SERVICE"), S("raising"));
        throw std::runtime_error("the service failed");
      });
  http::server::Server socketServer;
  InProcessServer inProcess;
  std::string base;
};

FormParts Form(std::initializer_list<std::pair<const char*, const char*>> fields) {
  FormParts parts;
  for (const auto& field : fields)
    parts.emplace_back(S(field.first), morva::ToUTF8String(std::string(field.second)));
  return parts;
}

TEST_F(BothServersTest, TheSameServicesGiveTheSameAnswersThroughBothServers) {
  // Each row names a piece of text that the answer must contain. The last row leaves it empty,
  // which matches anything, so for the failing service only the agreement of the two servers is
  // checked here; its status is tested separately at the end.
  const Exchange exchanges[] = {
      {kMETHOD_GET, "/describe/1?a=1&b=2", "", {}, "resource /describe/1\n"},
      {kMETHOD_GET, "/describe/plain", "", {}, "match plain\n"},
      {kMETHOD_DELETE, "/describe/gone?x=y", "", {}, "method DELETE\n"},
      {kMETHOD_POST, "/describe/posted", "the body's bytes", {}, "body the body's bytes\n"},
      {kMETHOD_PUT, "/describe/put?a=q", "replacement", {}, "arguments a=q\nfirst a q"},
      {kMETHOD_POST, "/describe/form", "", Form({{"name", "value"}, {"other", "two words"}}),
       "arguments name=value other=two words"},
      {kMETHOD_GET, "/created", "", {}, "new"},
      {kMETHOD_GET, "/raise?a=1", "", {}, ""},
  };
  for (const Exchange& exchange : exchanges) {
    SCOPED_TRACE(exchange.method.ToNarrowString() + " " + exchange.path);
    const auto overSockets = ThroughTheClient(exchange);
    const auto inProcessAnswer = InProcess(exchange);
    // Either helper can give null, so both are checked before their fields are read.
    ASSERT_TRUE(overSockets);
    ASSERT_TRUE(inProcessAnswer);
    EXPECT_EQ(overSockets->Status, inProcessAnswer->Status);
    EXPECT_EQ(test::TextOf(overSockets->Payload), test::TextOf(inProcessAnswer->Payload));
    EXPECT_EQ(overSockets->GetHeaderValue(S("X-SERVICE")), inProcessAnswer->GetHeaderValue(S("X-SERVICE")));
    // Looking in one answer is enough, as the line above has already compared the two bodies.
    EXPECT_NE(test::TextOf(inProcessAnswer->Payload).find(exchange.shows), std::string::npos)
        << test::TextOf(inProcessAnswer->Payload);
  }
  // The answers carry what the services read, so equal answers mean equal requests.
  const auto described = InProcess({kMETHOD_GET, "/describe/1?a=1&b=2", "", {}, ""});
  // The whole text is compared once, which pins the parts that the rows only sample: the port in
  // the host, the captured "1" from the pattern, and an empty body for a GET without a payload.
  EXPECT_EQ(test::TextOf(described->Payload),
            "method GET\nresource /describe/1\nhost 127.0.0.1:" + std::to_string(socketServer.GetPort()) +
                "\nmatch 1\nbody \narguments a=1 b=2\nfirst a 1");
  EXPECT_EQ(InProcess({kMETHOD_GET, "/raise", "", {}, ""})->Status, kHTTPStatus_InternalServerError);
}

}  // namespace
}  // namespace keln
