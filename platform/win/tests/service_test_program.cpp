// platform/win/tests/service_test_program.cpp - a small service the service manager tests start
//
// Reports start-pending with checkpoints, then running (accepting stop); on stop
// reports stop-pending with checkpoints, then stopped. Options, from its command line
// (ImagePath) or its start arguments:
//   --start-steps N --stop-steps N   checkpoints before running / stopped (default 2)
//   --step-ms M --wait-hint W        time between checkpoints, the wait hint given
//   --fail-start CODE                stop during start-up with that service-specific code
//   --fail-start-win32 CODE          stop during start-up with that Win32 exit code
//   --hang-start / --hang-stop       one pending checkpoint, then nothing
//   --crash-when-running             end without reporting stopped, once running
//   --no-dispatcher                  never call the dispatcher (not a service)
//   --report FILE                    append what it saw: "args ...", "uid N", "control N"
// User control 200 is answered, 201 refused with ERROR_CALL_NOT_IMPLEMENTED. Every wait
// is bounded, so a test that forgets it leaves no process behind for long.

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/service_dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kAnsweredControl = 200;
constexpr DWORD kRefusedControl = 201;
constexpr auto kLongestWait = std::chrono::seconds(20);

struct Options {
  int startSteps = 2, stopSteps = 2, stepMs = 20;
  DWORD waitHint = 1000;
  long failSpecific = -1, failWin32 = -1;
  bool hangStart = false, hangStop = false, crashWhenRunning = false, noDispatcher = false;
  std::string report;
};

Options gOptions;
std::vector<std::string> gProgramArguments;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::mutex gMutex;
std::condition_variable gStopAsked;
bool gStopping = false; // guarded by gMutex

void parse(const std::vector<std::string>& arguments, Options& options) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    auto next = [&] { return i + 1 < arguments.size() ? arguments[++i] : std::string("0"); };
    if (a == "--start-steps") options.startSteps = std::atoi(next().c_str());
    else if (a == "--stop-steps") options.stopSteps = std::atoi(next().c_str());
    else if (a == "--step-ms") options.stepMs = std::atoi(next().c_str());
    else if (a == "--wait-hint") options.waitHint = static_cast<DWORD>(std::atol(next().c_str()));
    else if (a == "--fail-start") options.failSpecific = std::atol(next().c_str());
    else if (a == "--fail-start-win32") options.failWin32 = std::atol(next().c_str());
    else if (a == "--hang-start") options.hangStart = true;
    else if (a == "--hang-stop") options.hangStop = true;
    else if (a == "--crash-when-running") options.crashWhenRunning = true;
    else if (a == "--no-dispatcher") options.noDispatcher = true;
    else if (a == "--report") options.report = next();
  }
}

void note(const std::string& line) {
  if (gOptions.report.empty())
    return;
  std::lock_guard lock(gMutex);
  if (FILE* file = std::fopen(gOptions.report.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

void report(DWORD state, DWORD checkpoint, DWORD exitCode = NO_ERROR, DWORD specific = 0) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state,
                        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u,
                        exitCode, specific, checkpoint,
                        state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : gOptions.waitHint};
  SetServiceStatus(gStatusHandle, &status);
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(gOptions.stepMs)); }

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
  note("control " + std::to_string(control));
  switch (control) {
  case SERVICE_CONTROL_STOP: {
    report(SERVICE_STOP_PENDING, 1);
    std::lock_guard lock(gMutex);
    gStopping = true;
    gStopAsked.notify_all();
    return NO_ERROR;
  }
  case SERVICE_CONTROL_INTERROGATE:
  case kAnsweredControl: return NO_ERROR;
  default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void serviceMain(DWORD argc, LPSTR* argv) {
  std::vector<std::string> startArguments(argv + 1, argv + argc);
  parse(startArguments, gOptions);
  gStatusHandle = RegisterServiceCtrlHandlerExA(argv[0], handler, nullptr);
  if (!gStatusHandle)
    return;
  std::string seen = "args";
  for (DWORD i = 0; i < argc; ++i)
    seen += std::string(" ") + argv[i];
  note(seen);
  note("uid " + std::to_string(::geteuid()));

  report(SERVICE_START_PENDING, 1);
  if (gOptions.hangStart) {
    std::this_thread::sleep_for(kLongestWait);
    ::_exit(4);
  }
  if (gOptions.failSpecific >= 0) {
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR,
           static_cast<DWORD>(gOptions.failSpecific));
    return;
  }
  if (gOptions.failWin32 >= 0) {
    report(SERVICE_STOPPED, 0, static_cast<DWORD>(gOptions.failWin32));
    return;
  }
  for (int step = 2; step <= gOptions.startSteps; ++step) {
    pause();
    report(SERVICE_START_PENDING, static_cast<DWORD>(step));
  }
  pause();
  report(SERVICE_RUNNING, 0);
  if (gOptions.crashWhenRunning) {
    pause();
    ::_exit(3);
  }
  {
    std::unique_lock lock(gMutex);
    gStopAsked.wait_for(lock, 3 * kLongestWait, [] { return gStopping; });
  }
  if (gOptions.hangStop) {
    std::this_thread::sleep_for(kLongestWait);
    ::_exit(5);
  }
  for (int step = 2; step <= gOptions.stopSteps; ++step) {
    pause();
    report(SERVICE_STOP_PENDING, static_cast<DWORD>(step));
  }
  pause();
  report(SERVICE_STOPPED, 0);
}

} // namespace

int main(int argc, char** argv) {
  gProgramArguments.assign(argv + 1, argv + argc);
  parse(gProgramArguments, gOptions);
  if (gOptions.noDispatcher)
    return 0;
  char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "service_test_program: not started by a service manager (%u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 2;
  }
  return 0;
}
