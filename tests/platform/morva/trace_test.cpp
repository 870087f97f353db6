/*
 * Checks how a settings string decides which trace lines pass, how it reads back, how changes to
 * it are counted and what reaches an installed master handler. Settings and handler are set
 * through free functions and outlast a test, so tests put their own in place and undo them
 * afterwards. Settings that come from the environment are checked in a child process: one test
 * starts it with MORVA_TRACE set, and its partner, skipped in an ordinary run, makes the checks
 * there.
 */
#include "morva/debug/Trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "morva/debug/TraceHandler.h"
#include "platform/morva/support/RecordingTraceHandler.h"

namespace {

using morva::debug::GetTraceSettings;
using morva::debug::SetTraceSettings;
using morva::debug::Trace;
using morva::debug::TraceChangeCount;
using morva::debug::TraceEnabled;

using RecordingHandler = morva_test::RecordingTraceHandler;

class TraceTest : public ::testing::Test {
 protected:
  // Clears the settings even after a failed assertion, so a category enabled by one test is not
  // still enabled in the next. It does not remove a handler; tests that install one do that
  // themselves.
  void TearDown() override { SetTraceSettings(""); }
};

// One row of the table: the settings are applied first, then the other fields form the query and
// the answer expected from it.
struct EnabledCase {
  const char* settings;
  const char* category;
  int level;
  bool useWildcards;
  bool enabled;
};

// The level in an entry is an inclusive upper bound: with "keln:6" level 6 passes and level 7 does
// not. Without a wildcard the whole name has to match, with case, so neither "kel" nor "kelnx" is
// enabled by it.
TEST_F(TraceTest, SettingsDecideWhichLinesPass) {
  const EnabledCase cases[] = {
      {"keln:6", "keln", 0, true, true},
      {"keln:6", "keln", 6, true, true},
      {"keln:6", "keln", 7, true, false},
      {"keln:6", "kelnx", 0, true, false},
      {"keln:6", "kel", 0, true, false},
      {"keln:6", "KELN", 0, true, false},
      {"keln:6", "keln::HTTP", 0, true, false},
      {"", "keln", 0, true, false},
      // Patterns match categories with their prefix, and only with wildcards asked for.
      {"RecoverableErrorProcessor.*:10", "RecoverableErrorProcessor.Retry", 10, true, true},
      {"RecoverableErrorProcessor.*:10", "RecoverableErrorProcessor.Retry", 11, true, false},
      {"RecoverableErrorProcessor.*:10", "RecoverableErrorProcessor.", 3, true, true},
      {"RecoverableErrorProcessor.*:10", "RecoverableErrorProcessor", 3, true, false},
      {"RecoverableErrorProcessor.*:10", "RecoverableErrorProcessor.Retry", 3, false, false},
      {"*:2", "anything", 2, true, true},
      {"*:2", "", 2, true, true},
      // An exact setting wins over every pattern, also when it is lower.
      {"keln*:9,keln::HTTP:1", "keln::HTTP", 5, true, false},
      {"keln::HTTP:1,keln*:9", "keln::HTTP", 1, true, true},
      {"keln*:9,keln::HTTP:1", "keln::Server", 5, true, true},
      {"keln*:9,keln::HTTP:1", "keln::HTTP", 5, false, false},
      {"keln*:9,keln::HTTP:1", "keln::HTTP", 1, false, true},
      // A longer pattern wins over a shorter one, whatever their order.
      {"k*:1,keln*:8", "keln.x", 8, true, true},
      {"keln*:8,k*:1", "keln.x", 8, true, true},
      {"keln*:1,k*:8", "keln.x", 8, true, false},
      {"keln*:1,k*:8", "kx", 8, true, true},
      // Of two entries for one category the last counts.
      {"keln:2,keln:7", "keln", 7, true, true},
      {"keln:7,keln:2", "keln", 7, true, false},
      // Spaces around names and levels, and categories with "::".
      {" keln::HTTP : 4 , other:1", "keln::HTTP", 4, true, true},
      // Malformed entries are ignored, the others still count.
      {"keln,other:3", "other", 3, true, true},
      {"keln,other:3", "keln", 0, true, false},
      {"keln:,other:3", "keln", 0, true, false},
      {"keln:x,other:3", "keln", 0, true, false},
      {"keln:6x,other:3", "keln", 0, true, false},
      {"keln:-1,other:3", "keln", 0, true, false},
      {":5,other:3", "", 0, true, false},
      {"keln:99999999999999999999,other:3", "keln", 0, true, false},
      {",,,keln:1,,", "keln", 1, true, true},
  };
  // Setting the text replaces the earlier entries, so no row depends on the one before it. The
  // message spells out the row because all rows share this one expectation.
  for (const EnabledCase& c : cases) {
    SetTraceSettings(c.settings);
    EXPECT_EQ(TraceEnabled(c.category, c.level, c.useWildcards), c.enabled)
        << "settings \"" << c.settings << "\", category \"" << c.category << "\", level " << c.level
        << ", wildcards " << c.useWildcards;
  }
}

// With only "keln:3" set, no entry fits the empty name and even level 0 is off. The pattern "*"
// has an empty prefix, which fits the empty name too.
TEST_F(TraceTest, NullCategoryIsTheEmptyOne) {
  SetTraceSettings("keln:3");
  EXPECT_FALSE(TraceEnabled(nullptr, 0, true));
  SetTraceSettings("*:3");
  EXPECT_TRUE(TraceEnabled(nullptr, 0, true));
}

TEST_F(TraceTest, SettingsReadBackAsTheAcceptedEntries) {
  // The spaces around "keln : 6" go, "bad" has no level and "x:" an empty one, so both drop out.
  // The later keln:7 changes the level but keeps the first entry's place, which puts it ahead of
  // the pattern.
  SetTraceSettings(" keln : 6 ,bad, RecoverableErrorProcessor.*:10,keln:7,x:");
  EXPECT_EQ(GetTraceSettings(), "keln:7,RecoverableErrorProcessor.*:10");
  SetTraceSettings("");
  EXPECT_EQ(GetTraceSettings(), "");
}

TEST_F(TraceTest, EveryChangeMovesTheCount) {
  std::int32_t count = TraceChangeCount();
  // Compares with the count seen last and then remembers the new one, so a call reports only
  // changes made since the call before it.
  const auto moved = [&count] {
    const std::int32_t now = TraceChangeCount();
    const bool differs = now != count;
    count = now;
    return differs;
  };
  SetTraceSettings("keln:6");
  EXPECT_TRUE(moved());
  SetTraceSettings("keln:6");  // the same text again is still a change
  EXPECT_TRUE(moved());
  SetTraceSettings("");
  EXPECT_TRUE(moved());
  // Nothing happened since the previous call, so this shows that reading the count does not move
  // it.
  EXPECT_FALSE(moved());

  // The handler lives in this test's frame and is installed by address, so it has to be removed
  // before the test returns.
  RecordingHandler handler;
  morva::debug::InstallMasterTraceHandler(&handler);
  EXPECT_TRUE(moved());
  morva::debug::RemoveMasterTraceHandler();
  EXPECT_TRUE(moved());
  // Reading the settings or tracing changes nothing.
  GetTraceSettings();
  Trace(0, "keln", "text");
  EXPECT_FALSE(moved());
  // Sites start from -1, which the count never is.
  EXPECT_NE(TraceChangeCount(), -1);
}

TEST_F(TraceTest, TraceReachesTheMasterOnlyWhenEnabled) {
  RecordingHandler handler;
  morva::debug::InstallMasterTraceHandler(&handler);
  SetTraceSettings("keln:6");
  // Of the five calls two pass: level 6 at the bound and level 3 given as std::string. The others
  // fail on level, on category and on the cleared settings.
  Trace(6, "keln", "passes\r\n");
  Trace(7, "keln", "too detailed\r\n");
  Trace(0, "other", "not traced\r\n");
  Trace(3, std::string("keln"), std::string("narrow strings\r\n"));
  SetTraceSettings("");
  Trace(0, "keln", "off again\r\n");
  morva::debug::RemoveMasterTraceHandler();

  const std::vector<std::string> lines = handler.Lines();
  // A fatal check, because the lines below index the vector.
  ASSERT_EQ(lines.size(), 2u);
  // Searches within the line, so whatever it carries before the category does not matter here.
  EXPECT_NE(lines[0].find("keln(6): passes\r\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("keln(3): narrow strings\r\n"), std::string::npos) << lines[1];
}

// Runs in a child started with MORVA_TRACE set.
TEST(TraceEnvironmentChild, SettingsFromTheEnvironment) {
  if (!morva::testing::InChildProcess())
    GTEST_SKIP() << "runs in the child of SettingsComeFromTheEnvironment";
  // No settings are made in this test before the read, so the text can only stem from the
  // environment. The entry "broken" has no level and is missing from what reads back.
  EXPECT_EQ(GetTraceSettings(), "keln:6,RecoverableErrorProcessor.*:10");
  EXPECT_TRUE(TraceEnabled("keln", 6, true));
  EXPECT_FALSE(TraceEnabled("keln", 7, true));
  EXPECT_TRUE(TraceEnabled("RecoverableErrorProcessor.Retry", 10, true));
  EXPECT_FALSE(TraceEnabled("RecoverableErrorProcessor.Retry", 10, false));
  morva::testing::FinishChild();
}

TEST(TraceEnvironment, SettingsComeFromTheEnvironment) {
  // The child is told its test by this string, so renaming the suite or the test above means
  // changing it here as well.
  EXPECT_EQ(morva::testing::RunTestInChild("TraceEnvironmentChild.SettingsFromTheEnvironment",
                                           {"MORVA_TRACE=keln:6,broken,RecoverableErrorProcessor.*:10"}),
            morva::testing::kChildPassed);
}

}  // namespace
