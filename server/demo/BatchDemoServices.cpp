// server/demo/BatchDemoServices.cpp - the compression service started for the demo, and stopped

#include "server/demo/BatchDemoServices.h"

#include "server/ServerShare.h"
#include "server/ServiceParameters.h"
#include "server/demo/BatchDemoOrganisation.h"

#include "platform/base/last_error.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"

#include <fstream>
#include <iterator>

namespace {

using platform::fail;
using platform::Result;

// Applies to each wait for one service, and the program limit to each run. Stop may thus take
// about three minutes at worst: two services and the unregistering program.
constexpr DWORD kServiceLimitMs = 60000;
constexpr DWORD kProgramLimitMs = 60000;
constexpr const char *kStoreService = "MSExchangeIS";
// Level 4 names every attachment the run passes over, with the reason.
constexpr int kDemoTraceLevel = 4;

// Runs the program with one argument and waits for it. A nonzero exit code is a failure just like
// a program that could not be run; code 3 gives "<program> -Service ended with 3".
Result<void> runProgram(const std::string &program, const char *argument) {
  platform::win::ProcessStart start;
  start.arguments = {program, argument};
  auto outcome = platform::win::runProcess(start, kProgramLimitMs);
  if (!outcome)
    return fail(outcome.code(), program + " " + argument + ": " + outcome.detail());
  if (outcome.value().exitCode != 0)
    return fail(E_FAIL, program + " " + argument + " ended with " +
                            std::to_string(outcome.value().exitCode));
  return {};
}

// A file that is absent or cannot be opened reads as an empty string, which Start takes to mean
// there is no report to add.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A service handle closed on every path.
struct ServiceHandle {
  SC_HANDLE h = nullptr;
  explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
  // Copying is ruled out because two copies would close the same handle twice.
  ServiceHandle(const ServiceHandle &) = delete;
  ServiceHandle &operator=(const ServiceHandle &) = delete;
  ~ServiceHandle() {
    if (h)
      CloseServiceHandle(h);
  }
};

// Adds one reason to a list of them, separated by "; ".
void addReason(std::string &why, const std::string &reason) {
  // The separator goes in only when a reason is already there: "a" followed by "b" gives "a; b".
  why += (why.empty() ? "" : "; ") + reason;
}

// Stops the service when it runs and waits for its end; true when it ended with 0, else
// what went wrong is added to `why`.
bool stopAndDelete(SC_HANDLE manager, const char *name, std::string &why) {
  ServiceHandle service(OpenServiceA(manager, name, SERVICE_ALL_ACCESS));
  // A service that cannot be opened, for instance because it was never registered, leaves nothing
  // to stop and counts as success.
  if (!service.h)
    return true;
  SERVICE_STATUS status{};
  // The result is not tested because a service that has already stopped refuses the control. The
  // wait below decides in either case.
  ControlService(service.h, SERVICE_CONTROL_STOP, &status);
  SERVICE_STATUS_PROCESS last{};
  const DWORD waited =
      platform::win::waitForServiceStatus(service.h, SERVICE_STOPPED, kServiceLimitMs, &last);
  // Comes before the checks so that a service that hangs or ended badly is marked for deletion
  // too. Windows removes it once it has stopped and its last handle is closed.
  DeleteService(service.h);
  if (waited != NO_ERROR) {
    addReason(why, std::string(name) + " did not stop (" + std::to_string(waited) + ", state " +
                       std::to_string(last.dwCurrentState) + ")");
    return false;
  }
  if (last.dwWin32ExitCode != 0) {
    addReason(why, std::string(name) + " ended with exit code " +
                       std::to_string(last.dwWin32ExitCode) + " (service code " +
                       std::to_string(last.dwServiceSpecificExitCode) + ")");
    return false;
  }
  return true;
}

} // namespace

// Registers the compression service, writes its parameters, creates the store service and starts
// both. Each flag is set right after its step succeeds, so on an early return the destructor's
// Stop undoes just what was done.
Result<std::unique_ptr<BatchDemoServices>> BatchDemoServices::Start(
    const std::string &plimServer, const std::string &storeStandIn,
    const std::string &shareFolder, const std::string &tracePath) {
  std::unique_ptr<BatchDemoServices> services(new BatchDemoServices);
  services->plimServer_ = plimServer;
  services->manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!services->manager_)
    return fail(HRESULT_FROM_WIN32(GetLastError()), "the service manager");
  if (auto registered = runProgram(plimServer, "-Service"); !registered)
    return registered.failure();
  services->registered_ = true;
  // The parameters are written between registering and starting, so they are in place when the
  // service comes up.
  if (!WriteServiceParameterString(kParametersSubKey, kTraceModeParameter, "flushed") ||
      !WriteServiceParameterInt(kParametersSubKey, kTraceLevelParameter, kDemoTraceLevel) ||
      !WriteServiceParameterString(kParametersSubKey, kTracePathParameter, tracePath.c_str()))
    return fail(E_FAIL, "the service's trace parameters");
  // The demo names its service mailbox itself: the start-up then looks that mailbox up
  // in the directory rather than the one named after the administrative group.
  if (!WriteServiceParameterInt(kParametersSubKey, kAutomaticModeParameter, 0) ||
      !WriteServiceParameterString(kParametersSubKey, kMailboxNameParameter,
                                   BatchDemoOrganisation::kServiceMailbox))
    return fail(E_FAIL, "the service's mailbox parameters");

  {
    // The block closes this handle before StartOne opens the service again by name.
    ServiceHandle store(CreateServiceA(services->manager_, kStoreService, "Exchange store",
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       storeStandIn.c_str(), nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
    if (!store.h)
      return fail(HRESULT_FROM_WIN32(GetLastError()), "creating the store service");
  }
  // Set only after the creation succeeded, so Stop never deletes a store service of that name that
  // this object did not make.
  services->storeCreated_ = true;
  // The store comes up first, and Stop takes the two down in the reverse order.
  if (auto started = services->StartOne(kStoreService); !started)
    return started.failure();
  if (auto started = services->StartOne(kServiceName); !started) {
    // The service's own error file in the share folder usually says more than the start code, so
    // its text is appended when there is any.
    std::string report = readFile(shareFolder + "/" + kCriticalErrorFileName);
    return fail(started.code(), started.detail() + (report.empty() ? "" : ": " + report));
  }
  return services;
}

Result<void> BatchDemoServices::StartOne(const char *name) {
  ServiceHandle service(OpenServiceA(manager_, name, SERVICE_ALL_ACCESS));
  if (!service.h)
    return fail(HRESULT_FROM_WIN32(GetLastError()), std::string("opening ") + name);
  // Returns as soon as the start is accepted, not when the service is running, which is why a wait
  // follows.
  if (!StartServiceA(service.h, 0, nullptr))
    return fail(HRESULT_FROM_WIN32(GetLastError()), std::string("starting ") + name);
  DWORD state = platform::win::waitForServiceStatus(service.h, SERVICE_RUNNING, kServiceLimitMs);
  if (state != NO_ERROR)
    return fail(HRESULT_FROM_WIN32(state),
                std::string(name) + " did not reach running (" + std::to_string(state) + ")");
  return {};
}

// Undoes Start as far as it got, going on after a failure and collecting the reasons in
// stopFailure_. A second call finds no manager and answers true, whatever the first one answered.
bool BatchDemoServices::Stop() {
  if (!manager_)
    return true;
  bool clean = stopAndDelete(manager_, kServiceName, stopFailure_);
  // The call stands to the left of && so that the store is stopped even when the compression
  // service failed to end cleanly.
  if (storeCreated_)
    clean = stopAndDelete(manager_, kStoreService, stopFailure_) && clean;
  storeCreated_ = false;
  if (registered_) {
    if (auto unregistered = runProgram(plimServer_, "-UnregServer"); !unregistered) {
      addReason(stopFailure_, unregistered.detail());
      clean = false;
    }
    // Done after the unregistering program has run, and also when that program failed.
    platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, kServiceKey);
    registered_ = false;
  }
  // Closed last, since both services are opened through it. Clearing the pointer is what turns
  // later calls into no-ops.
  CloseServiceHandle(manager_);
  manager_ = nullptr;
  return clean;
}

// Covers the early returns of Start and callers that never stop. The result is lost here, so
// whoever needs it must call Stop first.
BatchDemoServices::~BatchDemoServices() { Stop(); }
