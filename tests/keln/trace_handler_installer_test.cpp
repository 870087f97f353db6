// keln-test-label: thread
#include <gtest/gtest.h>
#include <morva/debug/DebugDatabase.h>
#include <morva/debug/Trace.h>
#include <morva/debug/TraceHandler.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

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

}  // namespace
}  // namespace keln::debug
