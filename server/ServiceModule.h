// server/ServiceModule.h - the PlimServer program: command line, registration, service frame
//
// CServiceModule is the compression service's module: it registers and removes the COM
// class and the service record, runs as a service under whichever service manager
// started it (ServiceMain, the control handler, status reports with checkpoints and
// wait hints), and runs the main thread's loop that starts the controller thread
// (MainThreadController.h) and waits for it. Run requests, the timers and the share
// live in the controller; this module only starts, stops and reports.
// The stop control reports stop-pending first and returns at once; the main thread then
// asks a run that is going to stop and waits for it, raising the checkpoint every
// 100 ms, before the controller (and with it MAPI) is taken down.
// Dependencies: the record depends on "RPCSS", "lanmanworkstation", "lanmanserver" and,
// when the Exchange store service runs on this computer, "MSExchangeIS". Under our own
// manager the first three are the platform's own (service_control.h); under systemd
// they have no units: the unit is ordered after the network (platform/win/deploy).
// Failures: registration answers 402 when the old service record cannot be removed and
// shows message boxes for service-manager failures; a fatal start-up step leaves exit
// code 2136 (kStartupFailedExitCode) in the status and in the process's exit code.
// Security: the start arguments and parameters are outside input used only as names
// and values; ICompServer callers are admitted by the RPC's rule (CompServer.h).
// Threads: the dispatcher's thread (Handler), the main thread (ServiceMain, Run), the
// controller; the flags they share are atomics, the status is guarded by statusMutex_.
#pragma once

#include "platform/com/module.h"
#include "platform/win/service_dispatcher.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

inline constexpr DWORD kStartupFailedExitCode = 2136;
inline constexpr DWORD kRemoveServiceFailed = 402;
inline constexpr const char *kServiceDisplayName = "Plim Compression Service";
inline constexpr const char *kServiceDescription =
    "Implements the Plim Compression Server functions for Microsoft Exchange, controlled by "
    "Plim Compression Admin";
inline constexpr const char *kExchangeStoreServiceName = "MSExchangeIS";
inline constexpr UINT kRegistrationScriptId = 102;
inline constexpr UINT kClassScriptId = 230;
inline constexpr DWORD kServiceWaitHintMs = 5000;

// What the command line asks for.
enum class ServiceCommand { Dispatch, RegServer, Service, UnregServer };

// The first argument after "-" or "/" that names a command (without case) decides;
// others are skipped. No such argument: Dispatch.
ServiceCommand ParseServiceCommand(const std::vector<std::string> &arguments);

// The start arguments of ServiceMain (the first being the service name): the first
// that does not begin with "/" or "-" names the Exchange server. "*SRV" names SRV and
// clears `LDAPServer` and `LDAPPort`; a plain name is written as `LDAPServer` only
// when that is empty. Returns the named server, or `VoskServer` when none is named.
// A value that already holds what would be written is left alone: HKLM is root's, and
// a service under its own account can start on parameters its install wrote.
std::string ApplyStartArguments(const std::vector<std::string> &arguments);

// The dependency list (double-NUL form) for the Exchange store service being local.
std::string ServiceDependencies(bool exchangeStoreLocal);

class MainThreadController;

class CServiceModule final : public CComModule {
public:
  static CServiceModule &Instance();

  // The process entry: parses the command line and does what it says; the result is
  // the process's exit code.
  int WinMain(int argc, char **argv);

  HRESULT RegisterComponents(bool asService);
  HRESULT UnregisterComponents();
  bool IsServiceInstalled();
  bool InstallService();
  bool RemoveService();

  void StartDispatch();
  void ServiceMain(DWORD argc, LPSTR *argv);
  void Run();
  void Handler(DWORD code);

  // State and checkpoint reports (only when running as a service).
  void SetStatus(DWORD state);
  void RaiseCheckpoint();
  void SetExitCode(DWORD code);
  DWORD ExitCode();

  // The service's trace file PlimServiceTrace.log in `folder` (made when missing; the
  // previous file kept as ".old"): mode and level from `Trace`, `TraceMode` and
  // `TraceLevel`, raised to "flushed" level 3 while the service starts. An empty
  // folder means `TracePath`, else logs beside the program. Thread traces
  // PlimServiceTrace_*.log of the last run become ".old"; the composite trace goes.
  void ConfigureTrace(const std::string &folder);
  // After start-up: the start-up trace becomes PlimServiceStartupTrace.log in the share's
  // logs folder (the previous one kept as ".old"), and the trace file starts again with
  // the mode and level the parameters ask for.
  void SwitchToMainTrace(const std::string &shareLogsFolder);
  // The checkpoint_*.log traces of the last run become ".old".
  void RenameThreadTraces(const std::string &shareLogsFolder);

  // The event source of the service: its message library beside the program.
  void RegisterEventMessageFile(const std::string &programPath);

  // 0 running, 1 installed and not running, -1 missing (or the manager not reached).
  int GetExchangeStoreState(const std::string &machine);
  void ChangeServiceConfig(bool exchangeIsLocal);

  bool RunningAsService() const { return runningAsService_.load(); }
  bool StopRequested() const { return stop_.load(); }
  DWORD MainThreadId() const { return mainThreadId_.load(); }
  const std::string &ExchangeServer() const { return exchangeServer_; }
  const std::string &ProductVersion() const { return productVersion_; }
  std::string ProgramPath() const;

  // Outside service mode the release of the last lock ends the process's loop.
  LONG Unlock() override;

private:
  static bool ServiceParameterExists(const char *name);
  CServiceModule() = default;
  void reportStatus();
  // The Exchange server from the start arguments (or this computer), written back as
  // `VoskServer`: the same for a service start and a COM activation.
  void nameExchangeServer(const std::vector<std::string> &arguments);
  void stopRunOnShutdown();

  std::atomic<bool> runningAsService_{true};
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> mainThreadId_{0};
  // The controller of the running loop, for the stop; null outside Run.
  std::atomic<MainThreadController *> controllerRuns_{nullptr};
  std::string exchangeServer_;
  std::string traceFile_; // the current trace file; main thread and controller in turn
  std::string productVersion_;
  std::mutex statusMutex_; // guards status_ and statusHandle_
  SERVICE_STATUS status_{};
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
};
