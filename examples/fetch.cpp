// Fetches one URL through keln and prints the status, the response headers and the
// size of the body.
//   fetch URL
#include <keln/keln.h>
#include <morva/config/ClientIdentity.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  morva::config::SetClientName(u"keln fetch");
  morva::config::SetClientVersion(u"1.0");
  morva::config::SetClientPlatform(u"Linux");

  std::mutex mutex;
  std::condition_variable answered;
  boost::shared_ptr<keln::Response> response;
  const bool accepted = keln::GET(
      morva::utility::Guid::CreateUnique(),
      [&](const morva::utility::Guid&, const boost::shared_ptr<keln::Response>& delivered) {
        std::lock_guard<std::mutex> hold(mutex);
        response = delivered;
        answered.notify_all();
      },
      morva::utility::ImmutableString::Create(argv[1]), keln::HeaderMap(), keln::Configuration());
  if (!accepted) {
    std::fprintf(stderr, "fetch: the request was refused (is it an http or https URL?)\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    answered.wait(hold, [&] { return response != nullptr; });
  }
  std::printf("status: %d\n", static_cast<int>(response->Status));
  if (response->UnderlyingLibraryError != 0)
    std::printf("transport error: %d\n", response->UnderlyingLibraryError);
  // In map order; the status line is an entry of its own, without a value.
  for (const auto& [name, value] : response->Headers) {
    if (value.IsNull()) {
      std::printf("%s\n", name.Text());
    } else {
      std::printf("%s: %s\n", name.Text(), value.Text());
    }
  }
  std::printf("body: %zu bytes\n", response->Payload ? response->Payload->size : std::size_t{0});
  keln::Shutdown();
  return response->Status >= 200 && response->Status < 400 ? 0 : 1;
}
