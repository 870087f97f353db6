// A 100 MiB response body goes out from the caller's bytes, without a copy.
#include <gtest/gtest.h>

#include <fstream>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

struct Download {
  std::size_t bytes = 0;
  std::size_t peakResident = 0;
  bool intact = true;
};

size_t Count(char* data, size_t size, size_t count, void* target) {
  auto* d = static_cast<Download*>(target);
  for (size_t i = 0; i < size * count; ++i)
    d->intact &= data[i] == static_cast<char>('a' + (d->bytes + i) % 26);
  d->bytes += size * count;
  d->peakResident = std::max(d->peakResident, ResidentBytes());
  return size * count;
}

TEST(PionLargeBody, HundredMebibytesGoOutWithBoundedMemory) {
  constexpr std::size_t kSize = 100u * 1024 * 1024;
  std::unique_ptr<char[]> body(new char[kSize]);
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>('a' + i % 26);
  TestServer t;
  const char* bytes = body.get();
  t.server.add_resource(
      "/big", [bytes](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
        auto writer = pion::http::response_writer::create(
            conn, request, [conn](const boost::system::error_code&) { conn->finish(); });
        writer->write_no_copy(bytes, kSize / 2);
        writer->write_no_copy(bytes + kSize / 2, kSize - kSize / 2);
        writer->send();
      });
  t.Start();
  CurlClient warmUp;  // the first fetch loads what libcurl and the I/O threads need
  EXPECT_EQ(warmUp.Fetch(t.Url("/none")).status, 404);

  [[maybe_unused]] const std::size_t baseline = ResidentBytes();
  Download d;
  CurlClient client;
  const Fetched f = client.Fetch(t.Url("/big"), [&d](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Count);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d);
  });
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(d.bytes, kSize);
  EXPECT_TRUE(d.intact);
  EXPECT_NE(f.head.find("Content-Length: 104857600\r\n"), std::string::npos);
  // A copy of the body would add 100 MiB; allow for buffers and allocator slack. The
  // address sanitizer's quarantine keeps libcurl's freed buffers resident, so there the
  // figure says nothing.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(d.peakResident - std::min(baseline, d.peakResident), 24u * 1024 * 1024);
#endif
}

}  // namespace
}  // namespace pion_test
