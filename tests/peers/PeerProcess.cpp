/*
 * Spawns a child in its own process group with pipes on its standard streams, and a reader thread
 * that drains the output into two bounded buffers. WaitForLine consumes mUnscanned line by line,
 * while mRecent keeps the tail for error messages; both, with mOutputClosed, are guarded by
 * mMutex. Stop ends the group, reaps the child, wakes the reader through a separate pipe and joins
 * it before closing the descriptors it polls. The process id and the reaping state have no lock,
 * so waiting and stopping belong to one thread at a time.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace peers {
namespace {

constexpr std::size_t kUnscannedLimit = 1 << 20;
constexpr std::size_t kRecentLimit = 16 << 10;
constexpr auto kTerminateGrace = std::chrono::seconds(10);

void MakePipe(int* outRead, int* outWrite) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  *outRead = fds[0];
  *outWrite = fds[1];
}

void CloseIfOpen(int& ioFd) {
  if (ioFd >= 0) close(ioFd);
  ioFd = -1;
}

// The pointers refer into the given strings, which must stay alive and unchanged until the spawn
// is done. The null at the end is how the spawn call finds the end of the list.
std::vector<char*> PointersOf(std::vector<std::string>& ioTexts) {
  std::vector<char*> pointers;
  for (std::string& text : ioTexts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

PeerProcess::PeerProcess(const Options& inOptions) {
  if (inOptions.arguments.empty()) throw std::invalid_argument("no program");
  int stdinRead = -1;
  int outputWrite = -1;
  MakePipe(&stdinRead, &mStdin);
  MakePipe(&mOutput, &outputWrite);
  MakePipe(&mWakeRead, &mWakeWrite);

  std::vector<std::string> arguments = inOptions.arguments;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), inOptions.environment.begin(), inOptions.environment.end());
  std::vector<char*> argv = PointersOf(arguments);
  std::vector<char*> envp = PointersOf(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but dup2 makes copies without that flag, so the child keeps just
  // its descriptors 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, stdinRead, 0);
  posix_spawn_file_actions_adddup2(&actions, outputWrite, 1);
  posix_spawn_file_actions_adddup2(&actions, outputWrite, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 asks for a new group whose id is the child's own pid; Stop relies on this when it
  // signals the negative pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  // Ignored signals and the signal mask are inherited, so a test that ignores or blocks SIGTERM
  // would otherwise start a child that Stop could not end politely.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int spawned = posix_spawnp(&mPid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child's ends must be closed here: while this process held a writer of the output pipe, the
  // reader would never see its end.
  close(stdinRead);
  close(outputWrite);
  // posix_spawnp returns the error number itself. The destructor does not run when a constructor
  // throws, so the descriptors are closed by hand.
  if (spawned != 0) {
    mPid = -1;
    CloseIfOpen(mStdin);
    CloseIfOpen(mOutput);
    CloseIfOpen(mWakeRead);
    CloseIfOpen(mWakeWrite);
    throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(spawned));
  }
  // A pidfd becomes readable when the process ends, which lets poll wait for that with a time
  // limit.
  mPidFd = static_cast<int>(syscall(SYS_pidfd_open, mPid, 0));
  mReader = std::thread([this] { ReadOutput(); });
}

PeerProcess::~PeerProcess() { Stop(); }

void PeerProcess::ReadOutput() {
  pollfd fds[2] = {{mOutput, POLLIN, 0}, {mWakeRead, POLLIN, 0}};
  char buffer[4096];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake pipe is checked first, so a stop takes effect even while the child's descendants
    // keep writing.
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t count = read(mOutput, buffer, sizeof buffer);
    if (count <= 0) break;
    std::lock_guard<std::mutex> lock(mMutex);
    mUnscanned.append(buffer, static_cast<std::size_t>(count));
    // The oldest bytes go first: at 1050000 bytes, 1424 are erased to get back to 1048576. A line
    // nobody has waited for can thus lose its beginning.
    if (mUnscanned.size() > kUnscannedLimit) mUnscanned.erase(0, mUnscanned.size() - kUnscannedLimit);
    mRecent.append(buffer, static_cast<std::size_t>(count));
    if (mRecent.size() > kRecentLimit) mRecent.erase(0, mRecent.size() - kRecentLimit);
    mOutputChanged.notify_all();
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mOutputClosed = true;
  mOutputChanged.notify_all();
}

std::string PeerProcess::WaitForLine(const std::string& inContains, std::chrono::milliseconds inTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + inTimeout;
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    std::size_t end;
    // Lines that do not match are consumed too, so a later call cannot find them. Text without a
    // line end stays in the buffer.
    while ((end = mUnscanned.find('\n')) != std::string::npos) {
      std::string line = mUnscanned.substr(0, end);
      mUnscanned.erase(0, end + 1);
      if (line.find(inContains) != std::string::npos) return line;
    }
    // Checked only after the scan, so a matching line that came just before the end is still
    // returned.
    if (mOutputClosed) throw std::runtime_error("output ended before \"" + inContains + "\":\n" + mRecent);
    if (mOutputChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
      throw std::runtime_error("no \"" + inContains + "\" in time:\n" + mRecent);
    }
  }
}

bool PeerProcess::WaitForProcessExit(std::chrono::milliseconds inTimeout) {
  // A reaped pid may be given to another process, so it must not be waited for again.
  if (mReaped) return true;
  if (mPidFd >= 0) {
    pollfd exited = {mPidFd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&exited, 1, static_cast<int>(inTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return false;
  }
  int status = 0;
  if (waitpid(mPid, &status, 0) == mPid) {
    // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
    mExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  mReaped = true;
  return true;
}

int PeerProcess::WaitForExit(std::chrono::milliseconds inTimeout) {
  if (mPid < 0) return mExitStatus;
  return WaitForProcessExit(inTimeout) ? mExitStatus : -1;
}

void PeerProcess::Stop() {
  if (mPid < 0) return;
  CloseIfOpen(mStdin);
  if (!mReaped) {
    kill(-mPid, SIGTERM);
    if (!WaitForProcessExit(std::chrono::duration_cast<std::chrono::milliseconds>(kTerminateGrace))) {
      kill(-mPid, SIGKILL);
      WaitForProcessExit(std::chrono::milliseconds(-1));
    }
  }
  // Children of the process that outlived it may hold the output open: the reader is
  // told to stop instead of waiting for its end.
  if (write(mWakeWrite, "x", 1) < 0) {
  }
  mReader.join();
  CloseIfOpen(mOutput);
  CloseIfOpen(mWakeRead);
  CloseIfOpen(mWakeWrite);
  CloseIfOpen(mPidFd);
  mPid = -1;
}

std::string PeerProcess::RecentOutput() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecent;
}

int RunToCompletion(const std::vector<std::string>& inArguments, std::chrono::milliseconds inTimeout) {
  PeerProcess process(PeerProcess::Options{inArguments, {}});
  const int status = process.WaitForExit(inTimeout);
  if (status < 0) throw std::runtime_error(inArguments[0] + " did not finish:\n" + process.RecentOutput());
  return status;
}

}  // namespace peers
