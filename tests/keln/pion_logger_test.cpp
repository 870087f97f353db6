// pion's messages reach keln's records, trace mirror and dialogs.
#include <gtest/gtest.h>
#include <morva/debug/Assert.h>
#include <morva/string/Strings.h>

#include <cstring>
#include <pion/logger.hpp>

#include "support/LogRecorder.h"
#include "support/TraceRecorder.h"

namespace keln {
namespace {

// Checks a logger whose messages become structured log records, mirrored trace lines and, for the
// two gravest levels, assert dialogs. The first test follows a name through construction, copying
// and assignment. The second installs a dialog handler and two recorders, logs one text per level
// and compares what reached the three outputs.
TEST(PionLogger, NamesAndConversions) {
  EXPECT_EQ(pion::logger().m_name, "pion");
  EXPECT_EQ(pion::logger(0).m_name, "");
  pion::logger named(std::string("scheduler"));
  pion::logger copy(named);
  pion::logger assigned;
  assigned = copy;
  // Self-assignment must keep the name. The check follows the whole chain, so a copy that lost the
  // name would fail it too.
  assigned = assigned;
  EXPECT_EQ(assigned.m_name, "scheduler");
  EXPECT_TRUE(static_cast<bool>(pion::logger(0)));
}

TEST(PionLogger, EachSeverityBecomesARecordWithItsTraceStackAndDialog) {
  struct Case {
    morva::logging::LogLevel level;
    bool stack;
    const char* dialog;  // null: none
  } cases[] = {
      {morva::logging::kLogLevel_Fatal, true, "Logged a critical error."},
      {morva::logging::kLogLevel_Error, true, "Logged an error."},
      {morva::logging::kLogLevel_Warning, false, nullptr},
      {morva::logging::kLogLevel_Information, false, nullptr},
      {morva::logging::kLogLevel_Debug, false, nullptr},
  };
  std::vector<std::string> dialogs;
  morva::debug::SetAssertDialogHandler([&](bool&, const morva::debug::AssertReport& report) {
    dialogs.push_back(std::string(report.expression) + "|" + report.message + "|" + report.function);
    return false;
  });
  test::LogRecorder logs;
  test::TraceRecorder traces("keln:9");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    dialogs.clear();
    // The level number makes the texts differ, so the trace count of 1 below holds although the
    // recorder keeps lines from earlier cases.
    const std::string text = "message at " + std::to_string(c.level);
    pion::logger(0).log(c.level, text);
    const auto records = logs.WithMessage("server");
    ASSERT_FALSE(records.empty());
    // The log recorder also outlives a single case, so the newest match is this one's record.
    const auto& record = records.back();
    EXPECT_EQ(record->level, c.level);
    EXPECT_STREQ(record->category, "keln");
    // The origin is a fixed place inside the logger, not the line of this test that called it.
    EXPECT_STREQ(record->file, "include/pion/logger");
    EXPECT_EQ(record->line, 278u);
    EXPECT_STREQ(record->function, "pion::logger::log");
    EXPECT_STREQ(record->fields[0].name, "name");
    EXPECT_STREQ(record->fields[1].name, "msg");
    EXPECT_EQ(boost::any_cast<morva::UTF8String>(record->fields[1].value), morva::ToUTF8String(text));
    EXPECT_EQ(record->stackTraceDepth > 0, c.stack);
    EXPECT_EQ(traces.CountEndingWith("server, name: \"\", msg: \"" + text + "\"\r\n"), 1u);
    if (c.dialog) {
      EXPECT_EQ(dialogs, std::vector<std::string>{std::string(c.dialog) + "|server\r\n|pion::logger::log"});
    } else {
      EXPECT_TRUE(dialogs.empty());
    }
  }
  // The handler captures the local dialogs by reference, so it must not outlive this test.
  morva::debug::SetAssertDialogHandler({});
}

}  // namespace
}  // namespace keln
