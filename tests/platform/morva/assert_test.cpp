/*
 * Exercises the morva::debug helpers: the assertion dialog and its handler, debugger detection,
 * the break, and stack traces. The dialog tests share a fixture whose handler records every report
 * and returns a preset answer, while the default test runs with no handler and reads stderr
 * instead. Debugger detection needs separate processes, so it forks children that report through
 * their exit status. The trace tests compare two walks taken from one helper function.
 */
#include "morva/debug/Assert.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using morva::debug::AssertReport;
using morva::debug::BreakAfterAssertDialog;
using morva::debug::SetAssertDialogHandler;

// Holds its own copies of the texts, so they can be checked after the handler has returned. The
// flag is kept as an address only, to compare it with the caller's variable.
struct Recorded {
  std::string expression, message, file, function;
  int line;
  bool isCheck;
  bool* flag;
};

// Installs a handler that records its calls and answers as told.
class AssertDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAssertDialogHandler([this](bool& onceFlag, const AssertReport& report) {
      calls.push_back({report.expression, report.message, report.file, report.function, report.line,
                       report.isCheck, &onceFlag});
      // onceFlag refers to the caller's variable, so setting it here makes later calls from that
      // site stop before they reach the handler.
      if (silenceSite) onceFlag = true;
      return answer;
    });
  }
  // The installed lambda captures this fixture, so an empty handler must replace it before the
  // fixture is destroyed. AssertDialogDefault also needs the handler to be empty.
  void TearDown() override { SetAssertDialogHandler(morva::debug::AssertDialogHandler()); }

  std::vector<Recorded> calls;
  bool answer = false;
  bool silenceSite = false;
};

TEST_F(AssertDialogTest, HandlerGetsTheArgumentsAndDecides) {
  bool flag = false;
  answer = true;
  EXPECT_TRUE(BreakAfterAssertDialog(flag, "Logged an error.", "server\r\n", "src/Server", 792,
                                     "keln::http::server::Server::Start", false));
  answer = false;
  EXPECT_FALSE(BreakAfterAssertDialog(flag, "!service", "", "src/Dispatch", 10, "f", true));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].expression, "Logged an error.");
  EXPECT_EQ(calls[0].message, "server\r\n");
  EXPECT_EQ(calls[0].file, "src/Server");
  EXPECT_EQ(calls[0].line, 792);
  EXPECT_EQ(calls[0].function, "keln::http::server::Server::Start");
  EXPECT_FALSE(calls[0].isCheck);
  EXPECT_EQ(calls[0].flag, &flag) << "the site's own flag is handed on";
  EXPECT_EQ(calls[1].expression, "!service");
  EXPECT_TRUE(calls[1].isCheck);
}

TEST_F(AssertDialogTest, SiteWithItsFlagSetShowsNothing) {
  bool flag = true;
  // With the handler set to answer true, a false result shows that the flag alone decided.
  answer = true;
  EXPECT_FALSE(BreakAfterAssertDialog(flag, "e", "m", "f", 1, "g", false));
  EXPECT_TRUE(calls.empty());
}

TEST_F(AssertDialogTest, HandlerThatSetsTheFlagSilencesOnlyThatSite) {
  bool site = false;
  bool other = false;
  silenceSite = true;
  BreakAfterAssertDialog(site, "e", "m", "f", 1, "g", false);
  BreakAfterAssertDialog(site, "e", "m", "f", 1, "g", false);
  BreakAfterAssertDialog(other, "e", "m", "f", 2, "g", false);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].line, 2);
}

TEST_F(AssertDialogTest, NullTextsReachTheHandlerAsEmpty) {
  bool flag = false;
  BreakAfterAssertDialog(flag, nullptr, nullptr, nullptr, 0, nullptr, false);
  ASSERT_EQ(calls.size(), 1u);
  // The joined string is empty only if each of the four texts is.
  EXPECT_EQ(calls[0].expression + calls[0].message + calls[0].file + calls[0].function, "");
}

TEST(AssertDialogDefault, WritesOneLineAndReturnsFalse) {
  bool flag = false;
  ::testing::internal::CaptureStderr();
  const bool answer = BreakAfterAssertDialog(flag, "Logged a critical error.", "first\r\nsecond\r\n",
                                             "include/pion/logger", 278, "pion::logger::log", false);
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(flag);
  // The CR and LF inside the message show up as two spaces, while the pair at its end leaves just
  // the single space before the bracket.
  EXPECT_EQ(
      written,
      "Assertion: Logged a critical error. first  second (include/pion/logger:278 in pion::logger::log)\n");

  flag = true;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(BreakAfterAssertDialog(flag, "x", "y", "z", 1, "w", true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The child exits with 0 when it sees a debugger, 1 when it does not and 2 when ptrace is refused,
// which skips the test instead of failing it. It leaves through _exit, so it never runs the exit
// handlers inherited from the test program.
TEST(Debugger, NotAttachedUnlessTraced) {
  // The test runs untraced unless someone debugs it; a traced child sees its tracer.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    // Stops the child until its parent, now the tracer, has seen the stop and continues it.
    raise(SIGSTOP);
    _exit(morva::debug::IsDebuggerAttached() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not allowed here";
  ASSERT_TRUE(WIFSTOPPED(status));
  // The null last argument means no signal is delivered, so the SIGSTOP is dropped and the child
  // runs on to its check.
  ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a traced process must see its debugger";

  const pid_t untraced = fork();
  ASSERT_GE(untraced, 0);
  if (untraced == 0) _exit(morva::debug::IsDebuggerAttached() ? 0 : 1);
  ASSERT_EQ(waitpid(untraced, &status, 0), untraced);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "a child nobody traces has no debugger";
}

volatile std::sig_atomic_t gTraps = 0;

TEST(Debugger, BreakRaisesSIGTRAP) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { gTraps = gTraps + 1; };
  sigemptyset(&action.sa_mask);
  // SIGTRAP ends the process by default, so the handler has to be in place before the break.
  ASSERT_EQ(sigaction(SIGTRAP, &action, &previous), 0);
  morva::debug::BreakIntoDebugger();
  sigaction(SIGTRAP, &previous, nullptr);
  EXPECT_EQ(gTraps, 1);
}

// Two traces taken by the same function: the one skipping a frame starts one frame
// higher. returnAddress receives where this function returns to.
__attribute__((noinline)) std::vector<void*> TraceTwice(std::uint32_t max, std::vector<void*>& skipped,
                                                        void*& returnAddress) {
  // Level 0 is this function's own return address. Were the function inlined, it would belong to
  // the test's caller instead, hence the noinline.
  returnAddress = __builtin_return_address(0);
  std::vector<void*> frames(max);
  frames.resize(morva::debug::GenerateStackTrace(frames.data(), max, 0));
  skipped.assign(max, nullptr);
  skipped.resize(morva::debug::GenerateStackTrace(skipped.data(), max, 1));
  asm volatile("" ::: "memory");  // keeps the calls from becoming tail calls
  return frames;
}

TEST(StackTrace, FillsReturnAddressesFromTheCallerOn) {
  std::vector<void*> skipped;
  void* returnAddress = nullptr;
  const std::vector<void*> frames = TraceTwice(10, skipped, returnAddress);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_LE(frames.size(), 10u);
  for (void* frame : frames) EXPECT_NE(frame, nullptr);
  // The first frame lies inside TraceTwice, the second is where TraceTwice returns to.
  const auto inside = reinterpret_cast<std::uintptr_t>(frames[0]);
  const auto start = reinterpret_cast<std::uintptr_t>(&TraceTwice);
  EXPECT_GT(inside, start);
  // The size of TraceTwice is not known here, so 65536 is just a generous upper bound.
  EXPECT_LT(inside, start + 65536);
  EXPECT_EQ(frames[1], returnAddress);
  ASSERT_GE(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], frames[1]);
  // The two walks start at different call instructions, so only the frame inside TraceTwice
  // differs; above it, skipped[i] equals frames[i + 1].
  EXPECT_EQ(skipped[1], frames[2]);

  std::vector<void*> few;
  EXPECT_EQ(TraceTwice(2, few, returnAddress).size(), 2u);
  void* none[1];
  EXPECT_EQ(morva::debug::GenerateStackTrace(none, 0, 0), 0u);
  EXPECT_EQ(morva::debug::GenerateStackTrace(nullptr, 5, 0), 0u);
}

}  // namespace
