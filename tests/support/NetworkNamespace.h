// Moves the calling thread into a new, empty network namespace for the test's lifetime,
// so that links and addresses can be made there without touching the machine's own.
// Threads and processes started from this thread meanwhile live in it too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace keln::test {

class NetworkNamespace {
 public:
  NetworkNamespace() {
    mOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (mOriginal < 0) {
      mFailure = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      mFailure = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    mEntered = true;
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(candidate, X_OK) == 0) {
        mIp = candidate;
        break;
      }
    }
    if (mIp.empty()) mFailure = "the ip tool (iproute2) is not installed";
  }
  ~NetworkNamespace() {
    if (mEntered) setns(mOriginal, CLONE_NEWNET);
    if (mOriginal >= 0) close(mOriginal);
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // True when the namespace was made and the ip tool is there; else Failure() says why.
  bool Usable() const { return mEntered && !mIp.empty(); }
  const std::string& Failure() const { return mFailure; }

  // Runs "ip ARGUMENTS..." in the namespace; its output goes to outOutput. Refuses to run
  // anywhere but in the namespace made here.
  bool Ip(const std::vector<std::string>& inArguments, std::string* outOutput = nullptr) const {
    if (!Usable() || !StillInside()) return false;
    std::vector<std::string> words{mIp};
    words.insert(words.end(), inArguments.begin(), inArguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, mIp.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char chunk[512];
    for (ssize_t got; spawned == 0 && (got = read(pipeEnds[0], chunk, sizeof chunk)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      output.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipeEnds[0]);
    if (outOutput) *outOutput = output;
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  bool StillInside() const {
    struct stat original {};
    struct stat current {};
    if (fstat(mOriginal, &original) != 0 || stat("/proc/thread-self/ns/net", &current) != 0) return false;
    return original.st_ino != current.st_ino || original.st_dev != current.st_dev;
  }

  int mOriginal = -1;
  bool mEntered = false;
  std::string mIp;
  std::string mFailure;
};

}  // namespace keln::test

// Skips the test, with the reason, where network namespaces cannot be made.
// The same for a veth pair made in it (the kernel may lack veth links).
#define KELN_REQUIRE_VETH_PAIR(space, first, second)                                                  \
  do {                                                                                                \
    std::string kelnVethOutput;                                                                       \
    if (!(space).Ip({"link", "add", first, "type", "veth", "peer", "name", second}, &kelnVethOutput)) \
      GTEST_SKIP() << "no veth pair for this test: " << kelnVethOutput;                               \
  } while (0)

#define KELN_REQUIRE_NETWORK_NAMESPACE(space)                                                           \
  do {                                                                                                  \
    if (!(space).Usable()) GTEST_SKIP() << "no network namespace for this test: " << (space).Failure(); \
  } while (0)
