// keln-test-label: thread
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <morva/config/ClientIdentity.h>
#include <morva/debug/Trace.h>
#include <morva/threads/AsyncExecutor.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RsyslogPeer.h"
#include "UdpCollector.h"
#include "debug/SyslogTraceHandler.h"
#include "keln/utility/LocalHostIPAddress.h"
#include "support/SyslogMessage.h"

namespace keln::debug {
namespace {

using namespace std::chrono_literals;
using test::SyslogMessage;

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A base handler that keeps every line it is handed.
class RecordingHandler : public morva::debug::TraceHandler {
 public:
  using morva::debug::TraceHandler::HandleTrace;
  void HandleTrace(const morva::UTF8String& line) override {
    std::lock_guard<std::mutex> hold(mMutex);
    mLines.push_back(morva::ToNarrowString(line));
    mChanged.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(mMutex);
    return mLines;
  }
  // Whether at least the count of lines containing the text arrived in time.
  bool WaitForLinesWith(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [&] {
      return static_cast<std::size_t>(std::count_if(
                 mLines.begin(), mLines.end(),
                 [&](const std::string& line) { return line.find(text) != std::string::npos; })) >= count;
    });
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mLines;
};

boost::shared_ptr<SyslogTraceHandler> HandlerFor(
    unsigned short port, morva::debug::TraceHandler& base,
    std::size_t queueLimit = SyslogTraceHandler::kDefaultQueueLimit) {
  return boost::make_shared<SyslogTraceHandler>(morva::utility::ImmutableString::Create("127.0.0.1"), port,
                                                &base, queueLimit);
}

void Trace(SyslogTraceHandler& handler, const std::string& line) {
  handler.HandleTrace(morva::ToUTF8String(line));
}

SyslogMessage Parsed(const std::string& bytes) {
  SyslogMessage message;
  EXPECT_TRUE(SyslogMessage::Parse(bytes, message)) << bytes;
  return message;
}

TEST(SyslogTimestamp, MicrosecondsOnlyWhenTheSecondIsNotWhole) {
  using namespace boost::posix_time;
  const ptime second(boost::gregorian::date(2026, 1, 2), hours(3) + minutes(4) + seconds(5));
  const struct {
    long micros;
    const char* text;
  } cases[] = {{0, "2026-01-02T03:04:05Z"},
               {678901, "2026-01-02T03:04:05.678901Z"},
               {1, "2026-01-02T03:04:05.000001Z"},
               {500000, "2026-01-02T03:04:05.500000Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(morva::ToNarrowString(FormatTimestamp(second + microseconds(c.micros))), c.text);
  }
  EXPECT_TRUE(test::IsSyslogTimestamp(morva::ToNarrowString(GetCurrentTimestamp())));
}

// The header fields are what the handler was made with; the line follows the mark
// unchanged, and a line too long for a datagram arrives cut with "[Truncated]".
TEST(SyslogTraceHandler, RsyslogReceivesEachMessageByteForByte) {
  morva::config::SetClientName(u"keln syslog\ttest\n");
  peers::RsyslogPeer collector;
  RecordingHandler base;
  const std::string tooLong = "long " + std::string(70000, 'x') + "\r\n";
  const std::vector<std::string> lines = {"plain line\r\n", "tab\there, \x01 and \x7f bytes\r\n",
                                          "UTF-8 \xC3\xA9\xE2\x82\xAC and a lone \n inside\r\n",
                                          "no line end", tooLong};
  const std::uint64_t before = SyslogMessageCounter.load();
  {
    auto handler = HandlerFor(collector.Port(), base);
    for (const std::string& line : lines) Trace(*handler, line);
    EXPECT_EQ(base.Lines(), lines);  // handed on at once, on the tracing thread
    const std::vector<std::string> received = collector.WaitForMessages(lines.size(), 60s);
    ASSERT_EQ(received.size(), lines.size());

    const std::string hostName = morva::ToNarrowString(utility::LocalHostIPAddress::getAddress());
    const std::string procID = Parsed(received[0]).procID;
    EXPECT_TRUE(test::IsGuidText(procID)) << procID;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      const SyslogMessage message = Parsed(received[i]);
      EXPECT_TRUE(test::IsSyslogTimestamp(message.timestamp)) << message.timestamp;
      std::string expected = "<150>1 " + message.timestamp + " " + hostName + " kelnsyslogtest " + procID +
                             " " + std::to_string(before + 1 + i) + " - " + kByteOrderMark + lines[i];
      if (lines[i] == tooLong)
        expected = expected.substr(0, SyslogTraceHandler::kTruncatedLength) + "[Truncated]";
      EXPECT_EQ(received[i], expected);
    }
  }
  morva::config::ResetClientIdentity();
}

// A collector that holds to the grammar drops a message whose header has bytes outside
// printable US-ASCII or a field too long: every line of the host would be lost to it.
TEST(SyslogTraceHandler, AppNameKeepsOnlyPrintableAsciiOfTheClientNameCutTo48) {
  const std::string sixty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01234567";
  const struct {
    std::u16string clientName;
    std::string appName;
  } cases[] = {{u"Plain", "Plain"},
               {u" My App\tName\r\n\v\f", "MyAppName"},
               {u"Caf\u00e9 Client", "CafClient"},
               {u"Caf\u00e9 Bar", "CafBar"},
               {std::u16string(sixty.begin(), sixty.end()), sixty.substr(0, 48)},
               {u"ctl\u0001\u001f and DEL\u007f!~", "ctlandDEL!~"},
               {u"\u00e9\u20ac\u0001\u007f", "-"},
               {u" \t\n", "-"},  // nothing left: the NILVALUE keeps the fields apart
               {u"", "-"}};
  peers::UdpCollector collector;
  RecordingHandler base;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName);
    morva::config::SetClientName(morva::UTF16String(c.clientName.begin(), c.clientName.end()));
    const std::size_t before = collector.Count();
    auto handler = HandlerFor(collector.Port(), base);  // kept until its line is sent
    Trace(*handler, "line \x01 caf\xC3\xA9\r\n");
    ASSERT_TRUE(collector.WaitForCount(before + 1, 30s));
    const SyslogMessage message = Parsed(collector.Datagrams()[before]);
    EXPECT_EQ(message.appName, c.appName);
    EXPECT_EQ(message.Line(), "line \x01 caf\xC3\xA9\r\n");  // the text after the mark stays as it is
  }
  morva::config::ResetClientIdentity();
}

TEST(SyslogHeaderField, KeepsPrintableAsciiUpToTheFieldsLength) {
  const struct {
    std::string value;
    std::size_t length;
    std::string field;
  } cases[] = {{"collector-1.example", kSyslogHostNameLength, "collector-1.example"},
               {std::string(300, 'h'), kSyslogHostNameLength, std::string(255, 'h')},
               {std::string(200, 'p'), kSyslogProcIDLength, std::string(128, 'p')},
               {std::string(40, '7'), kSyslogMsgIDLength, std::string(32, '7')},
               {"12345", kSyslogMsgIDLength, "12345"},
               // The length counts what is kept, not what is looked at.
               {std::string(10, ' ') + std::string(40, 'x'), kSyslogMsgIDLength, std::string(32, 'x')},
               {"a\x01\x1f\x20\x7f\x80\xff!~z", kSyslogAppNameLength, "a!~z"},
               {"\xC3\xA9", kSyslogAppNameLength, "-"},
               {"", kSyslogProcIDLength, "-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(morva::ToNarrowString(SyslogHeaderField(morva::ToUTF8String(c.value), c.length)), c.field);
  }
}

TEST(SyslogTraceHandler, HandlersShareOneSequenceOfMessageIDs) {
  peers::UdpCollector collector;
  RecordingHandler base;
  auto first = HandlerFor(collector.Port(), base);
  auto second = HandlerFor(collector.Port(), base);
  const std::uint64_t before = SyslogMessageCounter.load();
  constexpr int kLinesEach = 50;
  for (int i = 0; i < kLinesEach; ++i) {
    Trace(*first, "first " + std::to_string(i) + "\r\n");
    Trace(*second, "second " + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(collector.WaitForCount(2 * kLinesEach, 60s)) << collector.Count();
  std::map<std::string, std::vector<std::uint64_t>> idsByHandler;
  std::vector<std::uint64_t> all;
  for (const std::string& datagram : collector.Datagrams()) {
    const SyslogMessage message = Parsed(datagram);
    idsByHandler[message.procID].push_back(message.MessageIDNumber());
    all.push_back(message.MessageIDNumber());
  }
  ASSERT_EQ(idsByHandler.size(), 2u);  // a PROCID of its own for each handler
  for (const auto& entry : idsByHandler) {
    EXPECT_EQ(entry.second.size(), static_cast<std::size_t>(kLinesEach));
    EXPECT_TRUE(std::is_sorted(entry.second.begin(), entry.second.end()));
  }
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], before + 1 + i);
}

// Many threads push while the drain swaps buffers under them: each line arrives once,
// each thread's lines in the order traced, and the base handler sees every one.
TEST(SyslogTraceHandler, LinesFromEightThreadsArriveOnceAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 12500;
  peers::UdpCollector collector;

  struct CountingHandler : morva::debug::TraceHandler {
    using morva::debug::TraceHandler::HandleTrace;
    void HandleTrace(const morva::UTF8String&) override { lines.fetch_add(1); }
    std::atomic<int> lines{0};
  } base;
  // Room for every line: the drain may fall behind eight tracing threads.
  auto handler = HandlerFor(collector.Port(), base, static_cast<std::size_t>(kThreads) * kLinesPerThread);

  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> hold(mutex);
        go.wait(hold, [&] { return started; });
      }
      for (int i = 0; i < kLinesPerThread; ++i)
        Trace(*handler, std::to_string(t) + " " + std::to_string(i) + "\r\n");
    });
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    started = true;
  }
  go.notify_all();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(base.lines.load(), kThreads * kLinesPerThread);

  const std::size_t total = static_cast<std::size_t>(kThreads) * kLinesPerThread;
  ASSERT_TRUE(collector.WaitForCount(total, 240s)) << collector.Count() << " of " << total;
  std::vector<int> next(kThreads, 0);
  std::uint64_t lastID = 0;
  for (const std::string& datagram : collector.Datagrams()) {
    const SyslogMessage message = Parsed(datagram);
    ASSERT_GT(message.MessageIDNumber(), lastID);  // sent one after another
    lastID = message.MessageIDNumber();
    int thread = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(message.Line().c_str(), "%d %d", &thread, &index), 2) << message.Line();
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << message.Line();
    ASSERT_EQ(index, next[static_cast<std::size_t>(thread)]) << "thread " << thread;
    ++next[static_cast<std::size_t>(thread)];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLinesPerThread) << t;
  EXPECT_EQ(collector.Count(), total);  // and no more
}

}  // namespace

class SyslogTraceHandlerTestAccess {
 public:
  static bool Post(SyslogTraceHandler& handler, const morva::threads::Task& task) {
    return handler.mExecutor->Post(task, 0);
  }
  // Whether every drain asked for before the call has run: the executor is serial.
  static bool WaitUntilDrained(SyslogTraceHandler& handler) {
    auto done = std::make_shared<std::promise<void>>();
    if (!Post(handler, [done] { done->set_value(); })) return false;
    return done->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // A collector whose name starts to resolve: set between two drains.
  static bool SetHost(SyslogTraceHandler& handler, const char* host) {
    if (!Post(handler, [&handler, host] { handler.mHost = morva::utility::ImmutableString::Create(host); }))
      return false;
    return WaitUntilDrained(handler);
  }
};

namespace {

// A line traced while the handler sends comes from the sending itself (the executor's
// report of a failed lookup is one): forwarded, a failing send would report and fail
// again without end. It still reaches the base handler.
TEST(SyslogTraceHandler, LinesTracedOnItsOwnExecutorAreNotForwarded) {
  peers::UdpCollector collector;
  RecordingHandler base;
  auto handler = HandlerFor(collector.Port(), base);
  std::promise<void> traced;
  ASSERT_TRUE(SyslogTraceHandlerTestAccess::Post(*handler, [&] {
    Trace(*handler, "from the executor\r\n");
    traced.set_value();
  }));
  ASSERT_EQ(traced.get_future().wait_for(30s), std::future_status::ready);
  Trace(*handler, "from outside\r\n");
  // Sent in the order queued: a forwarded line from the executor would come first.
  ASSERT_TRUE(collector.WaitForCount(1, 30s));
  EXPECT_EQ(Parsed(collector.Datagrams()[0]).Line(), "from outside\r\n");
  EXPECT_EQ(base.Lines(), (std::vector<std::string>{"from the executor\r\n", "from outside\r\n"}));
  handler.reset();  // waits for the drain: nothing more can arrive after this
  EXPECT_EQ(collector.Count(), 1u);
}

// A host that does not resolve loses the line; the first failure says why, and the
// handler's going says how many were dropped, both to the base handler and only there.
TEST(SyslogTraceHandler, AFailedLookupIsReportedToTheBaseHandler) {
  const std::string previousSettings = morva::debug::GetTraceSettings();
  morva::debug::SetTraceSettings("keln.syslog.test:6");
  RecordingHandler base;
  auto handler = boost::make_shared<SyslogTraceHandler>(
      morva::utility::ImmutableString::Create("no-such-host.invalid"), 514, &base);
  morva::debug::InstallMasterTraceHandler(handler.get());
  morva::debug::Trace(6, "keln.syslog.test", "first\r\n");
  const bool reported = base.WaitForLinesWith("SyslogTraceHandler(1): ", 1, 60s);
  morva::debug::RemoveMasterTraceHandler();
  handler.reset();
  morva::debug::SetTraceSettings(previousSettings);
  ASSERT_TRUE(reported);
  const std::vector<std::string> lines = base.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The base handler gets the line after it is queued, so the report may reach it
  // first: either order.
  const bool firstIsTheLine = lines[0].find("first\r\n") != std::string::npos;
  const std::string& line = firstIsTheLine ? lines[0] : lines[1];
  const std::string& report = firstIsTheLine ? lines[1] : lines[0];
  EXPECT_NE(line.find("first\r\n"), std::string::npos) << line;
  EXPECT_NE(report.find("(resolve: "), std::string::npos) << report;
  EXPECT_THAT(lines[2],
              ::testing::EndsWith("SyslogTraceHandler(1): 1 trace line was dropped, not sent to the "
                                  "syslog collector no-such-host.invalid\r\n"));
}

std::size_t CountWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// A name that fails to resolve at once: its empty label cannot be put in a query, so no
// name server is asked (a name under .invalid is still sent to one).
constexpr const char* kUnresolvable = "collector..invalid";

// 1000 lines in 10 bursts to a name that does not resolve: each line is tried, dropped
// and counted, and the drain goes on to the next; nothing is left queued.
TEST(SyslogTraceHandler, LinesThatCannotBeSentAreDroppedAndCountedAndTheDrainGoesOn) {
  RecordingHandler base;
  auto handler = boost::make_shared<SyslogTraceHandler>(
      morva::utility::ImmutableString::Create(kUnresolvable), 514, &base);
  for (int burst = 0; burst < 10; ++burst) {
    for (int i = 0; i < 100; ++i)
      Trace(*handler, "burst " + std::to_string(burst) + " " + std::to_string(i) + "\r\n");
    ASSERT_TRUE(SyslogTraceHandlerTestAccess::WaitUntilDrained(*handler));
  }
  handler.reset();
  const std::vector<std::string> lines = base.Lines();
  EXPECT_EQ(CountWith(lines, "burst "), 1000u);  // the base handler still gets every line
  EXPECT_EQ(
      CountWith(lines,
                "SyslogTraceHandler(1): Syslog messages to collector..invalid cannot be sent (resolve: "),
      1u);
  EXPECT_EQ(CountWith(lines,
                      "SyslogTraceHandler(1): 1000 trace lines were dropped, not sent to the syslog "
                      "collector collector..invalid\r\n"),
            1u);
  EXPECT_EQ(lines.size(), 1002u);
}

// Once sending works again, one line to the base handler tells how many were dropped
// meanwhile; the collector gets the lines from then on, and no report follows.
TEST(SyslogTraceHandler, AfterAFailurePeriodOneLineTellsHowManyWereDropped) {
  peers::UdpCollector collector;
  RecordingHandler base;
  auto handler = boost::make_shared<SyslogTraceHandler>(
      morva::utility::ImmutableString::Create(kUnresolvable), collector.Port(), &base);
  for (int i = 0; i < 20; ++i) Trace(*handler, "while failing " + std::to_string(i) + "\r\n");
  ASSERT_TRUE(SyslogTraceHandlerTestAccess::WaitUntilDrained(*handler));
  ASSERT_TRUE(SyslogTraceHandlerTestAccess::SetHost(*handler, "127.0.0.1"));
  for (int i = 0; i < 5; ++i) Trace(*handler, "sent " + std::to_string(i) + "\r\n");
  ASSERT_TRUE(collector.WaitForCount(5, 30s));
  ASSERT_TRUE(base.WaitForLinesWith("20 trace lines were dropped", 1, 30s));
  handler.reset();
  const std::vector<std::string> lines = base.Lines();
  EXPECT_EQ(CountWith(lines, " trace line"), 1u) << "one report of the drops, none at the end";
  EXPECT_EQ(CountWith(lines, "cannot be sent"), 1u);
  EXPECT_EQ(lines.size(), 20u + 5u + 2u);
  peers::SendLoopbackDatagram(collector.Port(), "marker");
  ASSERT_TRUE(collector.WaitForCount(6, 30s));
  const std::vector<std::string> datagrams = collector.Datagrams();
  ASSERT_EQ(datagrams.size(), 6u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Parsed(datagrams[static_cast<std::size_t>(i)]).Line(), "sent " + std::to_string(i) + "\r\n");
}

// Holds every thread of the shared I/O pool until released; the first one runs a job
// on request while it holds. Released and waited for on destruction.
class PoolHold {
 public:
  PoolHold() {
    // The shared I/O pool's size: twice the cores, at least 8.
    const unsigned threads = std::max(8u, 2 * std::max(1u, std::thread::hardware_concurrency()));
    auto pool = morva::threads::CreateIOBoundExecutor();
    for (unsigned i = 0; i < threads; ++i) {
      if (pool->Post([this, i] { Hold(i == 0); })) ++mPosted;
    }
    std::unique_lock<std::mutex> hold(mMutex);
    mAllHeld = mChanged.wait_for(hold, std::chrono::seconds(30), [&] { return mHolding == threads; });
  }
  ~PoolHold() {
    std::unique_lock<std::mutex> hold(mMutex);
    mRelease = true;
    mChanged.notify_all();
    mChanged.wait(hold, [&] { return mLeft == mPosted; });
  }
  bool AllHeld() const { return mAllHeld; }
  // Runs the job on the first held thread; false when it did not end in time.
  bool RunOnPoolThread(std::function<void()> job) {
    std::unique_lock<std::mutex> hold(mMutex);
    mJob = std::move(job);
    mChanged.notify_all();
    return mChanged.wait_for(hold, std::chrono::seconds(30), [&] { return mJobDone; });
  }

 private:
  void Hold(bool runsJobs) {
    std::unique_lock<std::mutex> hold(mMutex);
    ++mHolding;
    mChanged.notify_all();
    if (runsJobs) {
      mChanged.wait(hold, [&] { return mJob || mRelease; });
      if (mJob) {
        hold.unlock();
        mJob();
        hold.lock();
        mJobDone = true;
        mChanged.notify_all();
      }
    }
    mChanged.wait(hold, [&] { return mRelease; });
    ++mLeft;
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  unsigned mPosted = 0;
  unsigned mHolding = 0;
  unsigned mLeft = 0;
  bool mAllHeld = false;
  bool mRelease = false;
  bool mJobDone = false;
  std::function<void()> mJob;
};

// The drain cannot start while the pool is held; the handler is destroyed on a pool
// thread, and its queued run then finds nothing to do.
TEST(SyslogTraceHandler, DestroyedWithLinesPendingSendsNoneOfThem) {
  peers::UdpCollector collector;
  RecordingHandler base;
  {
    auto handler = HandlerFor(collector.Port(), base);
    PoolHold pool;
    ASSERT_TRUE(pool.AllHeld());
    for (int i = 0; i < 1000; ++i) Trace(*handler, "pending " + std::to_string(i) + "\r\n");
    ASSERT_TRUE(pool.RunOnPoolThread([&] { handler.reset(); }));
  }
  EXPECT_EQ(base.Lines().size(), 1000u);
  // A datagram sent after the handler is gone comes after anything the handler sent.
  peers::SendLoopbackDatagram(collector.Port(), "marker");
  ASSERT_TRUE(collector.WaitForCount(1, 30s));
  EXPECT_EQ(collector.Datagrams(), std::vector<std::string>{"marker"});
}

// While the drain cannot run, the queue takes its limit of lines and counts the rest as
// dropped; the base handler gets every line, and is told of the drops once those queued
// have been sent.
TEST(SyslogTraceHandler, PastTheQueueLimitLinesAreDroppedAndCounted) {
  peers::UdpCollector collector;
  RecordingHandler base;
  auto handler = HandlerFor(collector.Port(), base, 100);
  {
    PoolHold pool;
    ASSERT_TRUE(pool.AllHeld());
    for (int i = 0; i < 150; ++i) Trace(*handler, "held " + std::to_string(i) + "\r\n");
    EXPECT_EQ(base.Lines().size(), 150u);
  }
  ASSERT_TRUE(base.WaitForLinesWith("SyslogTraceHandler(1): 50 trace lines were dropped", 1, 60s));
  ASSERT_TRUE(collector.WaitForCount(100, 30s));
  handler.reset();
  peers::SendLoopbackDatagram(collector.Port(), "marker");
  ASSERT_TRUE(collector.WaitForCount(101, 30s));
  const std::vector<std::string> datagrams = collector.Datagrams();
  ASSERT_EQ(datagrams.size(), 101u);
  for (std::size_t i = 0; i < 100; ++i)
    EXPECT_EQ(Parsed(datagrams[i]).Line(), "held " + std::to_string(i) + "\r\n");
  EXPECT_EQ(base.Lines().size(), 151u);
}

}  // namespace
}  // namespace keln::debug
