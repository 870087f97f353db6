// keln-test-label: thread
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "morva/config/ClientIdentity.h"

namespace {

using namespace morva::config;

morva::UTF16String U(const char16_t* text) { return morva::UTF16String(text); }

// The identity is shared by the whole process, so it is cleared on both sides of each test to keep
// values from leaking between them.
class ClientIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetClientIdentity(); }
  void TearDown() override { ResetClientIdentity(); }
};

TEST_F(ClientIdentityTest, NameIsInitializedOnlyOnceSet) {
  EXPECT_FALSE(IsClientNameInitialized());
  EXPECT_TRUE(GetClientName().empty());
  // Only the name counts as initialising: a version set alone leaves the answer false.
  SetClientVersion(U(u"2.1"));
  EXPECT_FALSE(IsClientNameInitialized());
  SetClientName(U(u"Demo Client"));
  SetClientBuildNumber(U(u"77"));
  SetClientPlatform(U(u"Linux x86_64"));
  EXPECT_TRUE(IsClientNameInitialized());
  EXPECT_EQ(GetClientName(), U(u"Demo Client"));
  EXPECT_EQ(GetClientVersion(), U(u"2.1"));
  EXPECT_EQ(GetClientBuildNumber(), U(u"77"));
  EXPECT_EQ(GetClientPlatform(), U(u"Linux x86_64"));
  ResetClientIdentity();
  EXPECT_FALSE(IsClientNameInitialized());
  EXPECT_TRUE(GetClientPlatform().empty());
}

TEST_F(ClientIdentityTest, ReadersOnOtherThreadsSeeWholeValues) {
  // The names differ in length, 17 and 26 characters, so a mix of the two would match neither.
  const morva::UTF16String names[] = {U(u"first client name"), U(u"second, longer client name")};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const morva::UTF16String name = GetClientName();
        // Empty is a valid reading, because a reader may run before the first SetClientName.
        if (!name.empty() && name != names[0] && name != names[1]) ++torn;
      }
    });
  }
  for (int i = 0; i < 5000; ++i) SetClientName(names[i % 2]);
  // Must come before the joins, since readers loop until they see it.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
