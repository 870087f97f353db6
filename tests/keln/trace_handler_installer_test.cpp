// keln-test-label: thread
#include <gtest/gtest.h>
#include <morva/debug/DebugDatabase.h>
#include <morva/debug/Trace.h>
#include <morva/debug/TraceHandler.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "UdpCollector.h"
#include "debug/SyslogTraceHandler.h"
#include "keln/debug/TraceHandlerInstaller.h"
#include "support/SyslogMessage.h"
#include "support/TraceRecorder.h"

namespace keln::debug {
namespace {

using namespace std::chrono_literals;
using morva::debug::DebugDatabase;
using morva::debug::GetMasterTraceHandler;

// The host's own handler is master; the entries the installer reads are set per test.
class TraceHandlerInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugDatabase::Instance().RemoveEntry("TraceSyslog");
    DebugDatabase::Instance().RemoveEntry("TraceSettings");
  }
  void TearDown() override {
    DebugDatabase::Instance().RemoveEntry("TraceSyslog");
    DebugDatabase::Instance().RemoveEntry("TraceSettings");
  }

  test::TraceRecorder mHostHandler{"keln.installer.test:6"};
};

TEST_F(TraceHandlerInstallerTest, WithoutACollectorNothingIsInstalledButTheCoreInstallerIsMade) {
  for (const char* entry : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(entry ? "empty entry" : "no entry");
    if (entry) DebugDatabase::Instance().SetEntry("TraceSyslog", entry);
    DebugDatabase::Instance().SetEntry("TraceSettings", "keln.core.installer:3");
    {
      TraceHandlerInstaller installer;
      EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);
      // The core library's installer is in force: its settings apply while it lives.
      EXPECT_EQ(morva::debug::GetTraceSettings(), "keln.core.installer:3");
      TraceHandlerInstaller copy(installer);
    }
    EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);  // nothing was removed
    EXPECT_EQ(morva::debug::GetTraceSettings(), "keln.installer.test:6");
  }
}

// Copies share one installation: the syslog handler leaves once, with the last of
// them, and the host's handler is master again; it is never removed in its place.
TEST_F(TraceHandlerInstallerTest, CopiesRemoveTheSyslogHandlerOnceWhenTheLastGoes) {
  DebugDatabase::Instance().SetEntry("TraceSyslog", "127.0.0.1");
  auto original = std::make_unique<TraceHandlerInstaller>();
  morva::debug::TraceHandler* const syslog = GetMasterTraceHandler();
  ASSERT_NE(syslog, &mHostHandler);
  ASSERT_EQ(dynamic_cast<SyslogTraceHandler*>(syslog)->GetBaseTraceHandler(), &mHostHandler);

  auto copied = std::make_unique<TraceHandlerInstaller>(*original);
  DebugDatabase::Instance().RemoveEntry("TraceSyslog");
  auto assigned = std::make_unique<TraceHandlerInstaller>();  // installs nothing
  *assigned = *copied;
  EXPECT_EQ(GetMasterTraceHandler(), syslog);

  original.reset();
  EXPECT_EQ(GetMasterTraceHandler(), syslog);
  copied.reset();
  EXPECT_EQ(GetMasterTraceHandler(), syslog);
  assigned.reset();
  EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);
}

TEST_F(TraceHandlerInstallerTest, AssigningOverTheLastCopyTakesItsHandlerOut) {
  DebugDatabase::Instance().SetEntry("TraceSyslog", "127.0.0.1");
  TraceHandlerInstaller installer;
  ASSERT_NE(GetMasterTraceHandler(), &mHostHandler);
  DebugDatabase::Instance().RemoveEntry("TraceSyslog");
  const TraceHandlerInstaller empty;
  installer = empty;
  EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);
  installer = installer;  // no installation of its own to give up
  EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);
}

// The installer's port is fixed: this runs only where the test may bind 514.
TEST_F(TraceHandlerInstallerTest, TraceLinesReachPort514AndTheHostHandler) {
  std::optional<peers::UdpCollector> collector;
  try {
    collector.emplace(TraceHandlerInstaller::kSyslogPort);
  } catch (const std::system_error& error) {
    GTEST_SKIP() << "UDP port 514 of 127.0.0.1 cannot be bound here (" << error.what()
                 << "); the installer sends only there";
  }
  DebugDatabase::Instance().SetEntry("TraceSyslog", "127.0.0.1");
  {
    TraceHandlerInstaller installer;
    morva::debug::Trace(6, "keln.installer.test", "through the installer\r\n");
    ASSERT_TRUE(collector->WaitForCount(1, 30s));
  }
  const std::vector<std::string> hostLines = mHostHandler.Lines();
  ASSERT_EQ(hostLines.size(), 1u);
  EXPECT_NE(hostLines[0].find("keln.installer.test(6): through the installer\r\n"), std::string::npos);
  test::SyslogMessage message;
  ASSERT_TRUE(test::SyslogMessage::Parse(collector->Datagrams()[0], message));
  EXPECT_EQ(message.Line(), hostLines[0]);  // the same line, byte for byte
  EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);
}

TEST_F(TraceHandlerInstallerTest, TheQueueLimitComesFromItsEntry) {
  const struct {
    const char* entry;  // null: no entry
    std::size_t limit;
  } cases[] = {{nullptr, 10000},
               {"", 10000},
               {"3", 3},
               {"250000", 250000},
               {"0", 10000},
               {"-5", 10000},
               {"12 lines", 10000},
               {"99999999999999999999999", SIZE_MAX}};  // saturates rather than wraps
  DebugDatabase::Instance().SetEntry("TraceSyslog", "127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry : "no entry");
    if (c.entry) {
      DebugDatabase::Instance().SetEntry("TraceSyslogQueueLimit", c.entry);
    } else {
      DebugDatabase::Instance().RemoveEntry("TraceSyslogQueueLimit");
    }
    TraceHandlerInstaller installer;
    auto* handler = dynamic_cast<SyslogTraceHandler*>(GetMasterTraceHandler());
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->GetQueueLimit(), c.limit);
  }
  DebugDatabase::Instance().RemoveEntry("TraceSyslogQueueLimit");
}

// Three installers, each sending to a collector of its own on port 514 of 127.0.N.2,
// .3 and .4, N apart for each test so that tests run at once do not share a port. Installations are taken out
// in any order, by destruction or by assignment; the line traced after every step reaches the host's handler
// once and, once each, the collectors of the installations still in force, and no collector gets a line
// twice.
class InstallerOrderTest : public TraceHandlerInstallerTest {
 protected:
  static constexpr int kInstallers = 3;
  enum class Kind { kDestroy, kAssignEmpty, kAssignFrom };
  struct Step {
    Kind kind;
    int target;
    int source = -1;  // kAssignFrom: target = installer source
  };

  std::string AddressOf(int installer) const {
    return "127.0." + std::to_string(mNetwork) + "." + std::to_string(2 + installer);
  }

  // False (and the test skipped) when port 514 of those addresses cannot be bound.
  bool MakeCollectors(int network) {
    mNetwork = network;
    try {
      for (int i = 0; i < kInstallers; ++i)
        mCollectors.push_back(
            std::make_unique<peers::UdpCollector>(TraceHandlerInstaller::kSyslogPort, AddressOf(i).c_str()));
    } catch (const std::system_error& error) {
      mSkipReason = error.what();
      return false;
    }
    return true;
  }

  void Run(const std::vector<Step>& steps) {
    std::vector<std::unique_ptr<TraceHandlerInstaller>> installers(kInstallers);
    std::vector<int> holds(kInstallers, -1);  // the installation each installer shares, or -1
    for (int i = 0; i < kInstallers; ++i) {
      DebugDatabase::Instance().SetEntry("TraceSyslog", AddressOf(i).c_str());
      installers[static_cast<std::size_t>(i)] = std::make_unique<TraceHandlerInstaller>();
      holds[static_cast<std::size_t>(i)] = i;
      TraceAndWait("made " + std::to_string(i), holds);
    }
    DebugDatabase::Instance().RemoveEntry("TraceSyslog");
    for (const Step& step : steps) {
      const auto target = static_cast<std::size_t>(step.target);
      std::string name;
      switch (step.kind) {
        case Kind::kDestroy:
          installers[target].reset();
          holds[target] = -1;
          name = "destroyed " + std::to_string(step.target);
          break;
        case Kind::kAssignEmpty:
          *installers[target] = TraceHandlerInstaller();
          holds[target] = -1;
          name = "emptied " + std::to_string(step.target);
          break;
        case Kind::kAssignFrom: {
          const auto source = static_cast<std::size_t>(step.source);
          *installers[target] = *installers[source];
          holds[target] = holds[source];
          name = std::to_string(step.target) + " = " + std::to_string(step.source);
          break;
        }
      }
      TraceAndWait(name, holds);
      if (HasFatalFailure()) return;
    }
    installers.clear();
    std::fill(holds.begin(), holds.end(), -1);
    TraceAndWait("all gone", holds);
    EXPECT_EQ(GetMasterTraceHandler(), &mHostHandler);
    Verify();
  }

  // Traces the step's line and waits until each collector in force has it.
  void TraceAndWait(const std::string& step, const std::vector<int>& holds) {
    const std::string text = "[" + std::to_string(mSerial++) + "] after " + step;
    mLines.push_back(text);
    morva::debug::Trace(6, "keln.installer.test", (text + "\r\n").c_str());
    const std::set<int> inForce(holds.begin(), holds.end());
    for (int i = 0; i < kInstallers; ++i) {
      if (inForce.count(i) == 0) continue;
      std::vector<std::string>& expected = mExpected[i];
      expected.push_back(text);
      ASSERT_TRUE(mCollectors[static_cast<std::size_t>(i)]->WaitForCount(mReceived[i] + expected.size(), 30s))
          << "collector " << i << " did not get: " << text;
    }
  }

  // Every line reached the host's handler once; each collector holds exactly the lines
  // traced while its installation was in force (a marker sent last shows that nothing
  // more is on its way).
  void Verify() {
    for (const std::string& text : mLines) EXPECT_EQ(mHostHandler.CountEndingWith(text + "\r\n"), 1u) << text;
    for (int i = 0; i < kInstallers; ++i) {
      SCOPED_TRACE("collector " + std::to_string(i));
      peers::UdpCollector& collector = *mCollectors[static_cast<std::size_t>(i)];
      peers::SendLoopbackDatagram(TraceHandlerInstaller::kSyslogPort, "marker", AddressOf(i).c_str());
      const std::size_t expectedCount = mReceived[i] + mExpected[i].size() + 1;
      ASSERT_TRUE(collector.WaitForCount(expectedCount, 30s));
      const std::vector<std::string> datagrams = collector.Datagrams();
      ASSERT_EQ(datagrams.size(), expectedCount);
      EXPECT_EQ(datagrams.back(), "marker");
      std::vector<std::string> lines;
      for (std::size_t d = mReceived[i]; d + 1 < datagrams.size(); ++d) {
        test::SyslogMessage message;
        ASSERT_TRUE(test::SyslogMessage::Parse(datagrams[d], message)) << datagrams[d];
        const std::string line = message.Line();
        const std::size_t at = line.find("keln.installer.test(6): ");
        ASSERT_NE(at, std::string::npos) << line;
        lines.push_back(line.substr(at + 24, line.size() - at - 24 - 2));
      }
      EXPECT_EQ(lines, mExpected[i]);
      mReceived[i] = datagrams.size();
      mExpected[i].clear();
    }
    mLines.clear();
  }

  int mNetwork = 0;
  std::vector<std::unique_ptr<peers::UdpCollector>> mCollectors;

 public:
  std::vector<const peers::UdpCollector*> Collectors() const {
    std::vector<const peers::UdpCollector*> collectors;
    for (const auto& collector : mCollectors) collectors.push_back(collector.get());
    return collectors;
  }

 protected:
  std::string mSkipReason;
  std::vector<std::string> mLines;  // traced since the last Verify
  int mSerial = 0;                  // numbers every line of the test
  std::map<int, std::vector<std::string>> mExpected;
  std::map<int, std::size_t> mReceived;
};

TEST_F(InstallerOrderTest, EachInstallationTakesOutOnlyItsOwnHandlerInAnyOrder) {
  if (!MakeCollectors(1)) GTEST_SKIP() << mSkipReason;
  std::vector<int> order = {0, 1, 2};
  do {
    for (const Kind kind : {Kind::kDestroy, Kind::kAssignEmpty}) {
      SCOPED_TRACE(std::string(kind == Kind::kDestroy ? "destroyed" : "assigned over") + " in the order " +
                   std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
      std::vector<Step> steps;
      for (const int installer : order) steps.push_back({kind, installer});
      Run(steps);
      if (HasFatalFailure()) return;
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(InstallerOrderTest, AssigningALiveInstallerSharesItsInstallation) {
  if (!MakeCollectors(2)) GTEST_SKIP() << mSkipReason;
  const std::vector<std::vector<Step>> cases = {
      // The first takes the second's: the first's handler goes at once, the second's
      // stays until both are gone.
      {{Kind::kAssignFrom, 0, 1}, {Kind::kDestroy, 1}, {Kind::kDestroy, 2}, {Kind::kDestroy, 0}},
      // The last takes the first's, then the middle one the last's.
      {{Kind::kAssignFrom, 2, 0},
       {Kind::kAssignFrom, 1, 2},
       {Kind::kDestroy, 0},
       {Kind::kDestroy, 2},
       {Kind::kDestroy, 1}},
      // A = A gives up nothing.
      {{Kind::kAssignFrom, 1, 1}, {Kind::kDestroy, 0}, {Kind::kDestroy, 1}, {Kind::kDestroy, 2}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    Run(cases[c]);
    if (HasFatalFailure()) return;
  }
}

// Four threads trace numbered lines while the churn makes and takes out installers: the
// host's handler gets every line once, and no handler sends one twice.
template <typename Churn>
void TraceWhile(const InstallerOrderTest& fixture, const test::TraceRecorder& host, const Churn& churn) {
  constexpr int kThreads = 4;
  constexpr int kMostLinesPerThread = 50000;  // bounds what the host's handler keeps
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<int> traced(kThreads, 0);
  std::vector<std::thread> tracers;
  for (int t = 0; t < kThreads; ++t) {
    tracers.emplace_back([t, &stop, &started, &traced] {
      int i = 0;
      for (; i < kMostLinesPerThread && (i == 0 || !stop.load()); ++i) {
        const std::string text = "line " + std::to_string(t) + " " + std::to_string(i) + "\r\n";
        morva::debug::Trace(6, "keln.installer.test", text.c_str());
        if (i == 0) started.fetch_add(1);
      }
      traced[static_cast<std::size_t>(t)] = i;
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  churn();
  stop.store(true);
  for (std::thread& tracer : tracers) tracer.join();
  EXPECT_EQ(GetMasterTraceHandler(), &host);

  std::map<std::string, int> seen;
  for (const std::string& line : host.Lines()) {
    const std::size_t at = line.find("keln.installer.test(6): line ");
    if (at != std::string::npos) ++seen[line.substr(at)];
  }
  std::size_t total = 0;
  for (const int count : traced) total += static_cast<std::size_t>(count);
  EXPECT_EQ(seen.size(), total);
  for (const auto& entry : seen) ASSERT_EQ(entry.second, 1) << entry.first;
  for (const peers::UdpCollector* collector : fixture.Collectors()) {
    std::set<std::string> lines;
    for (const std::string& datagram : collector->Datagrams()) {
      test::SyslogMessage message;
      ASSERT_TRUE(test::SyslogMessage::Parse(datagram, message));
      // Handlers made at once may share a collector: each of them sends a line once.
      ASSERT_TRUE(lines.insert(message.procID + " " + message.Line()).second)
          << "twice from " << message.procID << ": " << message.Line();
    }
  }
}

// Sixty rounds, each order of taking them out ten times.
TEST_F(InstallerOrderTest, LinesTracedWhileInstallersComeAndGoReachTheHostOnce) {
  if (!MakeCollectors(3)) GTEST_SKIP() << mSkipReason;
  TraceWhile(*this, mHostHandler, [this] {
    std::vector<int> order = {0, 1, 2};
    for (int round = 0; round < 60; ++round) {
      std::vector<std::unique_ptr<TraceHandlerInstaller>> installers;
      for (int i = 0; i < kInstallers; ++i) {
        DebugDatabase::Instance().SetEntry("TraceSyslog", AddressOf(i).c_str());
        installers.push_back(std::make_unique<TraceHandlerInstaller>());
      }
      for (const int installer : order) installers[static_cast<std::size_t>(installer)].reset();
      std::next_permutation(order.begin(), order.end());
    }
  });
}

// Three threads each make and take out installers of their own at once: an installer
// made while another goes must not forward to a handler that is gone.
TEST_F(InstallerOrderTest, InstallersMadeAndTakenOutOnThreeThreadsAtOnce) {
  if (!MakeCollectors(4)) GTEST_SKIP() << mSkipReason;
  DebugDatabase::Instance().SetEntry("TraceSyslog", AddressOf(0).c_str());
  TraceWhile(*this, mHostHandler, [] {
    std::vector<std::thread> churners;
    for (int c = 0; c < kInstallers; ++c) {
      churners.emplace_back([] {
        for (int round = 0; round < 100; ++round) TraceHandlerInstaller installer;
      });
    }
    for (std::thread& churner : churners) churner.join();
  });
}

}  // namespace
}  // namespace keln::debug
