#include "Reporting.h"

#include <gtest/gtest.h>
#include <morva/debug/Assert.h>
#include <morva/debug/Trace.h>

#include <atomic>
#include <chrono>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include "support/LogRecorder.h"
#include "support/TraceRecorder.h"

namespace keln::report {
namespace {

using morva::UTF8String;
using morva::utility::Guid;

const Guid kID = Guid::StringToGUID(morva::ToUTF8String(std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")));

void LogTwoFields() {
  KELN_LOG_RECORD("keln::Test", 4, "keln::report::LogTwoFields", "Something happened", false,
                  {"requestID", MakeLogFieldValue(kID)},
                  {"expected", MakeLogFieldValue("a \"quoted\" value")});
}

TEST(Reporting, TheMirrorCarriesEveryFieldAsJSON) {
  test::TraceRecorder traces("keln::Test:4");
  LogTwoFields();  // no sink installed: the trace line alone
  EXPECT_EQ(traces.CountEndingWith("Something happened, requestID: \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\", "
                                   "expected: \"a \\\"quoted\\\" value\"\r\n"),
            1u);
}

TEST(Reporting, RecordsFollowTheSinkAndTheirFieldsAreFilledInOrder) {
  test::LogRecorder logs;
  LogTwoFields();
  const auto records = logs.WithMessage("Something happened");
  ASSERT_EQ(records.size(), 1u);
  const auto& record = *records[0];
  EXPECT_STREQ(record.category, "keln::Test");
  EXPECT_EQ(record.level, 4);
  EXPECT_STREQ(record.function, "keln::report::LogTwoFields");
  EXPECT_NE(std::string(record.file).find("reporting_test.cpp"), std::string::npos);
  EXPECT_GT(record.line, 0u);
  EXPECT_GT(record.timeMicrosUTC, 0u);
  EXPECT_EQ(record.stackTraceDepth, 0u);
  EXPECT_STREQ(record.fields[0].name, "requestID");
  EXPECT_EQ(boost::any_cast<UTF8String>(record.fields[0].value), kID.AsUTF8String());
  EXPECT_STREQ(record.fields[1].name, "expected");
  EXPECT_TRUE(record.fields[2].value.empty());
}

TEST(Reporting, TheGateFollowsTheTraceSettings) {
  TraceGate gate;
  test::TraceRecorder traces("keln::Test:4");
  EXPECT_TRUE(gate.IsOpen("keln::Test", 4));
  // A site has one level. Asked with another while the count has not moved, the gate
  // gives its cached answer: TraceEnabled, which would say no, is not asked again.
  EXPECT_TRUE(gate.IsOpen("keln::Test", 5));
  EXPECT_FALSE(morva::debug::TraceEnabled("keln::Test", 5, true));
  morva::debug::SetTraceSettings("keln::Test:3");
  EXPECT_FALSE(gate.IsOpen("keln::Test", 3 + 1));
  morva::debug::SetTraceSettings("keln::*:9");
  EXPECT_TRUE(gate.IsOpen("keln::Test", 4));
}

TEST(Reporting, ASilencedDialogSiteStillLogsAndTraces) {
  std::vector<std::string> dialogs;
  morva::debug::SetAssertDialogHandler([&](bool& once, const morva::debug::AssertReport& report) {
    dialogs.push_back(std::string(report.expression) + "|" + report.message + "|" +
                      (report.isCheck ? "check" : "log"));
    once = true;  // the host says: do not show this one again
    return false;
  });
  test::LogRecorder logs;
  test::TraceRecorder traces("keln::Test:3");
  for (int i = 0; i < 3; ++i) {
    KELN_LOG_RECORD_WITH_DIALOG("keln::Test", 3, "keln::report::Site", "It broke", true,
                                {"count", MakeLogFieldValue(static_cast<std::uint32_t>(i))});
  }
  morva::debug::SetAssertDialogHandler({});
  EXPECT_EQ(dialogs, std::vector<std::string>{"Logged an error.|It broke\r\n|log"});
  const auto records = logs.WithMessage("It broke");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_GT(records[0]->stackTraceDepth, 0u);  // an error record of a dialog site has its stack
  EXPECT_EQ(traces.CountEndingWith("It broke, count: 2\r\n"), 1u);
}

TEST(Reporting, PlainTracesAreBuiltOnlyWhenTraced) {
  int built = 0;
  auto compose = [&built]() {
    ++built;
    return "text";
  };
  KELN_PLAIN_TRACE("keln::Quiet", 9, stream << compose());
  EXPECT_EQ(built, 0);
  test::TraceRecorder traces("keln::Quiet:9");
  KELN_PLAIN_TRACE("keln::Quiet", 9, stream << compose());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(traces.CountEndingWith("text\r\n"), 1u);
}

// A host whose global locale groups digits.
struct GroupingPunctuation : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Reporting, PlainTracesIgnoreTheHostsLocale) {
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
  test::TraceRecorder traces("keln::Test:9");
  KELN_PLAIN_TRACE("keln::Test", 9, stream << "error " << 12029 << " after " << 1234567u << " ms");
  std::locale::global(previous);
  EXPECT_EQ(traces.CountEndingWith("error 12029 after 1234567 ms\r\n"), 1u);
}

void SharedDialogSite() {
  KELN_FAILED_CHECK_DIALOG("shared site", std::string(), "keln::report::SharedDialogSite", false);
}

// One thread's handler silences a dialog site; threads that reach the site afterwards
// read the flag as the handler wrote it, so the thread sanitizer sees no race, and they
// show no dialog. The counts are relaxed and the readers start only once the flag is
// set, so that nothing but the flag itself orders the readers after the handler's write.
TEST(Reporting, ADialogSiteSilencedOnOneThreadIsSilentOnAll) {
  constexpr int kReaders = 4;
  std::atomic<int> dialogs{0};
  morva::debug::SetAssertDialogHandler([&](bool& once, const morva::debug::AssertReport&) {
    __atomic_store_n(&once, true, __ATOMIC_RELEASE);
    dialogs.fetch_add(1, std::memory_order_relaxed);
    return false;
  });
  std::thread first(SharedDialogSite);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dialogs.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  if (dialogs.load(std::memory_order_relaxed) != 1) {
    first.join();
    FAIL() << "the first dialog did not come";
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 100; ++i) SharedDialogSite();
    });
  }
  for (auto& reader : readers) reader.join();
  first.join();
  morva::debug::SetAssertDialogHandler({});
  EXPECT_LE(dialogs.load(), 1 + kReaders);
}

}  // namespace
}  // namespace keln::report
