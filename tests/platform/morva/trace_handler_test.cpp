// keln-test-label: thread
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morva/debug/DebugDatabase.h"
#include "morva/debug/Trace.h"
#include "morva/debug/TraceHandler.h"
#include "platform/morva/support/RecordingTraceHandler.h"

namespace {

using morva::debug::GetMasterTraceHandler;
using morva::debug::InstallMasterTraceHandler;
using morva::debug::RemoveMasterTraceHandler;
using morva::debug::SetTraceSettings;
using morva::debug::Trace;
using morva::debug::TraceHandler;

using RecordingHandler = morva_test::RecordingTraceHandler;

// The master handler is shared by the whole process, so each test must remove what it installs.
// Most handlers here live on a test's stack, and one left installed would be called after its
// destruction.
class TraceHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDefault = GetMasterTraceHandler();
    // Lets through the categories starting with "test" at the levels traced here, 1 to 3.
    SetTraceSettings("test*:9");
  }
  void TearDown() override {
    SetTraceSettings("");
    EXPECT_EQ(GetMasterTraceHandler(), mDefault) << "a test left a handler installed";
  }
  TraceHandler* mDefault = nullptr;
};

TEST_F(TraceHandlerTest, ComposedLineCarriesTimeThreadCategoryLevelAndTheTextUnchanged) {
  RecordingHandler handler;
  // The qualified name picks the base class's three-argument overload, which composes the line and
  // passes it to the one-argument override that records it. Trace and its settings are not
  // involved.
  handler.TraceHandler::HandleTrace(7, "test.Category", "text with \"quotes\", %s and\r\n");
  // Null category and null text must both be accepted and come out as nothing, which leaves a line
  // ending in "(0): ".
  handler.TraceHandler::HandleTrace(0, nullptr, nullptr);
  const std::vector<std::string> lines = handler.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                      "\\[[0-9]+\\] test\\.Category\\(7\\): .*"));
  // The tail is compared as plain text, so "%s" must survive as it is: the text is never taken as
  // a format string.
  const std::string text = "text with \"quotes\", %s and\r\n";
  ASSERT_GE(lines[0].size(), text.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - text.size()), text);
  EXPECT_THAT(lines[1], ::testing::EndsWith("(0): "));
}

// Installed handlers nest like a stack and only the top one gets lines: "one" and "three" reach
// first, "two" reaches second.
TEST_F(TraceHandlerTest, RemoveRestoresThePreviousMaster) {
  RecordingHandler first;
  RecordingHandler second;
  InstallMasterTraceHandler(&first);
  EXPECT_EQ(GetMasterTraceHandler(), &first);
  Trace(1, "test", "one\r\n");
  InstallMasterTraceHandler(&second);
  EXPECT_EQ(GetMasterTraceHandler(), &second);
  Trace(1, "test", "two\r\n");
  RemoveMasterTraceHandler();
  EXPECT_EQ(GetMasterTraceHandler(), &first);
  Trace(1, "test", "three\r\n");
  RemoveMasterTraceHandler();
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);

  ASSERT_EQ(first.Lines().size(), 2u);
  EXPECT_THAT(first.Lines()[0], ::testing::EndsWith("one\r\n"));
  EXPECT_THAT(first.Lines()[1], ::testing::EndsWith("three\r\n"));
  ASSERT_EQ(second.Lines().size(), 1u);
  EXPECT_THAT(second.Lines()[0], ::testing::EndsWith("two\r\n"));
}

TEST_F(TraceHandlerTest, RemoveWithNothingInstalledKeepsTheDefault) {
  RemoveMasterTraceHandler();
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);
  // Installing null leaves the default in place, so no removal has to follow it.
  InstallMasterTraceHandler(nullptr);
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);
}

TEST_F(TraceHandlerTest, DefaultHandlerWritesLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  // This line brings its own line end and is written unchanged, while the next one has none and
  // gets a "\n" added. The second also goes straight to the handler, so it has no time, thread or
  // category in front.
  Trace(2, "test.Default", "to standard error\r\n");
  GetMasterTraceHandler()->HandleTrace(morva::ToUTF8String(std::string("no line end")));
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(written, ::testing::MatchesRegex(".*Z \\[[0-9]+\\] test\\.Default\\(2\\): to standard error\r\n"
                                               "no line end\n"));
}

// Removal from inside the handler being removed must not wait for itself.
class SelfRemovingHandler : public RecordingHandler {
 public:
  void HandleTrace(const morva::UTF8String& line) override {
    // Recorded before the removal, so the test can see that the handler was entered exactly once.
    RecordingHandler::HandleTrace(line);
    RemoveMasterTraceHandler();
  }
};

TEST_F(TraceHandlerTest, RemovalFromInsideTheHandlerReturns) {
  SelfRemovingHandler handler;
  InstallMasterTraceHandler(&handler);
  Trace(1, "test", "once\r\n");
  // The handler has already removed itself, so the test makes no removal of its own.
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);
  EXPECT_EQ(handler.Lines().size(), 1u);
}

// Holds the tracing thread inside HandleTrace until released.
class BlockingHandler : public TraceHandler {
 public:
  void HandleTrace(const morva::UTF8String&) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mInside = true;
    mChanged.notify_all();
    // Waiting gives up the mutex, so WaitUntilInside, Release and Inside can take it while the
    // tracer is held here. mReleased is never reset, so a release that comes early is not lost.
    mChanged.wait(lock, [this] { return mReleased; });
    mInside = false;
  }
  bool WaitUntilInside() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return mInside; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }
  bool Inside() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInside;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mInside = false;
  bool mReleased = false;
};

TEST_F(TraceHandlerTest, RemoveWaitsUntilNoThreadIsInsideTheHandler) {
  BlockingHandler handler;
  InstallMasterTraceHandler(&handler);
  std::thread tracer([] { Trace(1, "test", "held\r\n"); });
  ASSERT_TRUE(handler.WaitUntilInside());

  // std::launch::async is needed: a deferred task would not start, and wait_for would report
  // deferred instead of timeout. Inside is read right after the removal returns, so true would
  // mean that it came back too soon.
  std::future<bool> removed = std::async(std::launch::async, [&handler] {
    RemoveMasterTraceHandler();
    return handler.Inside();
  });
  // While the tracer is held, the removal must not come back.
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Must come before removed.get() and join, as both wait for the tracer to leave the handler.
  handler.Release();
  EXPECT_FALSE(removed.get()) << "removal returned while a thread was still inside the handler";
  tracer.join();
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);
}

// Counts the lines it gets and tells when the first came; touches its own memory on
// every line, so a call after its destruction shows under the sanitizers.
class CountingHandler : public TraceHandler {
 public:
  void HandleTrace(const morva::UTF8String& line) override {
    mBytes.fetch_add(line.size(), std::memory_order_relaxed);
    // fetch_add returns the count before the addition, so only the thread that sees 0 sets the
    // promise; setting it twice would throw.
    if (mLines.fetch_add(1) == 0) mFirstLine.set_value();
  }
  bool WaitForALine() { return mFirst.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

 private:
  std::atomic<std::size_t> mLines{0};
  std::atomic<std::size_t> mBytes{0};
  std::promise<void> mFirstLine;
  // Must stay declared after mFirstLine, because members are initialized in declaration order and
  // this one takes its future from the promise.
  std::future<void> mFirst = mFirstLine.get_future();
};

// Threads that run until the scope ends, also when an assertion leaves it early.
struct BackgroundThreads {
  // Sets stop before joining, since the threads loop until they see it. Joining here also keeps
  // the members alive until the last thread has ended, and destroying a joinable std::thread would
  // terminate the program.
  ~BackgroundThreads() {
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

TEST_F(TraceHandlerTest, InstallAndRemoveWhileOtherThreadsTrace) {
  CountingHandler base;  // keeps standard error quiet
  InstallMasterTraceHandler(&base);
  // Declared after base, so that on an early return the threads end before base is destroyed. The
  // pointer lets the test end them sooner, with reset.
  std::unique_ptr<BackgroundThreads> background = std::make_unique<BackgroundThreads>();
  std::atomic<bool>& stop = background->stop;
  std::vector<std::thread>& threads = background->threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop] {
      while (!stop.load()) Trace(3, "test.Stress", "line\r\n");
    });
  }
  // Both settings trace the tracers' lines.
  threads.emplace_back([&stop] {
    // Keeps replacing the settings while the tracers read them, starting with "test.Stress:3". If
    // either setting shut the tracers out, WaitForALine could run into its time limit.
    for (bool toggle = false; !stop.load(); toggle = !toggle)
      SetTraceSettings(toggle ? "test*:9" : "test.Stress:3");
  });
  for (int round = 0; round < 200; ++round) {
    auto outer = std::make_unique<CountingHandler>();
    auto inner = std::make_unique<CountingHandler>();
    InstallMasterTraceHandler(outer.get());
    // Once a line has come, the tracers are known to be using this handler, so the later removal
    // competes with real calls.
    ASSERT_TRUE(outer->WaitForALine());
    InstallMasterTraceHandler(inner.get());
    ASSERT_TRUE(inner->WaitForALine());
    RemoveMasterTraceHandler();
    ASSERT_EQ(GetMasterTraceHandler(), outer.get());
    // Destroyed straight after its removal, which is allowed only because RemoveMasterTraceHandler
    // waits until no other thread is inside the handler.
    inner.reset();
    RemoveMasterTraceHandler();
    ASSERT_EQ(GetMasterTraceHandler(), &base);
    outer.reset();
  }
  // Joins the tracers before base is removed, so none of their lines reach the default handler.
  // The thread changing the settings is gone too before TearDown sets them.
  background.reset();
  RemoveMasterTraceHandler();
}

// Forwards every line to the master that was in place when it was made, as a handler
// installed in front of it does; records what it gets.
class ForwardingHandler : public RecordingHandler {
 public:
  ForwardingHandler() : mBase(GetMasterTraceHandler()) {}
  void HandleTrace(const morva::UTF8String& line) override {
    RecordingHandler::HandleTrace(line);
    mBase->HandleTrace(line);
  }

 private:
  TraceHandler* const mBase;
};

// An install taken out while a later one forwards to it stays in the chain, kept alive
// by the core library, until the later one goes; the master is then the one from before.
TEST_F(TraceHandlerTest, RemovingAnEarlierInstallKeepsItWhileALaterOneForwardsToIt) {
  RecordingHandler base;
  InstallMasterTraceHandler(&base);
  std::vector<std::shared_ptr<ForwardingHandler>> handlers;
  std::vector<std::weak_ptr<ForwardingHandler>> alive;
  for (int i = 0; i < 3; ++i) {
    handlers.push_back(std::make_shared<ForwardingHandler>());
    alive.push_back(handlers.back());
    InstallMasterTraceHandler(std::shared_ptr<TraceHandler>(handlers.back()));
  }
  const std::vector<ForwardingHandler*> raw = {handlers[0].get(), handlers[1].get(), handlers[2].get()};
  handlers.clear();  // the core library's shares are all that is left

  RemoveMasterTraceHandler(raw[1]);
  EXPECT_EQ(GetMasterTraceHandler(), raw[2]);
  EXPECT_FALSE(alive[1].expired()) << "the last install still forwards to it";
  Trace(1, "test", "without 1\r\n");
  RemoveMasterTraceHandler(raw[1]);  // taken out already: nothing more happens
  RemoveMasterTraceHandler(raw[0]);
  EXPECT_EQ(GetMasterTraceHandler(), raw[2]);
  EXPECT_FALSE(alive[0].expired());
  Trace(1, "test", "without 0\r\n");
  RemoveMasterTraceHandler(raw[2]);
  EXPECT_EQ(GetMasterTraceHandler(), &base);
  for (const auto& handler : alive) EXPECT_TRUE(handler.expired());
  Trace(1, "test", "none\r\n");
  RemoveMasterTraceHandler();
  ASSERT_EQ(base.Lines().size(), 3u);
  EXPECT_THAT(base.Lines()[2], ::testing::EndsWith("none\r\n"));

  // The other way round: the last install goes first and the master steps back one.
  auto first = std::make_shared<ForwardingHandler>();
  auto second = std::make_shared<ForwardingHandler>();
  InstallMasterTraceHandler(std::shared_ptr<TraceHandler>(first));
  InstallMasterTraceHandler(std::shared_ptr<TraceHandler>(second));
  RemoveMasterTraceHandler(second.get());
  EXPECT_EQ(GetMasterTraceHandler(), first.get());
  RemoveMasterTraceHandler(first.get());
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

// A handler made to forward to the master keeps a share of it: a master taken out
// before the new handler is installed still lives while the new one may forward to it.
TEST_F(TraceHandlerTest, ASharedMasterLivesWhileAHandlerHoldsItsShare) {
  const std::shared_ptr<TraceHandler> byDefault = morva::debug::ShareMasterTraceHandler();
  EXPECT_EQ(byDefault.get(), mDefault);
  EXPECT_EQ(byDefault.use_count(), 0) << "the default master is not owned";

  auto installed = std::make_shared<ForwardingHandler>();
  const std::weak_ptr<ForwardingHandler> alive = installed;
  InstallMasterTraceHandler(std::shared_ptr<TraceHandler>(installed));
  std::shared_ptr<TraceHandler> share = morva::debug::ShareMasterTraceHandler();
  EXPECT_EQ(share.get(), installed.get());
  installed.reset();
  RemoveMasterTraceHandler(share.get());
  EXPECT_EQ(GetMasterTraceHandler(), mDefault);
  EXPECT_FALSE(alive.expired());
  share.reset();
  EXPECT_TRUE(alive.expired());

  RecordingHandler byPointer;
  InstallMasterTraceHandler(&byPointer);
  EXPECT_EQ(morva::debug::ShareMasterTraceHandler().get(), &byPointer);
  EXPECT_EQ(morva::debug::ShareMasterTraceHandler().use_count(), 0);
  RemoveMasterTraceHandler();
}

TEST_F(TraceHandlerTest, CoreInstallerAppliesTheDebugDatabaseSettingsWhileItLives) {
  SetTraceSettings("before:1");
  auto& database = morva::debug::DebugDatabase::Instance();
  database.SetEntry("TraceSettings", "during:4");
  {
    morva::debug::TraceHandlerInstaller first;
    EXPECT_EQ(morva::debug::GetTraceSettings(), "during:4");
    EXPECT_TRUE(morva::debug::TraceEnabled("during", 4, true));
    database.SetEntry("TraceSettings", "second:2");
    {
      morva::debug::TraceHandlerInstaller second;
      EXPECT_EQ(morva::debug::GetTraceSettings(), "second:2");
    }
    // Not the last installer yet: the settings stay.
    EXPECT_EQ(morva::debug::GetTraceSettings(), "second:2");
  }
  // The last installer to go brings back what held before the first one, "before:1", and not the
  // "during:4" that was in force when the second was made.
  EXPECT_EQ(morva::debug::GetTraceSettings(), "before:1");

  // Without the entry an installer has nothing to apply. This also takes the entry out of the
  // shared database again.
  database.RemoveEntry("TraceSettings");
  {
    morva::debug::TraceHandlerInstaller without;
    EXPECT_EQ(morva::debug::GetTraceSettings(), "before:1");
    // Changed by hand while the installer lives, to show that its destructor does not put
    // "before:1" back.
    SetTraceSettings("changed:1");
  }
  EXPECT_EQ(morva::debug::GetTraceSettings(), "changed:1")
      << "an installer that applied nothing restores nothing";
}

}  // namespace
