#pragma once

#include <gtest/gtest.h>
#include <keln/Client.h>
#include <morva/config/ClientIdentity.h>

#include <boost/shared_ptr.hpp>
#include <string>

#include "HttpPeer.h"
#include "support/ResponseWaiter.h"

namespace keln::test {

// A suite whose tests send keln's client to one scripted peer, started once for the
// suite by the suite's own SetUpTestSuite.
class PeerClientTest : public ::testing::Test {
 protected:
  static void StartPeer(const morva::UTF16String& clientName) {
    morva::config::SetClientName(clientName);
    sPeer = new peers::HttpPeer();
  }
  static void TearDownTestSuite() {
    delete sPeer;
    sPeer = nullptr;
  }

  // The response to a GET of the peer's path; null when none came in time.
  static boost::shared_ptr<Response> Get(const std::string& path) {
    ResponseWaiter waiter;
    EXPECT_TRUE(GET(Guid::CreateUnique(), waiter.Callback(), ImmutableString::Create(sPeer->Url(path)),
                    HeaderMap(), Configuration()))
        << path;
    return waiter.Wait();
  }

  static inline peers::HttpPeer* sPeer = nullptr;
};

}  // namespace keln::test
