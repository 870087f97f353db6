// How far the server's resident memory rises while it is sent gzip multipart bombs: 1 MiB
// bodies that inflate to 1 GiB of one form field, one at a time and 8 at once, with the
// server's default limits. A legitimate gzip form of the same shape, 8 MiB inflated, is
// the reference. Pass the counts to run as arguments (default: 1 8).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "keln/Vocabulary.h"
#include "keln/server/Server.h"
#include "support/GzipBomb.h"
#include "support/ResidentMemory.h"
#include "support/ServerTesting.h"
#include "support/ServiceDoubles.h"

namespace {

using keln::test::Fetched;

// Answers with the number of arguments the request carries.
boost::shared_ptr<keln::http::server::Service> CountingService() {
  return keln::test::MakeService([](const boost::shared_ptr<keln::http::server::Request>& request,
                                    const boost::shared_ptr<keln::http::server::MutableResponse>& response,
                                    const keln::http::server::ServiceCompletion& done) {
    response->SetPayload(keln::test::PayloadOf(std::to_string(request->GetArguments().size())));
    done(response);
  });
}

Fetched Post(const std::string& url, const std::string& body) {
  keln::test::FetchOptions options;
  options.method = "POST";
  options.hasBody = true;
  options.body = body;
  options.headers = {"Content-Type: multipart/form-data; boundary=XB", "Content-Encoding: gzip"};
  options.timeoutSeconds = 120;
  return keln::test::Fetch(url, options);
}

// Sends `count` copies of the body at once; prints the peak growth of resident memory.
void Run(const char* what, const std::string& url, const std::string& body, int count) {
  std::vector<Fetched> answers(static_cast<std::size_t>(count));
  const keln::test::PeakResidentGrowth growth;
  if (!growth.Usable()) std::fprintf(stderr, "the peak of resident memory cannot be restarted here\n");
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < count; ++i)
    senders.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = Post(url, body); });
  for (std::thread& sender : senders) sender.join();
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int answered = 0;
  std::string fields;
  for (const Fetched& answer : answers) {
    if (answer.error == CURLE_OK && answer.status == 200) ++answered;
    fields = answer.body;
  }
  std::printf("  %-34s x%d: peak resident growth %7.1f MiB, %8.1f ms, %d/%d answered 200, fields seen: %s\n",
              what, count, static_cast<double>(growth.Bytes()) / (1 << 20), elapsed, answered, count,
              fields.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 8};

  keln::http::server::Server server(0, true);
  server.RegisterService(keln::ImmutableString::Create("/form"), CountingService());
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/form";
  const std::string bomb = keln::test::MultipartGzipBomb(1024);
  const std::string form = keln::test::MultipartGzipBomb(8);
  std::printf(
      "gzip multipart bodies to keln's Server (bound %zu MiB): bomb %zu KiB -> 1 GiB, form %zu KiB -> 8 "
      "MiB\n",
      server.GetLimits().MaxInflatedBodyBytes >> 20, bomb.size() >> 10, form.size() >> 10);
  Post(url, form);  // warm-up: threads, pools, the connection path
  for (const int count : counts) {
    Run("legitimate form (reference)", url, form, count);
    Run("bomb", url, bomb, count);
  }
  server.Stop();
  return 0;
}
