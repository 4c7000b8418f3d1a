// platform/win/tests/process_test_support.h - temporary machines and child test processes
//
// TempMachine makes a private folder, points the machine root at it and removes it
// afterwards. runChildTest starts this test program again (fork + exec) running only
// the named test, normally a DISABLED_ one that does a child's share of the work.
// runToolIn runs one of our command-line tools with its input, output and error kept
// in files of a folder, and gives back what it printed and its exit status.
#pragma once

#include "platform/win/machine_root.h"
#include "platform/win/process.h"
#include "platform/win/registry_hive_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::win::testing {

class TempMachine {
public:
  TempMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-machine-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
      root_ = pattern;
    previous_ = machineRoot();
    setMachineRoot(root_);
  }
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;
  ~TempMachine() {
    setMachineRoot(previous_);
    std::error_code ignored;
    if (!root_.empty())
      std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

private:
  std::string root_;
  std::string previous_;
};

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> environment;
  uid_t runAsUser = static_cast<uid_t>(-1); // -1: same user
  gid_t runAsGroup = static_cast<gid_t>(-1);
  // Root makes the account's registry folder first, as a service manager does before it
  // starts a program as an account; false leaves that to the child (and so refuses it).
  bool makeRegistryFolder = true;
};

// Starts this program running `testName` (with disabled tests allowed) on the current
// machine root; returns the child's pid, or -1. Everything the child needs is built
// before fork, so the child only calls what is safe after fork.
inline pid_t startChildTest(const std::string& testName, const ChildOptions& options = {}) {
  std::vector<std::pair<std::string, std::string>> overrides = options.environment;
  overrides.emplace_back(kMachineRootVariable, machineRoot());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : overrides)
      replaced = replaced || (text.substr(0, name.size() + 1) == name + "=");
    if (!replaced)
      environment.emplace_back(text);
  }
  for (const auto& [name, value] : overrides)
    environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + testName;
  std::string self = "/proc/self/exe";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), filter.data(), disabled.data(), brief.data(), nullptr};
  if (options.makeRegistryFolder && options.runAsUser != static_cast<uid_t>(-1) &&
      ::geteuid() == 0 && machineRoot() != kDefaultMachineRoot)
    makeUserHiveFolder(options.runAsUser);
  pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  // Root's supplementary groups would stay with the child and let it through group checks.
  if (options.runAsGroup != static_cast<gid_t>(-1) &&
      (::setgroups(0, nullptr) != 0 || ::setgid(options.runAsGroup) != 0))
    ::_exit(126);
  if (options.runAsUser != static_cast<uid_t>(-1) && ::setuid(options.runAsUser) != 0)
    ::_exit(126);
  ::execve(self.c_str(), argv, envp.data());
  ::_exit(127);
}

// Waits for a child started by startChildTest; its exit status, or -1 when it died.
inline int waitChildTest(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runChildTest(const std::string& testName, const ChildOptions& options = {}) {
  return waitChildTest(startChildTest(testName, options));
}

// Runs `change` in a forked child (which opens what it needs afresh): 0 when it
// answered ERROR_SUCCESS, its exit code otherwise, -1 when it did not end normally.
template <typename Answer> int inForkedChild(Answer (*change)()) {
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(change() == 0 ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

struct ToolRun {
  DWORD exitCode = 99; // 99 when it could not be run
  std::string out;
  std::string err;
};

// Runs `arguments` (the program first) with `input` on its standard input; `folder`
// (which must exist) keeps the in.txt, out.txt and err.txt files. Waits at most 30 s.
inline ToolRun runToolIn(const std::string& folder, std::vector<std::string> arguments,
                         const std::string& input = {}) {
  std::ofstream(folder + "/in.txt", std::ios::binary) << input;
  arguments.insert(arguments.begin(),
                   {"/bin/sh", "-c",
                    "exec \"$0\" \"$@\" < \"$D/in.txt\" > \"$D/out.txt\" 2> \"$D/err.txt\""});
  ProcessStart start;
  start.arguments = arguments;
  start.environment = environmentWith({"D=" + folder});
  auto outcome = runProcess(start, 30000);
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  ToolRun ran;
  if (outcome.ok())
    ran.exitCode = outcome->exitCode;
  ran.out = read(folder + "/out.txt");
  ran.err = read(folder + "/err.txt");
  return ran;
}

} // namespace platform::win::testing
