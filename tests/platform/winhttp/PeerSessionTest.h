// The fixture of the layer's suites: one scripted peer for all tests of a suite, a fresh
// asynchronous session for each test.
#pragma once

#include <gtest/gtest.h>
#include <winhttp.h>

#include <memory>
#include <string>

#include "Exchange.h"
#include "HttpPeer.h"

namespace winhttp_test {

class PeerSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sPeer = new peers::HttpPeer(); }
  static void TearDownTestSuite() {
    delete sPeer;
    sPeer = nullptr;
  }
  void SetUp() override {
    mSession = OpenSession();
    ASSERT_NE(mSession, nullptr);
  }
  void TearDown() override { WinHttpCloseHandle(mSession); }

  // Runs one request to its end.
  std::unique_ptr<Exchange> RunToEnd(const std::string& inUrl, ExchangeOptions inOptions = {}) {
    auto exchange = std::make_unique<Exchange>(mSession, inUrl, std::move(inOptions));
    EXPECT_TRUE(exchange->Send());
    EXPECT_TRUE(exchange->WaitDone());
    return exchange;
  }

  static inline peers::HttpPeer* sPeer = nullptr;
  HINTERNET mSession = nullptr;
};

}  // namespace winhttp_test
