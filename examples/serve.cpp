// Serves two services with keln's HTTP server on 127.0.0.1 until interrupted:
//   /hello                a path service (also answers the paths below it)
//   /items/<number>       a pattern service, naming the number it matched
//   serve [PORT]          port 0 (the default) lets the system choose; the first line
//                         printed is "PORT <port>"
#include <keln/keln.h>

#include <boost/make_shared.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using keln::http::server::MutableResponse;
using keln::http::server::Request;
using keln::http::server::Service;
using keln::http::server::ServiceCompletion;

// Wraps the text without a second copy of it: the payload points straight into a shared string and
// holds that string as its owner, so the bytes live as long as the payload does.
keln::PayloadPtr TextPayload(const std::string& text) {
  auto bytes = std::make_shared<std::string>(text);
  auto payload = morva::allocator::RecycledMemory::Create(0);
  // Comes before the fields are set, so that it acts on the payload's own memory and not on the
  // string's bytes.
  payload->Free();
  payload->data = reinterpret_cast<unsigned char*>(bytes->data());
  payload->size = bytes->size();
  // Without this reference the string would die when the function returns and data would dangle.
  payload->owner = bytes;
  return payload;
}

// Fills in the response and completes it before returning, on the thread that called the service.
// Status, header and payload are set first because done hands the response over.
void AnswerText(const boost::shared_ptr<MutableResponse>& response, const ServiceCompletion& done,
                const std::string& text) {
  response->SetStatus(keln::kHTTPStatus_OK);
  response->AddHeader(keln::kHEADER_CONTENT_TYPE, morva::utility::ImmutableString::Create("text/plain"));
  response->SetPayload(TextPayload(text));
  done(response);
}

class HelloService : public Service {
 public:
  void FulfillResource(const boost::shared_ptr<Request>& request,
                       const boost::shared_ptr<MutableResponse>& response,
                       const ServiceCompletion& done) override {
    AnswerText(response, done,
               "hello from keln, you asked for " + request->GetResource().ToNarrowString() + "\n");
  }
};

class ItemService : public Service {
 public:
  void FulfillResource(const boost::shared_ptr<Request>& request,
                       const boost::shared_ptr<MutableResponse>& response,
                       const ServiceCompletion& done) override {
    const auto match = request->GetRegexMatch();
    // Group 1 is the digits in the pattern, so /items/42 answers "item 42"; a request that carries
    // no match answers "item ?".
    AnswerText(response, done, "item " + (match ? (*match)[1].str() : std::string("?")) + "\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const long port = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  // "80x" leaves end at the x and is refused. An empty argument leaves end at a null character
  // just as a good number does, so it needs its own test. With no argument end stays null, and the
  // argc test keeps it from being read.
  if (argc == 2 && (*argv[1] == '\0' || *end != '\0' || port < 0 || port > 65535)) {
    std::fprintf(stderr, "serve: the port must be a number from 0 to 65535\n");
    return 2;
  }

  // Block the signals before any thread starts, so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, which is why this precedes the
  // server.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  keln::http::server::Server server(static_cast<unsigned short>(port), true, -1);
  server.RegisterService(morva::utility::ImmutableString::Create("/hello"),
                         boost::make_shared<HelloService>());
  server.RegisterService(boost::regex("/items/([0-9]+)"), boost::make_shared<ItemService>());
  if (!server.Start()) {
    std::fprintf(stderr, "serve: cannot listen on port %ld\n", port);
    return 1;
  }
  // Printed after Start because, with port 0, the number is not known until the system has chosen
  // one.
  std::printf("PORT %u\n", static_cast<unsigned>(server.GetPort()));
  std::printf("serve: http://127.0.0.1:%u/hello and http://127.0.0.1:%u/items/<number>; Ctrl-C stops\n",
              static_cast<unsigned>(server.GetPort()), static_cast<unsigned>(server.GetPort()));
  // Output to a pipe is buffered in full, so a program waiting for the PORT line would not see it
  // while main blocks below.
  std::fflush(stdout);

  int received = 0;
  // The signal is taken as an ordinary return on the main thread, so Stop runs outside any signal
  // handler.
  sigwait(&signals, &received);
  server.Stop();
  return 0;
}
