// keln-test-label: thread
#include "morva/logging/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/morva/support/RecordingLogSink.h"

namespace {

using morva::logging::CopyLogText;
using morva::logging::InstallLogSink;
using morva::logging::Log;
using morva::logging::LoggingIsEnabled;
using morva::logging::LogMessage;
using morva::logging::LogSink;

using RecordingSink = morva_test::RecordingLogSink;

// Counts the records it gets, keeping none.
class CountingSink : public LogSink {
 public:
  // Called from several logging threads at once, hence the lock. Notifying on every record lets
  // WaitFor test its count again.
  void Write(const boost::shared_ptr<LogMessage>&) override {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCount;
    mArrived.notify_all();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
  }
  // Returns at once if the count is already reached, and false if 30 seconds pass without it, so a
  // lost record fails the test instead of hanging it.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, std::chrono::seconds(30), [&] { return mCount >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::size_t mCount = 0;
};

class LogTest : public ::testing::Test {
 protected:
  // The sink is shared by the whole process. Removing it lets the next test start with logging
  // disabled, which SinkReceivesRecordsAndLoggingIsEnabledFollowsIt checks first.
  void TearDown() override { InstallLogSink(nullptr); }
};

TEST_F(LogTest, NewRecordIsZeroFilledWithTheFixedFieldSizes) {
  LogMessage record;
  EXPECT_EQ(sizeof record.file, 256u);
  EXPECT_EQ(sizeof record.function, 512u);
  EXPECT_EQ(sizeof record.category, 64u);
  EXPECT_EQ(sizeof record.message, 128u);
  EXPECT_EQ(sizeof record.fields / sizeof record.fields[0], 16u);
  EXPECT_EQ(sizeof record.fields[0].name, 32u);
  EXPECT_EQ(sizeof record.stackTrace / sizeof record.stackTrace[0], 10u);
  EXPECT_EQ(record.level, 0);
  EXPECT_EQ(record.line, 0u);
  EXPECT_EQ(record.stackTraceDepth, 0u);
  EXPECT_EQ(record.timeMicrosUTC, 0u);
  EXPECT_EQ(record.thread, 0u);
  for (const char* text : {record.file, record.function, record.category, record.message})
    EXPECT_STREQ(text, "");
  for (const LogMessage::Field& field : record.fields) {
    EXPECT_STREQ(field.name, "");
    EXPECT_TRUE(field.value.empty());
  }
  for (void* frame : record.stackTrace) EXPECT_EQ(frame, nullptr);
}

// A field of 8 holds 7 characters and the zero: "exactly" just fits, while "one too many" is cut
// to "one too". A null text is stored as an empty string.
TEST_F(LogTest, CopyLogTextCutsToTheFieldLessItsTerminatingZero) {
  char field[8];
  const struct {
    const char* text;
    const char* stored;
  } cases[] = {
      {"", ""}, {"short", "short"}, {"exactly", "exactly"}, {"one too many", "one too"}, {nullptr, ""}};
  for (const auto& c : cases) {
    // Filled with non-zero bytes, so that a missing terminator would show in the comparison.
    std::memset(field, 'x', sizeof field);
    CopyLogText(field, sizeof field, c.text);
    EXPECT_STREQ(field, c.stored);
  }
  char category[LogMessage::kCategorySize];
  // 100 characters are cut to 63, as the category field has 64 bytes with its zero.
  const std::string longCategory(100, 'c');
  CopyLogText(category, sizeof category, longCategory.c_str());
  EXPECT_EQ(std::string(category), std::string(63, 'c'));
  CopyLogText(field, 0, "nothing written");  // no room, not even for the zero
}

TEST_F(LogTest, SinkReceivesRecordsAndLoggingIsEnabledFollowsIt) {
  EXPECT_FALSE(LoggingIsEnabled());
  auto dropped = boost::make_shared<LogMessage>();
  Log(dropped);  // no sink: dropped without harm

  auto sink = boost::make_shared<RecordingSink>();
  InstallLogSink(sink);
  EXPECT_TRUE(LoggingIsEnabled());
  auto record = boost::make_shared<LogMessage>();
  record->level = morva::logging::kLogLevel_Error;
  CopyLogText(record->category, sizeof record->category, "keln::HTTP");
  std::strcpy(record->fields[0].name, "requestID");
  record->fields[0].value = std::string("value");
  Log(record);
  Log(boost::shared_ptr<LogMessage>());  // a null record is not handed on

  const auto records = sink->Records();
  // One record in total also shows that the one logged before the install and the null one never
  // arrived.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], record) << "the record itself is handed over, not a copy";
  EXPECT_STREQ(records[0]->category, "keln::HTTP");

  InstallLogSink(nullptr);
  EXPECT_FALSE(LoggingIsEnabled());
  // The old sink is still alive through the local pointer, so its count can show that nothing more
  // reaches it.
  Log(record);
  EXPECT_EQ(sink->Count(), 1u);
}

TEST_F(LogTest, ReplacedSinkIsReleasedAndGetsNothingMore) {
  auto first = boost::make_shared<RecordingSink>();
  // Watches the sink without owning it, so expired() tells when the last owner has let go.
  boost::weak_ptr<RecordingSink> watch = first;
  InstallLogSink(first);
  // From here the library holds the only owning reference.
  first.reset();
  EXPECT_FALSE(watch.expired()) << "the installed sink is kept alive by the library";
  auto second = boost::make_shared<RecordingSink>();
  InstallLogSink(second);
  // The old sink must be gone as soon as the install returns, not at some later log call.
  EXPECT_TRUE(watch.expired());
  Log(boost::make_shared<LogMessage>());
  EXPECT_EQ(second->Count(), 1u);
}

// Four threads log without pause while the sink is swapped 100 times. A returned install must mean
// that no write to the old sink is still under way or yet to come.
TEST_F(LogTest, InstallWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) Log(boost::make_shared<LogMessage>());
    });
  }
  for (int round = 0; round < 100; ++round) {
    auto before = boost::make_shared<CountingSink>();
    InstallLogSink(before);
    // Makes sure the old sink is really in use before it is replaced.
    ASSERT_TRUE(before->WaitFor(1));
    auto after = boost::make_shared<CountingSink>();
    InstallLogSink(after);
    // From here on every record goes to the new sink.
    const std::size_t settled = before->Count();
    // Waiting for two records in the new sink gives a stray write to the old one time to appear
    // before the counts are compared.
    ASSERT_TRUE(after->WaitFor(2));
    EXPECT_EQ(before->Count(), settled) << "a record reached the replaced sink after the install returned";
  }
  stop.store(true);
  // The threads read stop by reference, so they must end before it goes out of scope.
  for (std::thread& logger : loggers) logger.join();
}

}  // namespace
