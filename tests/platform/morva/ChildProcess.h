#pragma once

// Runs one test of the running test program again in a child process, with extra
// environment variables, for what the library reads from the environment only once.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace morva::testing {

constexpr const char* kChildMarker = "MORVA_TEST_CHILD";

// Exit status of a child whose checks all passed; a run that matched no test exits 0.
constexpr int kChildPassed = 3;

// True in the child that RunTestInChild started; other runs of the test skip it.
inline bool InChildProcess() { return std::getenv(kChildMarker) != nullptr; }

// Ends the child with its verdict.
inline void FinishChild() { std::_Exit(::testing::Test::HasFailure() ? 1 : kChildPassed); }

// The child's exit status (kChildPassed when its checks passed), or -1 when it could not be started or did
// not exit.
inline int RunTestInChild(const std::string& fullTestName, const std::vector<std::string>& environment) {
  std::vector<std::string> variables(environment);
  variables.push_back(std::string(kChildMarker) + "=1");
  std::vector<char*> envp;
  const auto overridden = [&](const char* inherited) {
    for (const std::string& variable : variables) {
      const std::size_t nameLength = variable.find('=') + 1;
      if (std::strncmp(inherited, variable.c_str(), nameLength) == 0) return true;
    }
    return false;
  };
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!overridden(*variable)) envp.push_back(*variable);
  }
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + fullTestName;
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace morva::testing
