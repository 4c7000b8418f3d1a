// platform/win/tests/service_dispatcher_test.cpp - the service side under systemd, and its unit
//
// The test service program runs with NOTIFY_SOCKET pointing at a datagram socket of the
// test, which reads the notify messages as systemd would. Where systemd itself runs, the
// installed unit is started and stopped for real.

#include "platform/win/service_dispatcher.h"

#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/win/process.h"
#include "platform/win/sync.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <vector>

namespace {

using platform::UniqueFd;
using platform::win::UniqueHandle;
using platform::win::testing::TempMachine;

// Used both for each wait on the notify socket and for each wait on a child process, so install
// runs and systemctl calls must also end within 8 seconds.
constexpr int kReadMs = 8000;

// Stands in for the receiving end of systemd's notify protocol. Each datagram is one message, so
// the text of two notifications never runs together. The socket must be bound before the child
// starts, as the child sends to its path.
class FakeNotifySocket {
public:
  explicit FakeNotifySocket(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Zeroing the address supplies the terminator after the copied path. The path must therefore
    // be shorter than sun_path, which holds 108 bytes on Linux.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // The outcome is kept for bound(), because gtest's ASSERT macros cannot be used in a
    // constructor. The fixture's SetUp checks it.
    bound_ = fd_.get() >= 0 &&
             ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or "" when none came in time.
  std::string next() {
    pollfd entry{fd_.get(), POLLIN, 0};
    // A timeout (0) and an error (-1) both give the empty string, which until() takes as the end
    // of the messages.
    if (::poll(&entry, 1, kReadMs) <= 0)
      return {};
    char buffer[4096];
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

  // Messages up to and including the first that holds `last`.
  std::vector<std::string> until(const std::string& last) {
    std::vector<std::string> messages;
    // Every message gets its own wait of kReadMs, and the count of 50 ends the loop if a service
    // keeps reporting. After a timeout the list comes back without `last`, so callers have to
    // check its content or its final element.
    for (int i = 0; i < 50; ++i) {
      std::string message = next();
      if (message.empty())
        break;
      messages.push_back(message);
      // This is a substring match: "STATUS=Stopped" also ends the list at "STATUS=Stopped, exit
      // code 2136".
      if (message.find(last) != std::string::npos)
        break;
    }
    return messages;
  }

private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

// The test program under a fake systemd.
UniqueHandle startUnderSystemd(const FakeNotifySocket& socket, const std::string& options) {
  platform::win::ProcessStart start;
  start.arguments = {PLIM_SERVICE_TEST_PROGRAM};
  // Splits at blanks without any quoting, so no single option can contain one. For "--start-steps
  // 2" the first blank is at 13, which gives "--start-steps"; then `at` is 14, no blank is left,
  // and "2" runs to the end at 15.
  for (size_t at = 0; at < options.size();) {
    size_t blank = options.find(' ', at);
    if (blank == std::string::npos)
      blank = options.size();
    // Skips the empty piece that a leading or doubled blank would produce.
    if (blank > at)
      start.arguments.push_back(options.substr(at, blank - at));
    at = blank + 1;
  }
  start.environment = platform::win::environmentWith(
      {"NOTIFY_SOCKET=" + socket.path(),
       std::string(platform::win::kMachineRootVariable) + "=" + platform::win::machineRoot()});
  auto started = platform::win::startProcess(start);
  // A failed start becomes a null handle, which the tests catch with ASSERT_TRUE(process).
  return UniqueHandle(started ? *started : nullptr);
}

// Gives a hung child kReadMs to end and then terminates it, so that it does not outlive the test.
// The 99 then stands out from the codes 0 and 2 that the tests expect.
DWORD exitCodeAfterEnd(HANDLE process) {
  if (WaitForSingleObject(process, kReadMs) != WAIT_OBJECT_0) {
    TerminateProcess(process, 99);
    return 99;
  }
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

class SystemdBackendTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(socket_.bound()) << std::strerror(errno); }
  TempMachine machine_;
  // Must be declared after machine_, since its path comes from there and members are initialised
  // in order of declaration.
  FakeNotifySocket socket_{machine_.path("notify")};
};

TEST_F(SystemdBackendTest, StatusesBecomeNotifyMessagesAndSigtermStops) {
  UniqueHandle process =
      startUnderSystemd(socket_, "--start-steps 2 --stop-steps 2 --step-ms 20 --wait-hint 1500");
  ASSERT_TRUE(process);
  // Waiting for READY=1 also makes sure that the SIGTERM below reaches a service that is already
  // running.
  std::vector<std::string> starting = socket_.until("READY=1");
  // Comparing whole lists also catches a missing, extra or reordered message. The wait hint is in
  // milliseconds and systemd's field in microseconds, so 1500 becomes 1500000. Only pending states
  // carry it, not Running or Stopped.
  EXPECT_EQ(starting, (std::vector<std::string>{
                          "STATUS=Starting (checkpoint 1)\nEXTEND_TIMEOUT_USEC=1500000",
                          "STATUS=Starting (checkpoint 2)\nEXTEND_TIMEOUT_USEC=1500000",
                          "READY=1\nSTATUS=Running",
                      }));
  ASSERT_EQ(::kill(platform::win::processIdOf(process.get()), SIGTERM), 0);
  std::vector<std::string> stopping = socket_.until("STATUS=Stopped");
  EXPECT_EQ(stopping, (std::vector<std::string>{
                          "STOPPING=1\nSTATUS=Stopping (checkpoint 1)\nEXTEND_TIMEOUT_USEC=1500000",
                          "STOPPING=1\nSTATUS=Stopping (checkpoint 2)\nEXTEND_TIMEOUT_USEC=1500000",
                          "STATUS=Stopped",
                      }));
  EXPECT_EQ(exitCodeAfterEnd(process.get()), 0u) << "SIGTERM was a stop control, not a kill";
}

TEST_F(SystemdBackendTest, SigtermDuringStartWaitsUntilTheServiceAcceptsStop) {
  UniqueHandle process = startUnderSystemd(socket_, "--start-steps 4 --step-ms 80");
  ASSERT_TRUE(process);
  // Reading the first checkpoint proves that start-up has begun, with three of its four steps
  // still to come when the signal is sent. rfind with position 0 is a prefix test, so whatever
  // follows the checkpoint does not matter.
  ASSERT_EQ(socket_.next().rfind("STATUS=Starting (checkpoint 1)", 0), 0u);
  ASSERT_EQ(::kill(platform::win::processIdOf(process.get()), SIGTERM), 0);
  std::vector<std::string> rest = socket_.until("STATUS=Stopped");
  ASSERT_FALSE(rest.empty());
  // Positions count from 1, so that 0 can mean "not seen". With checkpoints 2 to 4, then READY=1,
  // then the first STOPPING=1, ready is 4 and stopping is 5.
  size_t ready = 0, stopping = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i].rfind("READY=1", 0) == 0)
      ready = i + 1;
    // Only the first STOPPING=1 counts, while `ready` keeps the last READY=1. A stop reported
    // before start-up finished therefore fails the comparison below.
    if (stopping == 0 && rest[i].rfind("STOPPING=1", 0) == 0)
      stopping = i + 1;
  }
  EXPECT_GT(ready, 0u) << "start-up finished";
  EXPECT_GT(stopping, ready) << "the stop came after running";
  EXPECT_EQ(rest.back(), "STATUS=Stopped");
  EXPECT_EQ(exitCodeAfterEnd(process.get()), 0u);
}

TEST_F(SystemdBackendTest, AFailedStartTellsItsExitCode) {
  struct Case {
    const char* options;
    const char* last;
  } cases[] = {
      {"--fail-start 7", "STATUS=Stopped, service-specific exit code 7"},
      {"--fail-start-win32 2136", "STATUS=Stopped, exit code 2136"},
  };
  // Both cases share one socket. Reading up to the stopped message and waiting for the process to
  // end keeps the messages of one case out of the next.
  for (const Case& c : cases) {
    UniqueHandle process = startUnderSystemd(socket_, c.options);
    ASSERT_TRUE(process) << c.options;
    std::vector<std::string> messages = socket_.until("STATUS=Stopped");
    ASSERT_FALSE(messages.empty()) << c.options;
    EXPECT_EQ(messages.back(), c.last) << c.options;
    for (const auto& message : messages)
      EXPECT_EQ(message.find("READY=1"), std::string::npos) << c.options;
    // The failure travels in the status message alone; the process itself still ends with 0.
    EXPECT_EQ(exitCodeAfterEnd(process.get()), 0u) << c.options;
  }
}

// Run from a console (no manager at all) the dispatcher says so, as on Windows.
TEST(ServiceDispatcher, WithoutAManagerTheCallsAreRefused) {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("PLIM_SERVICE_MANAGER");
  ::unsetenv("PLIM_SERVICE_NAME");
  // A writable array, because the table entry takes a non-const LPSTR. The null entry marks the
  // end of the table.
  char name[] = "Console";
  SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  // Clears any earlier error, so the code checked below must come from the dispatcher call.
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_FALSE(StartServiceCtrlDispatcherA(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegisterServiceCtrlHandlerExA(
                "Console", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return NO_ERROR; }, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_IN_EXE));
  // A well-formed status, which leaves the made-up handle as the only reason for a refusal.
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x10), &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // The same refusal seen from a separate program. Unlike startUnderSystemd, this sets no
  // NOTIFY_SOCKET for the child.
  platform::win::ProcessStart start;
  start.arguments = {PLIM_SERVICE_TEST_PROGRAM};
  auto process = platform::win::startProcess(start);
  ASSERT_TRUE(process);
  UniqueHandle held(*process);
  EXPECT_EQ(exitCodeAfterEnd(held.get()), 2u) << "the program saw the refusal";
}

// ---- The unit file and its install script ----

std::string readAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so the searches for unit lines then
  // fail.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the script's exit code, or 98 if bash could not be started and 99 if it ran too long.
// Each element is one argument, so a description with blanks needs no quoting.
DWORD runInstall(const std::vector<std::string>& arguments) {
  platform::win::ProcessStart start;
  start.arguments = {"/bin/bash", PLIM_SOURCE_DIR "/platform/win/deploy/install-service.sh"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  auto process = platform::win::startProcess(start);
  if (!process)
    return 98;
  UniqueHandle held(*process);
  return exitCodeAfterEnd(held.get());
}

TEST(ServiceDeployment, InstallScriptWritesAUnitForTheServiceAccount) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the install script needs root";
  TempMachine machine;
  std::string units = machine.path("units"), root = machine.path("machine");
  ASSERT_EQ(runInstall({"--name", "TestSvc", "--program", PLIM_SERVICE_TEST_PROGRAM, "--account",
                        "nobody", "--description", "Test service (notify)", "--machine-root",
                        root, "--unit-dir", units}),
            0u);
  std::string unit = readAll(units + "/TestSvc.service");
  // The elements are spelled as std::string because a braced list in a range-for needs one common
  // type. Each is searched with a line break on both sides, so "User=nobody" does not match
  // "User=nobody2".
  for (const std::string& line :
       {std::string("Type=notify"), std::string("User=nobody"),
        std::string("Description=Test service (notify)"),
        "ExecStart=" + std::string(PLIM_SERVICE_TEST_PROGRAM),
        "Environment=MACHINE_ROOT=" + root, std::string("KillSignal=SIGTERM"),
        "ReadWritePaths=" + root})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
  EXPECT_EQ(unit.find('@'), std::string::npos) << "every placeholder filled:\n" << unit;
  struct stat folder {};
  // The script lowercases the service name for its folder: TestSvc becomes testsvc. lstat does not
  // follow a symbolic link, so the owner is that of the entry itself.
  ASSERT_EQ(::lstat((root + "/services/testsvc").c_str(), &folder), 0);
  // 65534 is the usual user id of nobody on Linux, the account passed to the script.
  EXPECT_EQ(folder.st_uid, 65534u) << "the status folder is the account's";
  struct stat log {};
  ASSERT_EQ(::lstat((root + "/logs/EventLog.log").c_str(), &log), 0);
  // The mask drops the file type bits. 0640 lets the owner write and the group read, and gives
  // others nothing.
  EXPECT_EQ(log.st_mode & 0777, 0640u);
  EXPECT_EQ(log.st_uid, 65534u);

  // Values that would be syntax in the unit are refused before anything is written.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
  } refused[] = {
      {"a name with a semicolon", {"--name", "a;b", "--program", PLIM_SERVICE_TEST_PROGRAM}},
      {"a relative program", {"--name", "Rel", "--program", "service_test_program"}},
      {"a description with a line break",
       {"--name", "Nl", "--program", PLIM_SERVICE_TEST_PROGRAM, "--description", "a\nExecStartPre=/bin/x"}},
      {"a program that is not there", {"--name", "Gone", "--program", "/nonexistent/program"}},
  };
  for (const Case& c : refused) {
    // Copied because the case is const. The shared options are added here, so each case shows only
    // the value that should be refused.
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--machine-root", root, "--unit-dir", units,
                                       "--account", "nobody"});
    EXPECT_NE(runInstall(arguments), 0u) << c.what;
  }
  // Counts the entries of the unit folder: the one is TestSvc.service from the first install.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(units),
                          std::filesystem::directory_iterator()),
            1)
      << "only the first unit was written";
}

TEST(ServiceDeployment, SystemdStartsTheUnitAndStopsIt) {
  if (!std::filesystem::is_directory("/run/systemd/system"))
    GTEST_SKIP() << "systemd does not run on this machine (no /run/systemd/system), so the "
                    "installed unit cannot be started here";
  if (::geteuid() != 0)
    GTEST_SKIP() << "installing a unit needs root";
  // The process id keeps the unit name and its folder apart from those of another run at the same
  // time.
  std::string name = "plim-test-" + std::to_string(::getpid());
  // Not below /tmp: the unit has a private /tmp of its own.
  std::string root = "/var/lib/" + name;
  ASSERT_EQ(runInstall({"--name", name, "--program", PLIM_SERVICE_TEST_PROGRAM, "--account",
                        "nobody", "--machine-root", root}),
            0u);
  // Bounded by kReadMs like other children. Both returns are DWORD, as the lambda's deduced return
  // type requires.
  auto systemctl = [](std::vector<std::string> arguments) {
    platform::win::ProcessStart start;
    start.arguments = {"systemctl"};
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    auto process = platform::win::startProcess(start);
    if (!process)
      return DWORD{98};
    UniqueHandle held(*process);
    return exitCodeAfterEnd(held.get());
  };
  // Type=notify: start returns once the service has sent READY=1.
  EXPECT_EQ(systemctl({"start", name}), 0u);
  // is-active exits with 0 only while the unit is active, so the same query must give another code
  // after the stop.
  EXPECT_EQ(systemctl({"is-active", "--quiet", name}), 0u);
  EXPECT_EQ(systemctl({"stop", name}), 0u);
  EXPECT_NE(systemctl({"is-active", "--quiet", name}), 0u);
  // The checks above are EXPECT, not ASSERT, so a failed start or stop still reaches this
  // clean-up. The reload comes after the removal so that systemd drops the deleted unit.
  std::filesystem::remove("/etc/systemd/system/" + name + ".service");
  systemctl({"daemon-reload"});
  std::filesystem::remove_all(root);
}

} // namespace
