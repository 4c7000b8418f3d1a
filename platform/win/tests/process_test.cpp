// platform/win/tests/process_test.cpp - command-line splitting, start, wait, exit codes

#include "platform/win/process.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Runs real programs (/bin/sh, sleep, /bin/true) through the process calls and checks arguments,
// exit codes, last errors and priorities, partly against the kernel's own view under /proc. The
// usual path is start, wait on the process handle, read the exit code, close the handle. That
// order matters: until the program ends the code reads STILL_ACTIVE, and the pid has to be taken
// from the handle before it is closed. The ProcessRun tests share a fixture whose private folder
// lets the started shells hand back what they saw.
TEST(Process, SplitsCommandLinesByWindowsRules) {
  // C++ escapes halve the backslashes seen here: "p a\\\\b" is a line with two backslashes, and
  // both must come out.
  struct Case {
    const char *line;
    std::vector<std::string> want;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"  prog\t a  ", {"prog", "a"}},
      {"\"C:\\Program Files\\x.exe\" -Embedding", {"C:\\Program Files\\x.exe", "-Embedding"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},        // backslashes alone are plain
      {"p a\\\"b", {"p", "a\"b"}},          // \" is a quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}}, // \\" is a backslash, then the quote closes
      {"p \"a\"\"b\"", {"p", "a\"b"}},      // "" inside quotes
      {"p \"\"", {"p", ""}},                // an empty argument
      {"", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(platform::win::splitCommandLine(c.line), c.want) << c.line;
}

// Gives each test its own folder, made before it and removed with its contents afterwards, so an
// output file of one test cannot satisfy another.
class ProcessRun : public ::testing::Test {
protected:
  std::filesystem::path dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/process_test_XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // A file that cannot be opened gives the same empty string as an empty file, so a caller that
  // needs the file must check for text.
  static std::string slurp(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(ProcessRun, ArgumentsReachTheProgramUnchanged) {
  // The line below splits into seven arguments: /bin/sh, -c, the script, sh and three of data. The
  // splitter turns each \" into a quote, so the script prints "$@" to this file. The word sh
  // becomes $0, which leaves exactly the three data arguments in "$@".
  std::string out = (dir / "args.txt").string();
  // The script is ours; the arguments after it are data that a shell would act on.
  std::string line = "/bin/sh -c \"printf '%s\\n' \\\"$@\\\" > " + out + "\" sh \"a; touch " +
                     (dir / "pwned").string() + "\" \"$(id)\" plain";
  PROCESS_INFORMATION info{};
  // With no application name, the program is the first word of the line. The parameter is a
  // writable char pointer, hence data() on a non-const string.
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  // Neither 0 nor a likely exit code, so a call that answers TRUE without storing anything would
  // still fail the check for 0.
  DWORD code = 1234;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0) << "the thread handle too";
  EXPECT_EQ(slurp(out), "a; touch " + (dir / "pwned").string() + "\n$(id)\nplain\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << "no shell read the arguments";
  // The caller owns both handles and closes each one separately.
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST_F(ProcessRun, ExitCodesEnvironmentAndDirectory) {
  platform::win::ProcessStart start;
  // Each part of the script proves one setting: the relative out.txt lands in the fixture's folder
  // only if the directory was applied, $PROBE is filled only from the given environment, and 7 is
  // the exit code to expect.
  start.arguments = {"/bin/sh", "-c", "pwd > out.txt; echo \"$PROBE\" >> out.txt; exit 7"};
  start.environment = platform::win::environmentWith({"PROBE=hello"});
  start.currentDirectory = dir.string();
  auto process = platform::win::startProcess(start);
  ASSERT_TRUE(process.ok());
  DWORD code = 0;
  // The program may or may not have ended by now, so only the success of the call is checked here;
  // the value counts after the wait.
  ASSERT_TRUE(GetExitCodeProcess(*process, &code));
  ASSERT_EQ(WaitForSingleObject(*process, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(*process, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(slurp(dir / "out.txt"), dir.string() + "\nhello\n");
  CloseHandle(*process);
}

TEST_F(ProcessRun, TerminateAndStillActive) {
  platform::win::ProcessStart start;
  start.arguments = {"sleep", "30"}; // found on PATH
  auto process = platform::win::startProcess(start);
  ASSERT_TRUE(process.ok());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(*process, &code));
  // The program sleeps for 30 s, far longer than these checks take, so it must still be running
  // here and the 50 ms wait must time out.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(*process, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // Taken while the handle is open, because the /proc check comes after it is closed.
  int pid = platform::win::processIdOf(*process);
  EXPECT_EQ(GetProcessId(*process), static_cast<DWORD>(pid));
  ASSERT_TRUE(TerminateProcess(*process, 42));
  // The process may still be ending when TerminateProcess returns, so the exit code is read only
  // after this wait.
  ASSERT_EQ(WaitForSingleObject(*process, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(*process, &code));
  EXPECT_EQ(code, 42u) << "the code given to TerminateProcess";
  CloseHandle(*process);
  // The watcher reaped it: no zombie is left behind.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ProcessRun, ClosedHandlesStillReap) {
  platform::win::ProcessStart start;
  start.arguments = {"/bin/true"};
  auto process = platform::win::startProcess(start);
  ASSERT_TRUE(process.ok());
  int pid = platform::win::processIdOf(*process);
  CloseHandle(*process);
  bool gone = false;
  // With the handle closed there is nothing left to wait on, so this polls for up to 500 times 10
  // ms, about 5 s. A dead child keeps its /proc entry until it is reaped, so a missing entry means
  // more than that it ended.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "a child whose handle was closed is still reaped";
}

// runProcess: each case a program, its arguments and what it must end with.
TEST_F(ProcessRun, RunWaitsReportsTheExitCodeAndKillsOnTimeOut) {
  std::string out = (dir / "argv.txt").string();
  std::string grandchild = (dir / "grandchild.pid").string();
  // Writes each argument on a line of its own, so one argument stays one line.
  std::string printArgs = "printf '%s\\n' \"$@\" > " + out;
  struct Case {
    const char *name;
    std::vector<std::string> arguments;
    // In milliseconds. Only the last case is meant to reach it: its shell waits for a 30 s sleep
    // but gets 300 ms.
    DWORD timeout;
    bool timedOut;
    // A program ended by a signal reports 128 plus the signal number, so SIGTERM (15) gives 143.
    DWORD exitCode;
    std::string printed; // what argv.txt must hold; empty: not looked at
  } cases[] = {
      {"spaces and quotes stay one argument",
       {"/bin/sh", "-c", printArgs, "sh", "C:\\My Files\\it's \"a\" file.txt", "; rm -rf x", ""},
       10000, false, 0, "C:\\My Files\\it's \"a\" file.txt\n; rm -rf x\n\n"},
      {"exit code 1", {"/bin/sh", "-c", "exit 1"}, 10000, false, 1, ""},
      {"exit code 0", {"/bin/true"}, 10000, false, 0, ""},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, 10000, false, 128 + 15, ""},
      {"time-out kills the program and what it started",
       {"/bin/sh", "-c", "sleep 30 & echo $! > " + grandchild + "; wait"}, 300, true,
       platform::win::kExitCodeTimedOut, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier case printed, so a run that writes nothing cannot pass on old text.
    std::filesystem::remove(out);
    platform::win::ProcessStart start;
    start.arguments = c.arguments;
    auto begun = std::chrono::steady_clock::now();
    auto outcome = platform::win::runProcess(start, c.timeout);
    ASSERT_TRUE(outcome.ok()) << outcome.detail();
    EXPECT_EQ(outcome->timedOut, c.timedOut);
    EXPECT_EQ(outcome->exitCode, c.exitCode);
    // For the time-out case this shows that the run did not sit through the 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    if (!c.printed.empty()) {
      EXPECT_EQ(slurp(out), c.printed);
    }
  }
  // The sleeping grandchild went with the group: no process of that pid is left
  // (a zombie is reaped by init, so give it a moment).
  std::string pid = slurp(grandchild);
  // The shell must have written the pid within its 300 ms. With an empty pid the path below would
  // be /proc//stat, the file of the whole system, and the loop would watch the wrong thing.
  ASSERT_FALSE(pid.empty());
  // Cuts the newline that echo added: for "812\n" the last other character is at 2, so erasing
  // starts at 3.
  pid.erase(pid.find_last_not_of('\n') + 1);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    std::getline(stat, text);
    // No text means the entry is gone. Otherwise the state letter follows the name in parentheses,
    // as in "812 (sleep) Z", and a zombie counts as ended.
    gone = text.empty() || text.find(") Z") != std::string::npos;
    if (!gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the grandchild " << pid << " outlived the time-out";
}

TEST(Process, RunOfAMissingProgramFails) {
  platform::win::ProcessStart start;
  start.arguments = {"/no/such/scanner", "file"};
  auto outcome = platform::win::runProcess(start, 1000);
  // A program that cannot be started is an error of the call itself, not an outcome carrying an
  // exit code.
  ASSERT_FALSE(outcome.ok());
  // ERROR_FILE_NOT_FOUND is 2, so the expected code is 0x80070002.
  EXPECT_EQ(outcome.code(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(Process, FailuresSetTheLastError) {
  std::string missing = "/no/such/program arg";
  PROCESS_INFORMATION info{};
  // Cleared first, so an error left by an earlier call cannot satisfy the check.
  SetLastError(0);
  EXPECT_FALSE(CreateProcessA(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // data() of an empty string points at its ending NUL, so the call gets an empty line rather than
  // a null pointer, and there is no program to name.
  std::string empty;
  EXPECT_FALSE(CreateProcessA(nullptr, empty.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(reinterpret_cast<HANDLE>(0x1234), &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace

namespace {

TEST(ProcessPriority, IdleClassStartsTheProgramUnderTheIdleScheduler) {
  struct Case {
    const char *name;
    DWORD flags;
    BOOL started;
    // Compared only for cases that start; the 0 of the refused ones is a filler.
    DWORD priority;
  } cases[] = {
      {"idle", IDLE_PRIORITY_CLASS, TRUE, IDLE_PRIORITY_CLASS},
      {"normal", NORMAL_PRIORITY_CLASS, TRUE, NORMAL_PRIORITY_CLASS},
      {"none given", 0, TRUE, NORMAL_PRIORITY_CLASS},
      {"high", HIGH_PRIORITY_CLASS, FALSE, 0},
      {"below normal", BELOW_NORMAL_PRIORITY_CLASS, FALSE, 0},
  };
  // A Linux child inherits its parent's scheduling policy, so the normal cases expect policy 0
  // only if this program runs under it too.
  ASSERT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char line[] = "sleep 5";
    PROCESS_INFORMATION info{};
    SetLastError(0);
    BOOL started = CreateProcessA("/bin/sleep", line, nullptr, nullptr, FALSE, c.flags, nullptr,
                                  nullptr, nullptr, &info);
    ASSERT_EQ(started, c.started);
    if (!started) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      continue;
    }
    EXPECT_EQ(GetPriorityClass(info.hProcess), c.priority);
    // What the kernel says of the child: policy 5 is SCHED_IDLE (field 41 of its stat).
    std::ifstream stat("/proc/" + std::to_string(info.dwProcessId) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or brackets, so counting starts after the
    // last ')'. Skipping that and one space leaves the state letter, field 3, in front.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // The first word read is field 3, so after 39 reads the variable holds field 41.
    for (int i = 3; i <= 41; ++i)
      fields >> field;
    EXPECT_EQ(field, c.priority == IDLE_PRIORITY_CLASS ? "5" : "0");
    // Ends the sleep early, so the table does not take 5 s for each started case.
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, 5000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  // 0 is the failure answer, as no priority class has that value.
  EXPECT_EQ(GetPriorityClass(nullptr), 0u);
}

} // namespace

namespace {

TEST(ProcessOpen, AStartedProgramCanBeOpenedByItsIdUntilItEnds) {
  char line[] = "sleep 30";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessA("/bin/sleep", line, nullptr, nullptr, FALSE, IDLE_PRIORITY_CLASS,
                             nullptr, nullptr, nullptr, &info));
  // Closing both handles does not end the program; from here on only its id leads to it.
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  HANDLE opened = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE,
                              info.dwProcessId);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetPriorityClass(opened), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  // The reopened handle must do all that the first one could: end the program, be waited on and
  // give the code 7.
  ASSERT_TRUE(TerminateProcess(opened, 7));
  ASSERT_EQ(WaitForSingleObject(opened, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(opened);
  // Ended: its id opens nothing any more (and a pid we never started never did).
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, info.dwProcessId), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Pid 1 is a living process, so the refusal shows that being alive is not enough to be opened.
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, 1), nullptr);
}

} // namespace
