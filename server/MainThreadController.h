// server/MainThreadController.h - the controller thread: start-up, timers, message loop, exit
//
// BxMainThreadController is the service's one thread that owns MAPI and the class
// object of CCompServer. In order: MAPI, the class object, the directory facts (service
// mailbox, users group), the share folder and the settings files (created empty when
// missing), `Version`, the Exchange store service, the heartbeat, the server section
// of the settings file from the directory, the global session, the versions block, the started event and task
// history, running, the service's dependencies, the timers, policy_status.log, and
// the start-up event that lets ICompServer requests start runs. Then it dispatches
// the timers until WM_QUIT or the stop flag, and takes everything down again in the
// reverse order, the run slot first, so no run outlives MAPI.
// A fatal step reports a critical failure (event, CriticalError.txt), sets the exit
// code 2136 (the class-object registration leaves it as it is), signals the exit
// event and posts WM_QUIT to the main thread.
// Failures: as above; nothing throws out of the thread.
// Threads: its own; the run slot's flags and the start-up and exit events are shared.
#pragma once

#include "server/CompServer.h"
#include "server/GlobalSession.h"
#include "server/RunSlot.h"
#include "server/ServerDirectorySettings.h"
#include "server/ServerShare.h"
#include "server/ServiceRunSteps.h"
#include "server/ServiceTimers.h"

#include "platform/base/types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CServiceModule;

inline constexpr const char *kPolicyStatusFileName = "policy_status.log";
inline constexpr const char *kPolicyStatusInitialText = "No process started";

// Passed by the run loop, owned by it.
struct ControllerParameters {
  HANDLE exitEvent = nullptr; // manual reset
  DWORD mainThreadId = 0;
  HANDLE startupEvent = nullptr; // manual reset
};

// The folder behind \\<server>\Add-ins: the share table's entry, else the folder share
// of that machine's root; empty when the machine is unknown.
std::string AddinsFolderOf(const std::string &server);

class MainThreadController {
public:
  MainThreadController(CServiceModule &module, ControllerParameters parameters);
  MainThreadController(const MainThreadController &) = delete;
  MainThreadController &operator=(const MainThreadController &) = delete;
  ~MainThreadController();

  // The thread procedure; 0.
  int BxMainThreadController();
  // Set once the thread has its message queue (0 before).
  DWORD ThreadId() const { return threadId_.load(); }
  // The service stop: refuses new runs, asks the run going to stop; `waitStep` is
  // called every 100 ms while it is still going. Returns once the run thread has ended.
  void StopRuns(const std::function<void()> &waitStep);

private:
  bool startUp();
  void tearDown();
  void fatal(bool setExitCode);
  void resetPolicyStatus();

  CServiceModule &module_;
  ControllerParameters parameters_;
  std::atomic<DWORD> threadId_{0};
  std::string computerName_;
  std::unique_ptr<ServerShare> share_;
  std::unique_ptr<ServerDirectorySettings> directory_;
  std::unique_ptr<GlobalSession> session_;
  std::unique_ptr<ServiceRunSteps> steps_;
  std::unique_ptr<RunSlot> runs_;
  std::unique_ptr<ServiceTimers> timers_;
  std::shared_ptr<CompServerContext> context_;
  bool mapiInitialised_ = false;
  bool classesRegistered_ = false;
};
