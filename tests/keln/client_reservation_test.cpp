// The length a server announces for a body is a hint: a request whose server announces
// far more than it sends holds about what came, not what was announced, while it waits
// and once the body is in.
#include <gtest/gtest.h>
#include <morva/config/ClientIdentity.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "HttpPeer.h"
#include "keln/Client.h"
#include "support/HeapInUse.h"
#include "support/PeerClientTest.h"
#include "support/ResponseWaiter.h"
#include "win/WinHTTP.h"

namespace keln {
namespace {

using test::HeapInUse;
using test::ResponseWaiter;

// Just under 2 GiB, as much as a 32-bit length can announce with room for one byte more.
constexpr std::size_t kAnnounced = 2147483000;
constexpr std::size_t kSent = 1024;
// What the client may reserve from an announced length before the bytes come, and a
// margin for what else the process allocates meanwhile.
constexpr std::size_t kHintedReservation = std::size_t{8} << 20;
constexpr std::size_t kMargin = std::size_t{1} << 20;
constexpr auto kTimeout = std::chrono::seconds(30);

double Mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

class ClientReservationTest : public test::PeerClientTest {
 protected:
  static void SetUpTestSuite() { StartPeer(u"Reservation Test"); }

  // How many requests the peer holds open after sending them their first bytes.
  static int Stalled() { return std::stoi(test::PayloadText(Get("/stalled"))); }
};

TEST_F(ClientReservationTest, ARequestWhoseServerAnnouncesMoreThanItSendsHoldsWhatCame) {
  struct Case {
    const char* what;
    std::string path;
    // The least the request holds once its head is in; the heap is watched until then.
    std::size_t held;
  };
  const Case cases[] = {
      {"Content-Length", "/stall?size=" + std::to_string(kAnnounced) + "&after=" + std::to_string(kSent),
       kMargin},
      {"UNCOMPRESSED-CONTENT-LENGTH, gzip",
       "/stall_gzip?inflated=" + std::to_string(kAnnounced) + "&after=" + std::to_string(kSent), kSent},
  };
  // The client's threads, and what they allocate once, exist before the first figure.
  ASSERT_EQ(test::PayloadText(Get("/fixed?size=10")).size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Stalled(), 0);
    const std::size_t before = HeapInUse();
    ResponseWaiter waiter;
    const Guid id = Guid::CreateUnique();
    ASSERT_TRUE(GET(id, waiter.Callback(), ImmutableString::Create(sPeer->Url(c.path)), HeaderMap(),
                    Configuration()));
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (Stalled() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(Stalled(), 1);
    // The peer has sent the head and the first bytes; the client takes them a moment later.
    std::size_t held = 0;
    for (;;) {
      const std::size_t now = HeapInUse();
      held = now > before ? now - before : 0;
      if (held >= c.held || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::yield();
    }
    std::printf("[ figure ] %s: %zu bytes announced, %zu sent: %.2f MiB of heap held in flight\n", c.what,
                kAnnounced, kSent, Mebibytes(held));
    EXPECT_LE(held, kHintedReservation + kMargin);
    EXPECT_EQ(waiter.Calls(), 0);

    TryToCancelRequest(id);
    const auto response = waiter.Wait(kTimeout);
    ASSERT_NE(response, nullptr);
    EXPECT_NE(response->Status, kHTTPStatus_OK);  // never a success: the body did not arrive whole
    // A later request's callback has come: the first one was called once.
    ASSERT_EQ(test::PayloadText(Get("/fixed?size=10")).size(), 10u);
    EXPECT_EQ(waiter.Calls(), 1);
    while (Stalled() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
}

std::string Gzipped(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The inflated length a head announces is a hint as well: a whole body of 1 KiB that says
// it inflates to 2 GiB is inflated into a body that holds about what it inflated to.
TEST(ClientReservationHintTest, AnAnnouncedInflatedLengthReservesNoMoreThanTheHintedReservation) {
  // Bytes that hardly compress, so that about 1 KiB arrives.
  std::string plain(kSent, '\0');
  std::uint32_t state = 1;
  for (char& byte : plain) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  const std::string gzipped = Gzipped(plain);
  for (const char* name :
       {"Uncompressed-Content-Length", "X-Uncompressed-Content-Length", "NTCOENT-LENGTH"}) {
    SCOPED_TRACE(name);
    Configuration configuration;
    configuration.DecompressResponse = true;
    win::WinRequest request(configuration, Guid::CreateUnique(), CompletionCallback(),
                            ImmutableString::Create("http://127.0.0.1/"), HeaderMap(), PayloadPtr());
    for (std::string line : {std::string("HTTP/1.1 200 OK"), std::string("Content-Encoding: gzip"),
                             std::string(name) + ": " + std::to_string(kAnnounced),
                             "Content-Length: " + std::to_string(gzipped.size())}) {
      request.ReceiveHeader(line.data(), line.size());
    }
    const std::size_t before = HeapInUse();
    request.ReceivePayload(gzipped.data(), gzipped.size());
    const std::size_t now = HeapInUse();
    const std::size_t held = now > before ? now - before : 0;
    std::printf("[ figure ] %s: %zu bytes announced, %zu gzipped bytes inflated to %zu: %.2f MiB held\n",
                name, kAnnounced, gzipped.size(), plain.size(), Mebibytes(held));
    morva::threads::MutexLock hold(request.ResponseMutex);
    ASSERT_NE(request.Body, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.Body->data()), request.Body->size()), plain);
    EXPECT_LE(request.Body->capacity(), kHintedReservation);
    EXPECT_LE(held, kHintedReservation + kMargin);
  }
}

}  // namespace
}  // namespace keln
