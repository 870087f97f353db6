// Form fields parsed from one request are bounded in count and bytes: past either bound
// the answer is 413 and a close, and the memory a body of separators costs stays small.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "PionTestSupport.h"

namespace pion_test {
namespace {

constexpr std::size_t kRequestMax = std::size_t{1} << 30;

std::size_t StatusKibibytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoul(line.substr(prefix.size()));
  }
  return 0;
}

// Resets the peak resident size to the current one; false where the kernel refuses.
bool ResetPeakResident() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

pion::http::server::request_handler_t CountFields() {
  return [](const pion::http::request_ptr& request, const pion::tcp::connection_ptr& conn) {
    WriteText(request, conn, std::to_string(request->get_queries().size()));
  };
}

std::string FormPost(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(PionFormBounds, EightMebibytesOfSeparatorsCostLittleMemory) {
  TestServer t;
  t.server.set_max_content_length(kRequestMax);
  t.server.add_resource("/f", CountFields());
  t.Start();
  {
    RawClient warmUp(t.Port());  // the first request loads what the I/O threads need
    ASSERT_TRUE(warmUp.Send(FormPost("/f", "a=1")));
    std::string all;
    ASSERT_TRUE(warmUp.ReadUntilClosed(all));
  }
  const std::string request = FormPost("/f", "a=" + std::string(8u * 1024 * 1024 - 2, ','));
  if (!ResetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const std::size_t baseline = StatusKibibytes("VmRSS");
  RawClient raw(t.Port());
  ASSERT_TRUE(raw.Send(request));
  std::string all;
  ASSERT_TRUE(raw.ReadUntilClosed(all, std::chrono::seconds(60)));
  const std::size_t peak = StatusKibibytes("VmHWM");
  const std::size_t growth = peak - std::min(baseline, peak);
  std::printf("peak resident growth for 8 MiB of separators: %zu KiB; answer: %s\n", growth,
              all.substr(0, all.find("\r\n")).c_str());
  EXPECT_EQ(all.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << all.substr(0, 200);
  // The address sanitizer's shadow and quarantine make the figure meaningless there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(growth, 64u * 1024);
#endif
}

}  // namespace
}  // namespace pion_test
