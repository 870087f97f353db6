// A child process started for a test (a server, a proxy, a tool), with its output read
// continuously so that it never blocks on a full pipe. The child gets its own process
// group; destruction stops the whole group and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class PeerProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;    // the program (looked up in PATH) and its arguments
    std::vector<std::string> environment;  // "NAME=value" entries added to the test's own
  };

  // Throws std::runtime_error when the program cannot be started.
  explicit PeerProcess(const Options& inOptions);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The first line of output (stdout and stderr together) from now on that contains the
  // text. Throws std::runtime_error when the output ends or the time runs out first.
  std::string WaitForLine(const std::string& inContains, std::chrono::milliseconds inTimeout);
  // The exit status once the process has ended, or -1 when it is still running when the
  // time runs out.
  int WaitForExit(std::chrono::milliseconds inTimeout);
  // Asks the process group to terminate, kills it when it does not within a bounded time,
  // and reaps the process. Safe to call more than once.
  void Stop();

  pid_t Pid() const { return mPid; }
  // The last part of the output, for failure messages.
  std::string RecentOutput() const;

 private:
  void ReadOutput();
  bool WaitForProcessExit(std::chrono::milliseconds inTimeout);

  pid_t mPid = -1;
  int mPidFd = -1;
  int mStdin = -1;
  int mOutput = -1;
  int mWakeRead = -1;
  int mWakeWrite = -1;
  int mExitStatus = -1;
  bool mReaped = false;

  mutable std::mutex mMutex;
  std::condition_variable mOutputChanged;
  std::string mUnscanned;  // output not yet looked at by WaitForLine
  std::string mRecent;
  bool mOutputClosed = false;
  std::thread mReader;
};

// Runs a program to its end and returns its exit status; throws when it does not end in
// time, with its output in the message.
int RunToCompletion(const std::vector<std::string>& inArguments, std::chrono::milliseconds inTimeout);

}  // namespace peers
