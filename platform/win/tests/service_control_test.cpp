// platform/win/tests/service_control_test.cpp - the service manager with a real service program
//
// Every case starts tests/service_test_program through the manager on a private machine
// root, so records, processes, control sockets and status records are all real.

#include "platform/win/service_control.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/event_log.h"
#include "platform/win/registry.h"
#include "platform/win/service_impl.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using platform::win::UniqueKey;
using platform::win::testing::ChildOptions;
using platform::win::testing::TempMachine;
namespace service = platform::win::service;

// The numeric id the tests expect for the account "nobody", used both as user and as group of the
// child process.
constexpr uid_t kNobody = 65534;
// Carries the service's name from the parent test to the child test that runs as nobody.
constexpr const char* kChildServiceVariable = "PLIM_TEST_SERVICE";
// Upper bound in milliseconds for one wait, so a service that hangs fails its test and does not
// block the run.
constexpr DWORD kLimitMs = 8000;

struct HandleCloser {
  // unique_ptr does not call its deleter for null, so the result of a failed open or create can be
  // wrapped directly, and the last error is still there to read.
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<SC_HANDLE__, HandleCloser>;

// A file that cannot be opened also gives an empty string, so "" alone does not prove that the
// file exists.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives error codes and states the type of the value they are compared with, so EXPECT_EQ does not
// mix signed and unsigned operands.
DWORD dword(DWORD value) { return value; }

// Fixture with a machine root of its own and an open manager. Tests make records with create(),
// start the real program and follow it through its status, its report file and the event log;
// TearDown ends whatever is still running.
class ServiceManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(machine_.root().empty());
    // The service's account and the unprivileged caller must reach the machine.
    ::chmod(machine_.root().c_str(), 0755);
    // The start time-out is set to 3000 ms before the manager is opened. The test of programs that
    // are no service relies on this number: it wants their failure within 2500 ms, that is, before
    // the time-out.
    UniqueKey control;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, service::kControlKey, control.put()), ERROR_SUCCESS);
    DWORD timeout = 3000;
    ASSERT_EQ(RegSetValueExA(control.get(), service::kPipeTimeoutValue, 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&timeout), sizeof timeout),
              ERROR_SUCCESS);
    manager_.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << GetLastError();
  }

  void TearDown() override {
    // Nothing the case started outlives it.
    for (const auto& name : created_) {
      // A kill is sent only if the record can be read and its process still counts as alive, so
      // services that ended or were not started are passed over. This also clears the services
      // that hang on purpose.
      service::StatusRecord record;
      if (service::readStatusRecord(name, &record) && service::isRecordedProcessAlive(record))
        ::kill(static_cast<pid_t>(record.pid), SIGKILL);
    }
    // Waits up to two seconds for pending events while the machine root still exists, as machine_
    // is destroyed only after TearDown.
    platform::win::flushEventLog(2000);
  }

  std::string reportPath(const std::string& name) { return machine_.path("report-" + name); }

  // A record for the test program with `options`; its report file is writable by anyone.
  ServiceHandle create(const std::string& name, const std::string& options,
                       const char* dependencies = nullptr, const char* account = nullptr) {
    // The report is created empty beforehand, so a service under another account can write to it
    // without rights to make files there. An empty report afterwards means that the program wrote
    // nothing.
    std::string report = reportPath(name);
    std::ofstream(report).flush();
    ::chmod(report.c_str(), 0666);
    // The quotes keep the program path in one piece; what follows them are arguments the program
    // gets at each start.
    std::string path = std::string("\"") + PLIM_SERVICE_TEST_PROGRAM + "\" --report " + report +
                       " " + options;
    // The name is noted before the record is made, so TearDown considers it even if the test stops
    // right after.
    created_.push_back(name);
    // On failure the returned handle is null, and the caller reads the reason with GetLastError.
    return ServiceHandle(CreateServiceA(manager_.get(), name.c_str(), name.c_str(),
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                        nullptr, nullptr, dependencies, account, nullptr));
  }

  std::string eventLog() {
    // Events may still be on their way to the file, so they are flushed before it is read.
    platform::win::flushEventLog(2000);
    return readAll(machine_.path(platform::win::kEventLogFile));
  }

  // A failed query marks the test as failed and returns a zero-filled status.
  static SERVICE_STATUS_PROCESS query(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<LPBYTE>(&status), sizeof status, &needed))
        << GetLastError();
    return status;
  }

  // Polls the status until `state` and returns every (state, checkpoint) seen on the way.
  static std::vector<std::pair<DWORD, DWORD>> watchUntil(SC_HANDLE service, DWORD state) {
    // Equal neighbours are stored once: polls that see checkpoints 1, 1, 2 in one state leave two
    // pairs. If the limit passes or a query fails, the list simply ends without the wanted state,
    // so callers check its last item or the status afterwards.
    std::vector<std::pair<DWORD, DWORD>> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      SERVICE_STATUS status{};
      if (!QueryServiceStatus(service, &status))
        break;
      std::pair<DWORD, DWORD> now{status.dwCurrentState, status.dwCheckPoint};
      if (seen.empty() || seen.back() != now)
        seen.push_back(now);
      if (status.dwCurrentState == state)
        break;
      // The pause is far shorter than the 300 ms steps the checkpoint test asks for, so each step
      // is likely to be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return seen;
  }

  // Waits, bounded, until the process the status record names has ended.
  static void waitForProcessEnd(const std::string& name) {
    // The start time is compared along with the pid, because the system may give a freed pid to a
    // new process. A pid of 0 or a missing record ends the wait at once.
    service::StatusRecord record;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (service::readStatusRecord(name, &record) && record.pid != 0 &&
           service::processStartTime(static_cast<int>(record.pid)) == record.processStart &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The checkpoints a poller saw: rising, within 1..last, and more than one of them (a
  // slow poller may miss some in between, never their order).
  static void expectCheckpoints(const std::vector<DWORD>& seen, DWORD last) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. With last = 4, the
    // sequence 1, 3, 4 passes, while a single checkpoint or 1, 3, 2 fails.
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i] >= 1 && seen[i] <= last) << "checkpoint " << seen[i];
      if (i > 0) {
        EXPECT_GT(seen[i], seen[i - 1]) << "checkpoints rise";
      }
    }
  }

  // Members are destroyed in reverse order, so the manager handle is closed before the machine
  // root goes away. Keep machine_ first.
  TempMachine machine_;
  ServiceHandle manager_;
  std::vector<std::string> created_;
};

// Runs calls that must be refused and checks the code of each, then reads the registry to see that
// the refusals changed nothing. No service is started here.
TEST_F(ServiceManagerTest, RecordCallsAnswerWindowsCodes) {
  ServiceHandle alpha = create("Alpha", "");
  ASSERT_TRUE(alpha) << GetLastError();
  // The literal ends in two NULs, the written one and its own, which is how a dependency list must
  // end.
  ServiceHandle beta = create("Beta", "", "Alpha\0");
  ASSERT_TRUE(beta) << GetLastError();
  SC_HANDLE manager = manager_.get();
  // The handle is closed on return. When creation fails it is null, nothing is closed, and the
  // error code reaches the check in the loop.
  auto created = [&](const char* name, DWORD type, const char* account) {
    ServiceHandle handle(CreateServiceA(manager, name, nullptr, SERVICE_ALL_ACCESS, type,
                                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                        nullptr, nullptr, nullptr, account, nullptr));
    return handle != nullptr;
  };
  // Only the dependency list is passed; the other arguments ask for no change, so a refusal can
  // come only from the list.
  auto dependencies = [](SC_HANDLE service, const char* list) {
    return ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, list, nullptr, nullptr, nullptr) != FALSE;
  };
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  } cases[] = {
      {"create an existing name", [&] { return created("Alpha", SERVICE_WIN32_OWN_PROCESS, nullptr); },
       ERROR_SERVICE_EXISTS},
      {"create it in other letters", [&] { return created("ALPHA", SERVICE_WIN32_OWN_PROCESS, nullptr); },
       ERROR_SERVICE_EXISTS},
      {"open a missing service",
       [&] { return ServiceHandle(OpenServiceA(manager, "Missing", SERVICE_ALL_ACCESS)) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"a name with a slash", [&] { return created("a/b", SERVICE_WIN32_OWN_PROCESS, nullptr); },
       ERROR_INVALID_NAME},
      {"an unknown account",
       [&] { return created("Gamma", SERVICE_WIN32_OWN_PROCESS, "no-such-account-here"); },
       ERROR_INVALID_SERVICE_ACCOUNT},
      {"a shared-process service", [&] { return created("Delta", SERVICE_WIN32_SHARE_PROCESS, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"a dependency on itself", [&] { return dependencies(alpha.get(), "Alpha\0"); },
       ERROR_CIRCULAR_DEPENDENCY},
      {"a cycle through another", [&] { return dependencies(alpha.get(), "Beta\0"); },
       ERROR_CIRCULAR_DEPENDENCY},
      {"a group dependency", [&] { return dependencies(alpha.get(), "+Group\0"); },
       ERROR_INVALID_PARAMETER},
      {"stop a service never started",
       [&] {
         SERVICE_STATUS status{};
         return ControlService(alpha.get(), SERVICE_CONTROL_STOP, &status) != FALSE;
       },
       ERROR_SERVICE_NOT_ACTIVE},
      {"a control code that is nobody's",
       [&] {
         // 77 is no standard control and lies outside 128 to 255, the range open to a service's
         // own codes.
         SERVICE_STATUS status{};
         return ControlService(alpha.get(), 77, &status) != FALSE;
       },
       ERROR_INVALID_PARAMETER},
      {"a manager handle used as a service",
       [&] {
         SERVICE_STATUS status{};
         return QueryServiceStatus(manager, &status) != FALSE;
       },
       ERROR_INVALID_HANDLE},
      {"another machine's manager",
       [&] { return ServiceHandle(OpenSCManagerA("\\\\elsewhere", nullptr, SC_MANAGER_CONNECT)) != nullptr; },
       ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Without the reset, a call that fails without setting a code could pass on the code of the
    // case before it.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Nothing refused above changed a record: Beta still depends on Alpha, Alpha on nothing.
  EXPECT_TRUE(ServiceHandle(OpenServiceA(manager, "beta", SERVICE_QUERY_STATUS)));
  // Alpha's stored list is read straight from the registry, since several refused calls tried to
  // write to it.
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, (std::string(service::kServicesKey) + "\\Alpha").c_str(),
                        key.put()),
            ERROR_SUCCESS);
  char list[64] = {};
  DWORD size = sizeof list, type = 0;
  ASSERT_EQ(RegQueryValueExA(key.get(), service::kDependOnServiceValue, nullptr, &type,
                             reinterpret_cast<LPBYTE>(list), &size),
            ERROR_SUCCESS);
  // list starts zero-filled, so an empty first byte proves little alone; the type and the
  // successful read show that an empty list is stored.
  EXPECT_EQ(type, dword(REG_MULTI_SZ));
  EXPECT_EQ(list[0], '\0') << "got " << list;
}

// A set-up may write a service's Parameters before the service is installed: that key
// is no record (OpenService does not find it), and installing keeps what it holds.
TEST_F(ServiceManagerTest, ParametersWrittenBeforeTheServiceMakeNoRecord) {
  const std::string parameters = std::string(service::kServicesKey) + "\\Early\\Parameters";
  {
    // The inner scope closes this key before the service is made, so the later read goes through a
    // newly opened one.
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, parameters.c_str(), key.put()), ERROR_SUCCESS);
    // The size 5 is the four letters of "kept" and the closing NUL.
    ASSERT_EQ(RegSetValueExA(key.get(), "Setting", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>("kept"), 5),
              ERROR_SUCCESS);
  }
  SetLastError(0);
  // The parent key Early exists by now, so opening must look for more than the key before it takes
  // a name for a service.
  EXPECT_FALSE(ServiceHandle(OpenServiceA(manager_.get(), "Early", SERVICE_QUERY_CONFIG)));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_DOES_NOT_EXIST));
  ServiceHandle made = create("Early", "");
  ASSERT_TRUE(made) << GetLastError();
  EXPECT_TRUE(ServiceHandle(OpenServiceA(manager_.get(), "Early", SERVICE_QUERY_CONFIG)));
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, parameters.c_str(), key.put()), ERROR_SUCCESS);
  char value[16] = {};
  DWORD size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(key.get(), "Setting", nullptr, nullptr,
                             reinterpret_cast<LPBYTE>(value), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(value, "kept");
}

TEST_F(ServiceManagerTest, RecordKeepsWindowsValueNames) {
  // First and Second have no records. Creation accepts that, because dependencies are looked up
  // when the service starts.
  ServiceHandle handle = create("Recorded", "--start-steps 1", "First\0Second\0", "nobody");
  ASSERT_TRUE(handle) << GetLastError();
  // Changes only the start type and the display name. The checks below also show that the other
  // values survive the change.
  ASSERT_TRUE(ChangeServiceConfigA(handle.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, "Recorded Service"));
  UniqueKey key;
  ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE,
                        (std::string(service::kServicesKey) + "\\Recorded").c_str(), key.put()),
            ERROR_SUCCESS);
  // Returns the raw bytes with their NULs, so lengths and terminators are compared too. A missing
  // value gives a text that no check expects.
  auto value = [&](const char* name, DWORD* type) {
    char data[1024] = {};
    DWORD size = sizeof data;
    if (RegQueryValueExA(key.get(), name, nullptr, type, reinterpret_cast<LPBYTE>(data), &size) !=
        ERROR_SUCCESS)
      return std::string("(missing)");
    return std::string(data, size);
  };
  DWORD type = 0;
  // rfind with position 0 tests for a prefix: only the start of the command line is compared, as
  // the options after it vary.
  EXPECT_EQ(value("ImagePath", &type).rfind(std::string("\"") + PLIM_SERVICE_TEST_PROGRAM, 0), 0u);
  EXPECT_EQ(type, dword(REG_EXPAND_SZ));
  // 17 is the 16 characters of the name and the closing NUL.
  EXPECT_EQ(value("DisplayName", &type), std::string("Recorded Service\0", 17));
  EXPECT_EQ(value("ObjectName", &type), std::string("nobody\0", 7));
  // First and its NUL take 6 bytes, Second and its NUL 7, and the NUL that ends the list 1, which
  // makes 14.
  EXPECT_EQ(value("DependOnService", &type), std::string("First\0Second\0\0", 14));
  EXPECT_EQ(type, dword(REG_MULTI_SZ));
  DWORD start = 0;
  // The number comes back as raw bytes and is copied into a DWORD, which avoids a cast to a
  // pointer of another type.
  std::string startBytes = value("Start", &type);
  std::memcpy(&start, startBytes.data(), sizeof start);
  EXPECT_EQ(start, dword(SERVICE_AUTO_START));
  std::string typeBytes = value("Type", &type);
  DWORD serviceType = 0;
  std::memcpy(&serviceType, typeBytes.data(), sizeof serviceType);
  EXPECT_EQ(serviceType, dword(SERVICE_WIN32_OWN_PROCESS));
}

TEST_F(ServiceManagerTest, StartReportsCheckpointsThenRunningAndStopsWithCheckpoints) {
  // Four start steps and three stop steps of 300 ms each leave the poller time to see the
  // checkpoints in between.
  ServiceHandle handle = create("Worker", "--start-steps 4 --stop-steps 3 --step-ms 300");
  ASSERT_TRUE(handle) << GetLastError();
  // These belong to this one start. The service gets its own name in front of them, as the report
  // shows at the end.
  const char* arguments[] = {"-x", "*SRV"};
  ASSERT_TRUE(StartServiceA(handle.get(), 2, arguments)) << GetLastError();

  auto starting = watchUntil(handle.get(), SERVICE_RUNNING);
  ASSERT_FALSE(starting.empty());
  // watchUntil also returns when its limit runs out, so this tells a service that runs from a wait
  // that ended.
  EXPECT_EQ(starting.back().first, dword(SERVICE_RUNNING));
  std::vector<DWORD> startCheckpoints;
  for (auto [state, checkpoint] : starting) {
    // Checkpoint 0 is the manager's own, before ServiceMain reports.
    if (state == SERVICE_START_PENDING && checkpoint != 0)
      startCheckpoints.push_back(checkpoint);
  }
  expectCheckpoints(startCheckpoints, 4);

  SERVICE_STATUS_PROCESS running = query(handle.get());
  EXPECT_NE(running.dwProcessId, 0u);
  // Signal 0 sends nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(running.dwProcessId), 0), 0) << "the service process runs";
  EXPECT_FALSE(StartServiceA(handle.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_ALREADY_RUNNING));
  // A running service has nothing pending, so the caller's own 300 ms decide and the result is
  // ERROR_TIMEOUT. An overrun wait hint gives ERROR_SERVICE_REQUEST_TIMEOUT instead.
  EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_STOPPED, 300),
            dword(ERROR_TIMEOUT))
      << "running without a wait hint is no hang";

  // 200 and 201 both reach the service, which refuses the second itself. PAUSE is turned down
  // before it is sent, as the report proves below.
  struct ControlCase {
    DWORD control;
    DWORD error; // NO_ERROR: accepted
  } controls[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {200, NO_ERROR},
      {201, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
  };
  for (const auto& c : controls) {
    SERVICE_STATUS status{};
    SetLastError(0);
    BOOL accepted = ControlService(handle.get(), c.control, &status);
    EXPECT_EQ(accepted != FALSE, c.error == NO_ERROR) << "control " << c.control;
    if (!accepted) {
      EXPECT_EQ(GetLastError(), c.error) << "control " << c.control;
    }
    // The status is filled in even for a refused control, and none of these controls changes the
    // state.
    EXPECT_EQ(status.dwCurrentState, dword(SERVICE_RUNNING)) << "control " << c.control;
  }

  SERVICE_STATUS stopping{};
  ASSERT_TRUE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &stopping)) << GetLastError();
  // The stop call returns while the service is still stopping: it reports the first checkpoint
  // with a wait hint, and the rest is followed by polling.
  EXPECT_EQ(stopping.dwCurrentState, dword(SERVICE_STOP_PENDING));
  EXPECT_EQ(stopping.dwCheckPoint, 1u);
  EXPECT_GT(stopping.dwWaitHint, 0u);
  auto stopped = watchUntil(handle.get(), SERVICE_STOPPED);
  std::vector<DWORD> stopCheckpoints;
  for (auto [state, checkpoint] : stopped) {
    if (state == SERVICE_STOP_PENDING)
      stopCheckpoints.push_back(checkpoint);
  }
  // The watch begins after checkpoint 1 was returned, but at 300 ms a step the poller still has
  // time to see more than one.
  expectCheckpoints(stopCheckpoints, 3);
  SERVICE_STATUS_PROCESS after = query(handle.get());
  EXPECT_EQ(after.dwCurrentState, dword(SERVICE_STOPPED));
  EXPECT_EQ(after.dwWin32ExitCode, dword(NO_ERROR));
  // A stopped service has no process, so the id goes back to 0 while the exit code stays.
  EXPECT_EQ(after.dwProcessId, 0u);
  SERVICE_STATUS again{};
  EXPECT_FALSE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &again));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_NOT_ACTIVE));

  // The program writes down its start arguments and each control it gets, so this shows what
  // arrived and not just what the manager answered.
  std::string report = readAll(reportPath("Worker"));
  EXPECT_NE(report.find("args Worker -x *SRV\n"), std::string::npos) << report;
  // The lines must follow each other directly: 4 is INTERROGATE and 1 is STOP. A pause that was
  // sent would put "control 2" between 201 and 1.
  EXPECT_NE(report.find("control 4\ncontrol 200\ncontrol 201\ncontrol 1\n"), std::string::npos)
      << "pause was refused by the manager, not sent: " << report;
}

// Covers a start that fails with the service's own code, one that fails with a Win32 code, and a
// process that dies without reporting. Each must leave its exit codes and its event behind.
TEST_F(ServiceManagerTest, ExitCodesAreKeptAfterTheProcessEnds) {
  // A service's own code goes into specific, with ERROR_SERVICE_SPECIFIC_ERROR in win32. A plain
  // Win32 code stands in win32 alone, with specific at 0.
  struct Case {
    const char* name;
    const char* options;
    DWORD win32, specific;
    const char* event;
  } cases[] = {
      {"SpecificFailure", "--fail-start 42", ERROR_SERVICE_SPECIFIC_ERROR, 42,
       "Service Control Manager\tError\t0xC0001B70\tThe SpecificFailure service terminated with "
       "the following service-specific error: 42"},
      {"Win32Failure", "--fail-start-win32 2136", 2136, 0,
       "Service Control Manager\tError\t0xC0001B6F\tThe Win32Failure service terminated with the "
       "following error: 2136"},
      {"Crashed", "--crash-when-running", ERROR_PROCESS_ABORTED, 0,
       "Service Control Manager\tError\t0xC0001B7A\tThe Crashed service terminated unexpectedly."},
  };
  for (const Case& c : cases) {
    ServiceHandle handle = create(c.name, c.options);
    ASSERT_TRUE(handle) << c.name << ": " << GetLastError();
    ASSERT_TRUE(StartServiceA(handle.get(), 0, nullptr)) << c.name << ": " << GetLastError();
    // Stopped is the awaited state here, so even a failed start ends this wait with NO_ERROR; the
    // failure itself shows in the exit codes.
    EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_STOPPED, kLimitMs),
              dword(NO_ERROR))
        << c.name;
    // Read afresh from another handle once the process is gone (and has written its events).
    waitForProcessEnd(c.name);
    // A new handle shows that the exit codes come from what was stored and not from the handle
    // that started the service.
    ServiceHandle reopened(OpenServiceA(manager_.get(), c.name, SERVICE_QUERY_STATUS));
    ASSERT_TRUE(reopened);
    SERVICE_STATUS_PROCESS status = query(reopened.get());
    EXPECT_EQ(status.dwCurrentState, dword(SERVICE_STOPPED)) << c.name;
    EXPECT_EQ(status.dwWin32ExitCode, c.win32) << c.name;
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.specific) << c.name;
    EXPECT_NE(eventLog().find(c.event), std::string::npos)
        << c.name << ":\n" << eventLog();
  }
}

// A service that stays pending longer than its wait hint of 200 ms must be reported as hung, both
// while starting and while stopping.
TEST_F(ServiceManagerTest, PendingPastItsWaitHintIsReported) {
  struct Case {
    const char* name;
    const char* options;
    bool stop;
    const char* event;
  } cases[] = {
      {"HangsStarting", "--hang-start --wait-hint 200", false,
       "0xC0001B6E\tThe HangsStarting service hung on starting."},
      {"HangsStopping", "--hang-stop --wait-hint 200", true,
       "0xC0001B63\tA timeout (200 milliseconds) was reached while waiting for a transaction "
       "response from the HangsStopping service."},
  };
  for (const Case& c : cases) {
    ServiceHandle handle = create(c.name, c.options);
    ASSERT_TRUE(handle) << c.name;
    ASSERT_TRUE(StartServiceA(handle.get(), 0, nullptr)) << c.name << ": " << GetLastError();
    // To hang while stopping, the service must first be running and then accept the stop; the
    // other case is already pending after the start.
    if (c.stop) {
      ASSERT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_RUNNING, kLimitMs),
                dword(NO_ERROR));
      SERVICE_STATUS status{};
      ASSERT_TRUE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
    }
    // The clock starts once the service is pending, so only the wait itself is measured.
    auto begin = std::chrono::steady_clock::now();
    SERVICE_STATUS_PROCESS last{};
    EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(),
                                                  c.stop ? SERVICE_STOPPED : SERVICE_RUNNING,
                                                  kLimitMs, &last),
              dword(ERROR_SERVICE_REQUEST_TIMEOUT))
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kLimitMs))
        << c.name << ": the overrun is told before the overall limit";
    // The last status seen is still the pending one: the wait gives up but does not change the
    // state. The process lives on until TearDown kills it.
    EXPECT_EQ(last.dwCurrentState, dword(c.stop ? SERVICE_STOP_PENDING : SERVICE_START_PENDING));
    EXPECT_NE(eventLog().find(c.event), std::string::npos) << c.name << ":\n" << eventLog();
  }
}

TEST_F(ServiceManagerTest, ProgramsThatAreNoServiceDoNotStart) {
  // One program runs but does not connect to the manager; the other does not exist. The first
  // counts as a request time-out although it ends early, the second as a missing file.
  struct Case {
    const char* name;
    std::string imagePath;
    DWORD error;
  } cases[] = {
      {"NoDispatcher", std::string("\"") + PLIM_SERVICE_TEST_PROGRAM + "\" --no-dispatcher",
       ERROR_SERVICE_REQUEST_TIMEOUT},
      {"NoProgram", machine_.path("no-such-program"), ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // These records are made without create(), since they need no report file, so their names must
    // be added for TearDown by hand.
    created_.push_back(c.name);
    ServiceHandle handle(CreateServiceA(manager_.get(), c.name, nullptr, SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                        SERVICE_ERROR_NORMAL, c.imagePath.c_str(), nullptr,
                                        nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(handle) << c.name;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(StartServiceA(handle.get(), 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    // 2500 ms lies below the 3000 ms start time-out set in SetUp, so simply waiting that out would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500))
        << c.name << ": an ended program is noticed before the time-out";
    EXPECT_EQ(query(handle.get()).dwCurrentState, dword(SERVICE_STOPPED)) << c.name;
    EXPECT_NE(eventLog().find(std::string("The ") + c.name + " service failed to start"),
              std::string::npos)
        << eventLog();
  }
}

// Starting Top alone must bring up Base first. Stopping goes the other way: Base refuses while Top
// runs and stops once Top has stopped.
TEST_F(ServiceManagerTest, StartStartsDependenciesFirstAndStopWaitsForDependents) {
  ServiceHandle base = create("Base", "--start-steps 2");
  ServiceHandle top = create("Top", "--start-steps 1", "Base\0");
  ASSERT_TRUE(base && top);
  ASSERT_TRUE(StartServiceA(top.get(), 0, nullptr)) << GetLastError();
  // This is checked without a wait, because the start of Top may return only after Base is
  // running.
  EXPECT_EQ(query(base.get()).dwCurrentState, dword(SERVICE_RUNNING))
      << "a dependency runs before its dependent starts";
  ASSERT_EQ(platform::win::waitForServiceStatus(top.get(), SERVICE_RUNNING, kLimitMs),
            dword(NO_ERROR));
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(base.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), dword(ERROR_DEPENDENT_SERVICES_RUNNING));
  // The dependent has to be fully stopped, not just asked to stop, before the stop of Base is
  // tried again.
  ASSERT_TRUE(ControlService(top.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_EQ(platform::win::waitForServiceStatus(top.get(), SERVICE_STOPPED, kLimitMs),
            dword(NO_ERROR));
  ASSERT_TRUE(ControlService(base.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(platform::win::waitForServiceStatus(base.get(), SERVICE_STOPPED, kLimitMs),
            dword(NO_ERROR));
}

// A dependency without a record and one whose start fails give different codes, and in both cases
// the dependent must not be run.
TEST_F(ServiceManagerTest, DependenciesThatCannotRunStopTheStart) {
  ServiceHandle failing = create("Failing", "--fail-start 9");
  ASSERT_TRUE(failing);
  struct Case {
    const char* name;
    const char* dependencies;
    DWORD error;
  } cases[] = {
      {"NeedsMissing", "Missing\0", ERROR_SERVICE_DEPENDENCY_DELETED},
      {"NeedsFailing", "Failing\0", ERROR_SERVICE_DEPENDENCY_FAIL},
  };
  for (const Case& c : cases) {
    // The record is accepted even though Missing does not exist; the error appears only when the
    // service is started.
    ServiceHandle handle = create(c.name, "", c.dependencies);
    ASSERT_TRUE(handle) << c.name;
    EXPECT_FALSE(StartServiceA(handle.get(), 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(query(handle.get()).dwCurrentState, dword(SERVICE_STOPPED)) << c.name;
    // create() left the report empty, and a program that ran as a service would have written its
    // arguments into it.
    EXPECT_EQ(readAll(reportPath(c.name)), "") << c.name << " never ran";
  }
}

// None of these names has a record on the private machine, yet the service starts as if they were
// running.
TEST_F(ServiceManagerTest, PlatformServicesWithoutRecordsCountAsRunningDependencies) {
  ServiceHandle handle = create("NeedsPlatform", "--start-steps 1",
                                "RPCSS\0lanmanworkstation\0LanmanServer\0");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(StartServiceA(handle.get(), 0, nullptr)) << GetLastError();
  EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_RUNNING, kLimitMs),
            dword(NO_ERROR));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_STOPPED, kLimitMs),
            dword(NO_ERROR));
  // Any other name still needs a record of its own.
  ServiceHandle other = create("NeedsRpcLookalike", "", "RPCSSX\0");
  ASSERT_TRUE(other);
  // RPCSSX begins with one of the platform names but is still refused, so the whole name counts
  // and not its beginning.
  EXPECT_FALSE(StartServiceA(other.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_DEPENDENCY_DELETED));
}

// Follows a deleted service through its stages: marked but running, stopped with a handle still
// open, and gone once that handle is closed, after which the name can be used again.
TEST_F(ServiceManagerTest, DeletingARunningServiceMarksItUntilItStops) {
  ServiceHandle handle = create("Doomed", "--start-steps 1");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(StartServiceA(handle.get(), 0, nullptr));
  ASSERT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_RUNNING, kLimitMs),
            dword(NO_ERROR));
  ASSERT_TRUE(DeleteService(handle.get())) << GetLastError();

  EXPECT_FALSE(DeleteService(handle.get()));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_MARKED_FOR_DELETE));
  // The mark blocks changes to the record as well, and creating the name again fails with the same
  // code.
  EXPECT_FALSE(ChangeServiceConfigA(handle.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                    SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(create("Doomed", ""));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(query(handle.get()).dwCurrentState, dword(SERVICE_RUNNING)) << "it runs on";

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &status));
  ASSERT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_STOPPED, kLimitMs),
            dword(NO_ERROR));
  // The service has stopped, but this handle is still open, so the answer is that it is marked and
  // not that it is missing.
  EXPECT_FALSE(StartServiceA(handle.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_MARKED_FOR_DELETE));
  // The handle must be closed before the next checks, which expect both the service and its
  // registry key to be gone.
  handle.reset();
  EXPECT_FALSE(ServiceHandle(OpenServiceA(manager_.get(), "Doomed", SERVICE_QUERY_STATUS)));
  EXPECT_EQ(GetLastError(), dword(ERROR_SERVICE_DOES_NOT_EXIST));
  UniqueKey key;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE,
                        (std::string(service::kServicesKey) + "\\Doomed").c_str(), key.put()),
            ERROR_FILE_NOT_FOUND);
  ServiceHandle reborn = create("Doomed", "");
  EXPECT_TRUE(reborn) << "the name is free again: " << GetLastError();
}

TEST_F(ServiceManagerTest, RunsUnderTheRecordsAccount) {
  // Changing to another account needs root, so the test has nothing to check without it.
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root starts a service under another account";
  ServiceHandle handle = create("AsNobody", "--start-steps 1", nullptr, "nobody");
  ASSERT_TRUE(handle) << GetLastError();
  ASSERT_TRUE(StartServiceA(handle.get(), 0, nullptr)) << GetLastError();
  ASSERT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_RUNNING, kLimitMs),
            dword(NO_ERROR));
  // The program reports the uid it runs under, so this proves the change of account from inside
  // the process.
  EXPECT_NE(readAll(reportPath("AsNobody")).find("uid 65534\n"), std::string::npos)
      << readAll(reportPath("AsNobody"));
  struct stat socket {};
  // lstat looks at the entry itself and would not follow a link put in its place.
  ASSERT_EQ(::lstat((service::serviceFolder("AsNobody") + "/control").c_str(), &socket), 0);
  EXPECT_EQ(socket.st_uid, kNobody);
  EXPECT_EQ(socket.st_mode & 0777, 0600u) << "only its account and root may send controls";
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_STOPPED, kLimitMs),
            dword(NO_ERROR));
}

// Child, as nobody: may look, may not change, start, stop or reach the control socket.
TEST(ServiceManagerChild, DISABLED_UnprivilegedCallerIsRefused) {
  // The DISABLED_ prefix keeps this out of a normal run. The parent test starts it by name in a
  // process running as nobody and passes the service's name in the environment.
  const char* name = std::getenv(kChildServiceVariable);
  ASSERT_NE(name, nullptr);
  // Run as root, the refusals below would not be tested, so the account is checked first.
  ASSERT_EQ(::geteuid(), kNobody);
  SetLastError(0);
  EXPECT_FALSE(ServiceHandle(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)));
  EXPECT_EQ(GetLastError(), dword(ERROR_ACCESS_DENIED));
  // Connecting is allowed, and this handle serves for the rest of the test; creating a service
  // through it is still refused.
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager) << GetLastError();
  EXPECT_FALSE(ServiceHandle(CreateServiceA(manager.get(), "Intruder", nullptr, SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                            SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr,
                                            nullptr, nullptr, nullptr)));
  EXPECT_EQ(GetLastError(), dword(ERROR_ACCESS_DENIED));
  // Each right is asked for alone, so one that slips through is named in the message. The cast
  // gives DELETE the same type as the others, which a braced list in a loop needs.
  for (DWORD right : {SERVICE_START, SERVICE_STOP, SERVICE_CHANGE_CONFIG, DWORD(DELETE),
                      SERVICE_USER_DEFINED_CONTROL, SERVICE_ALL_ACCESS}) {
    SetLastError(0);
    EXPECT_FALSE(ServiceHandle(OpenServiceA(manager.get(), name, right))) << "right " << right;
    EXPECT_EQ(GetLastError(), dword(ERROR_ACCESS_DENIED)) << "right " << right;
  }
  ServiceHandle looking(OpenServiceA(manager.get(), name, SERVICE_QUERY_STATUS));
  ASSERT_TRUE(looking) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(looking.get(), &status));
  EXPECT_EQ(status.dwCurrentState, dword(SERVICE_RUNNING));
  // This goes straight to the control channel without a service handle, so the refusal cannot come
  // from the rights checked when a service is opened.
  EXPECT_EQ(service::sendControl(name, SERVICE_CONTROL_STOP, 1000, &status),
            dword(ERROR_ACCESS_DENIED))
      << "the socket itself refuses";
}

// The parent runs as root and owns the service; the child test above makes its attempts as nobody.
// The service must survive them and still obey the parent.
TEST_F(ServiceManagerTest, UnprivilegedCallerMayOnlyQuery) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "dropping to nobody needs root";
  ServiceHandle handle = create("Guarded", "--start-steps 1");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(StartServiceA(handle.get(), 0, nullptr));
  // The service has to be running before the child starts, because the child expects to see that
  // state.
  ASSERT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_RUNNING, kLimitMs),
            dword(NO_ERROR));
  ChildOptions options;
  options.runAsUser = kNobody;
  options.runAsGroup = kNobody;
  options.environment.emplace_back(kChildServiceVariable, "Guarded");
  // Zero is the exit code of a gtest run without failures, so any failed check in the child fails
  // this test as well.
  EXPECT_EQ(platform::win::testing::runChildTest(
                "ServiceManagerChild.DISABLED_UnprivilegedCallerIsRefused", options),
            0);
  EXPECT_EQ(query(handle.get()).dwCurrentState, dword(SERVICE_RUNNING)) << "and it still runs";
  SERVICE_STATUS status{};
  // The stop that nobody was refused works for root, so the refusals came from the caller's
  // account and not from the state of the service.
  ASSERT_TRUE(ControlService(handle.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(platform::win::waitForServiceStatus(handle.get(), SERVICE_STOPPED, kLimitMs),
            dword(NO_ERROR));
}

} // namespace
