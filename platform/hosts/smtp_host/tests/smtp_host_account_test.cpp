// platform/hosts/smtp_host/tests/smtp_host_account_test.cpp - the host's start-up rules, run as a program
//
// Started as root, "run" and "worker" refuse to go on without an unprivileged account;
// "run" under its account refuses to start when no sink loads; the log is not opened
// through a link. Each case runs the host's own program and reads what it said.

#include "platform/hosts/smtp_host/smtp_host_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the host program as a child process with different command lines and checks that each one
// is refused with exit code 1 and the expected words on standard error. The single test builds a
// temporary machine root, prepares it for the account nobody, and passes a table of cases one by
// one to runHost, which spawns the program, waits for it and returns its exit code and output. The
// cases share that root and one output file, so they must run in sequence. Without root the test
// is skipped.
extern char** environ;

namespace {

struct Ran {
  // Stays -1 when the program could not be spawned or had to be killed, so neither can pass for
  // the exit code 1 the cases expect.
  int exitCode = -1;
  std::string output;
};

// Runs the host with `args`, its standard error in `outputFile`; killed after 30 s.
Ran runHost(std::vector<std::string> args, const std::string& outputFile) {
  args.insert(args.begin(), SMTP_HOST);
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  // posix_spawn needs a null-terminated list. The pointers lead into the strings of args, so args
  // must not change from here until the spawn.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC empties the file for each run; without it a case could find its message in an earlier
  // case's output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (rc != 0)
    return ran;
  int status = 0;
  // 3000 polls of 10 ms make the 30 s limit. The loop also ends once waitpid has reaped the child.
  for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A reaped child no longer answers signal 0, so only one that is still running gets to the kill.
  if (::kill(pid, 0) == 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ran.output = "(killed: it did not end)";
    return ran;
  }
  // A death by signal becomes 128 plus its number, as shells report it: signal 11 gives 139.
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(outputFile);
  ran.output.assign(std::istreambuf_iterator<char>(in), {});
  return ran;
}

TEST(SmtpHostStart, RootMustNameAnAccountAndTheSinksMustLoad) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the rules are about starting as root";
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-start.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The root is a subfolder so that the output file and the link's target lie outside it. mkdtemp
  // makes the parent 0700, hence the 0755 below: the account must be able to pass through it.
  std::string root = pattern + "/machine";
  std::filesystem::create_directories(root);
  ::chmod(pattern.c_str(), 0755);
  auto account = platform::hosts::smtp::findServiceAccount("nobody");
  ASSERT_TRUE(account.ok()) << account.detail();
  ASSERT_TRUE(platform::hosts::smtp::prepareMachineRoot(root, *account).ok());
  std::string logs = root + "/" + platform::hosts::smtp::kLogFolder;
  std::string target = pattern + "/elsewhere";
  // The target does not exist yet, so opening the log through this link with creation would make
  // it. The check after the loop looks for exactly that.
  ASSERT_EQ(::symlink(target.c_str(), (logs + "/linked.log").c_str()), 0);

  std::vector<std::string> run = {"run", "--socket", "inet:1@127.0.0.1", "--machine-root", root};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = run;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"run as root without an account", run, "refusing to run as root"},
      {"run with root as its account", with({"--user", "root"}), "is root"},
      {"run with an unknown account", with({"--user", "no-such-account-here"}), "no account"},
      {"a worker as root without an account",
       {"worker", "--link-fd", "2", "--machine-root", root},
       "refusing to run as root"},
      {"run with no sink bound", with({"--user", "nobody"}),
       "no sink of virtual server 1 loads; not started"},
      {"run with a link for its log", with({"--user", "nobody", "--log", logs + "/linked.log"}),
       "cannot open the log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ran ran = runHost(c.args, pattern + "/output");
    EXPECT_EQ(ran.exitCode, 1) << ran.output;
    // The exit code is the same for every case; only the text shows which rule stopped the start.
    EXPECT_NE(ran.output.find(c.says), std::string::npos) << "got: " << ran.output;
  }
  EXPECT_FALSE(std::filesystem::exists(target)) << "the log's link was followed";
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
}

} // namespace
