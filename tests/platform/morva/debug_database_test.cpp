// keln-test-label: thread
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "morva/debug/DebugDatabase.h"

namespace {

using morva::ToNarrowString;
using morva::ToUTF8String;
using morva::debug::DebugDatabase;

// The default fallback is a text that no test stores, so a missing entry can be told from one
// whose value is empty.
std::string Entry(const char* key, const char* fallback = "<absent>") {
  return ToNarrowString(DebugDatabase::Instance().GetEntry(key, fallback));
}

TEST(DebugDatabase, SetGetAndRemoveInBothForms) {
  DebugDatabase& database = DebugDatabase::Instance();
  EXPECT_EQ(&database, &DebugDatabase::Instance());
  // The database is one object for the whole process, so this relies on no earlier test leaving
  // test.key behind. The removals at the end of the test keep that true.
  EXPECT_FALSE(database.HasEntry("test.key"));
  EXPECT_EQ(Entry("test.key", "fallback"), "fallback");
  EXPECT_EQ(ToNarrowString(database.GetEntry(ToUTF8String("test.key"), ToUTF8String("other"))), "other");

  database.SetEntry("test.key", "value");
  EXPECT_TRUE(database.HasEntry("test.key"));
  EXPECT_EQ(Entry("test.key"), "value");
  database.SetEntry(ToUTF8String("test.key"), ToUTF8String("replaced \xC3\xA9"));
  EXPECT_EQ(ToNarrowString(database.GetEntry(ToUTF8String("test.key"), ToUTF8String(""))),
            "replaced \xC3\xA9");

  // An empty value is an entry, not its absence.
  database.SetEntry("test.empty", "");
  EXPECT_TRUE(database.HasEntry("test.empty"));
  EXPECT_EQ(Entry("test.empty"), "");

  database.RemoveEntry("test.key");
  database.RemoveEntry(ToUTF8String("test.empty"));
  // Removing a key that was never set must simply do nothing.
  database.RemoveEntry("test.never-set");
  EXPECT_FALSE(database.HasEntry("test.key"));
  EXPECT_FALSE(database.HasEntry("test.empty"));
  EXPECT_EQ(Entry("test.key"), "<absent>");
}

TEST(DebugDatabase, NullTextsAreEmpty) {
  DebugDatabase& database = DebugDatabase::Instance();
  database.SetEntry("test.null", nullptr);
  // Entry would answer "<absent>" for a missing key, so the empty result shows that a null value
  // was stored as an empty one.
  EXPECT_EQ(Entry("test.null"), "");
  EXPECT_EQ(ToNarrowString(database.GetEntry("test.missing", nullptr)), "");
  database.RemoveEntry("test.null");
}

TEST(DebugDatabase, ConcurrentUse) {
  DebugDatabase& database = DebugDatabase::Instance();
  constexpr int kThreads = 6;
  constexpr int kRounds = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&database, t] {
      // Each thread has a key of its own, so its reads after a set or a remove have one right
      // answer whatever the others do.
      const std::string own = "test.thread." + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = std::to_string(i);
        database.SetEntry(own.c_str(), value.c_str());
        EXPECT_EQ(Entry(own.c_str()), value);
        database.SetEntry("test.shared", value.c_str());
        // Other threads may have overwritten the value by now, so only its presence can be
        // checked. No thread removes this key.
        EXPECT_NE(Entry("test.shared"), "<absent>");
        database.RemoveEntry(own.c_str());
        EXPECT_FALSE(database.HasEntry(own.c_str()));
      }
      database.SetEntry(own.c_str(), "done");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Entry(("test.thread." + std::to_string(t)).c_str()), "done");
  const std::string shared = Entry("test.shared");
  // The last write of each thread to the shared key is "399", so whichever thread finishes last
  // leaves that value.
  EXPECT_EQ(shared, std::to_string(kRounds - 1));
}

// Runs in a child started with MORVA_DEBUG_DB set.
TEST(DebugDatabaseEnvironmentChild, EntriesFromTheEnvironment) {
  if (!morva::testing::InChildProcess()) GTEST_SKIP() << "runs in the child of EntriesComeFromTheEnvironment";
  // The expectations fix how the variable is split. Entries end at a semicolon, and the first
  // equals sign parts key from value, so "equals=a=b=c" gives "a=b=c". Spaces are kept on both
  // sides, a repeated key takes its later value, and the last entry needs no semicolon after it.
  // Parts without an equals sign or with an empty key give no entry.
  EXPECT_EQ(Entry("TraceSyslog"), "10.0.0.7");
  EXPECT_EQ(Entry("empty"), "");
  EXPECT_EQ(Entry("repeated"), "second");
  EXPECT_EQ(Entry("equals"), "a=b=c");
  EXPECT_EQ(Entry(" spaced key "), " spaced value ");
  EXPECT_EQ(Entry("last"), "end");
  EXPECT_FALSE(DebugDatabase::Instance().HasEntry("noequals"));
  EXPECT_FALSE(DebugDatabase::Instance().HasEntry(""));
  morva::testing::FinishChild();
}

TEST(DebugDatabaseEnvironment, EntriesComeFromTheEnvironment) {
  // The checks run in the child, and this process compares only the outcome. The variable is set
  // for the child alone, so its entries do not show up in the database that the other tests here
  // use.
  EXPECT_EQ(morva::testing::RunTestInChild(
                "DebugDatabaseEnvironmentChild.EntriesFromTheEnvironment",
                {"MORVA_DEBUG_DB=TraceSyslog=10.0.0.7;empty=;repeated=first;noequals;;=nokey;equals=a=b=c;"
                 " spaced key = spaced value ;repeated=second;last=end"}),
            morva::testing::kChildPassed);
}

}  // namespace
