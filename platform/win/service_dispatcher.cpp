// platform/win/service_dispatcher.cpp - the service side's rules: dispatcher, handler, status
//
// One dispatcher per process (a Windows program runs one dispatch table). Its state is
// process-wide behind one mutex; the handler and ServiceMain run without it held.

#include "platform/win/service_dispatcher.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/event_log.h"
#include "platform/win/service_backend.h"
#include "platform/win/service_impl.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform::win::service {
namespace {

// Runs one service for the process and carries controls and status between its code and the chosen
// back end. The C entry points at the end all go to the one Dispatcher: run connects the back end,
// starts ServiceMain on its own thread and stays in serve. The back end calls deliver, which
// checks a control against the last status and then calls the handler that registerHandler stored.
// Reports go the other way, through setStatus to the status record, the back end and finished_.
// Handlers and statuses are taken only once run has connected a back end.
class Dispatcher final : public ControlTarget {
public:
  static Dispatcher& instance() {
    // Allocated and never deleted, because the detached ServiceMain thread may still call in while
    // the process is exiting.
    static Dispatcher* dispatcher = new Dispatcher;
    return *dispatcher;
  }

  // The object's address serves only as a token: setStatus compares it and never reads through it.
  SERVICE_STATUS_HANDLE statusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(this); }

  BOOL run(const SERVICE_TABLE_ENTRYA* table) {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::unique_ptr<ServiceBackend> chosen = chooseServiceBackend();
    if (!chosen) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    {
      std::lock_guard lock(mutex_);
      // Set before connect, so that a second caller is turned away while the first is still
      // connecting.
      if (dispatching_) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
      }
      dispatching_ = true;
    }
    std::string name;
    std::vector<std::string> arguments;
    // Connects without mutex_ held. On failure dispatching_ is cleared again, so a later call can
    // try once more.
    DWORD connected = chosen->connect(table[0].lpServiceName, &name, &arguments);
    if (connected != NO_ERROR) {
      std::lock_guard lock(mutex_);
      dispatching_ = false;
      SetLastError(connected);
      return FALSE;
    }
    // The plain pointer has to be taken first, since the move below leaves chosen empty.
    ServiceBackend* backend = chosen.get();
    {
      std::lock_guard lock(mutex_);
      // Kept for the process: ServiceMain may still report after the dispatcher returns.
      backends_.push_back(std::move(chosen));
      backend_ = backend;
      name_ = name;
      // Starts as START_PENDING with no handler, so refusal turns controls away until the service
      // has registered one and reported another state.
      status_ = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
      finished_ = false;
      handler_ = nullptr;
      handlerEx_ = nullptr;
      context_ = nullptr;
      // ServiceMain expects its own name as argv[0]. With name "Foo" and arguments "a" and "b",
      // argv_ gets three pointers and a closing null, so argc below is 4 - 1 = 3.
      arguments.insert(arguments.begin(), name);
      // argv_ points into these strings, so they must be in their final place before the pointers
      // are taken, and must not change while ServiceMain uses them.
      argumentText_ = std::move(arguments);
      argv_.clear();
      for (auto& argument : argumentText_)
        argv_.push_back(argument.data());
      argv_.push_back(nullptr);
    }
    LPSERVICE_MAIN_FUNCTIONA serviceMain = table[0].lpServiceProc;
    DWORD argc = static_cast<DWORD>(argv_.size() - 1);
    LPSTR* argv = argv_.data();
    // Detached because the dispatcher returns on the reported stop, not on the end of ServiceMain,
    // which may still be running then.
    std::thread([this, serviceMain, argc, argv] {
      HRESULT ran = guardEntry("ServiceMain", [&] {
        serviceMain(argc, argv);
        return S_OK;
      });
      if (FAILED(ran))
        reportEnd(ERROR_EXCEPTION_IN_SERVICE);
    }).detach();
    backend->serve(*this);
    // The program usually ends when the dispatcher returns: what the service reported
    // to the event log on its way out must be written first.
    flushEventLog(2000);
    std::lock_guard lock(mutex_);
    // backend_ and name_ stay set, so a late SetServiceStatus from ServiceMain still finds its
    // back end.
    dispatching_ = false;
    return TRUE;
  }

  SERVICE_STATUS_HANDLE registerHandler(LPCSTR serviceName, LPHANDLER_FUNCTION handler,
                                        LPHANDLER_FUNCTION_EX handlerEx, LPVOID context) {
    if (!serviceName || (!handler && !handlerEx)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    // The comparison ignores ASCII case, so "MyService" matches "myservice". A null backend_ means
    // that no run has connected yet.
    if (!backend_ || foldedName(serviceName) != foldedName(name_)) {
      SetLastError(ERROR_SERVICE_NOT_IN_EXE);
      return nullptr;
    }
    // Both pointers are stored, one of them null, so a new registration fully replaces an earlier
    // one of either kind.
    handler_ = handler;
    handlerEx_ = handlerEx;
    context_ = context;
    return statusHandle();
  }

  BOOL setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    if (!status) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The valid states are the numbers 1 to 7, so 0 and 8 are both refused, before the handle is
    // looked at.
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    // One report at a time, so that the record and the manager see the order it was set in.
    std::lock_guard reporting(reportMutex_);
    // Back end and name are copied under mutex_ and used after it is released, so that deliver,
    // status and finished need not wait for the file write or the report.
    ServiceBackend* backend = nullptr;
    std::string name;
    {
      std::lock_guard lock(mutex_);
      if (handle != statusHandle() || !backend_) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      status_ = *status;
      // A stopped service accepts no controls, whatever it said.
      if (status_.dwCurrentState == SERVICE_STOPPED)
        status_.dwControlsAccepted = 0;
      backend = backend_;
      name = name_;
    }
    StatusRecord record;
    record.status = *status;
    record.pid = static_cast<DWORD>(::getpid());
    // Stored beside the process id so that a reader can tell this process from a later one with
    // the same id.
    record.processStart = processStartTime(::getpid());
    // The result is not needed: without a service folder there is no record, and the status still
    // goes to the back end.
    writeStatusRecord(name, record);
    backend->reportStatus(*status);
    if (status->dwCurrentState == SERVICE_STOPPED)
      reportExitCode(name, *status);
    {
      // Only now may the dispatcher return: the stop has been recorded and reported.
      std::lock_guard lock(mutex_);
      finished_ = status->dwCurrentState == SERVICE_STOPPED;
    }
    // Comes after finished_ is set and outside mutex_, so a back end that asks finished() on
    // waking gets the new value and does not block.
    backend->wake();
    return TRUE;
  }

  // Fills *after on both paths: with the status that led to a refusal, or with the one read again
  // after the handler, which includes what the handler reported.
  DWORD deliver(DWORD control, SERVICE_STATUS* after) override {
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPVOID context = nullptr;
    {
      std::lock_guard lock(mutex_);
      *after = status_;
      DWORD refused = refusal(control);
      if (refused != NO_ERROR)
        return refused;
      handler = handler_;
      handlerEx = handlerEx_;
      context = context_;
    }
    DWORD result = NO_ERROR;
    // mutex_ must be free here: a handler usually calls SetServiceStatus, which locks it and would
    // deadlock. A plain handler returns nothing, so result stays NO_ERROR unless it fails.
    HRESULT ran = guardEntry("service control handler", [&] {
      if (handlerEx)
        result = handlerEx(control, 0, nullptr, context);
      else
        handler(control);
      return S_OK;
    });
    if (FAILED(ran))
      result = ERROR_EXCEPTION_IN_SERVICE;
    *after = status();
    return result;
  }

  SERVICE_STATUS status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  bool finished() const override {
    std::lock_guard lock(mutex_);
    return finished_;
  }

private:
  Dispatcher() = default;

  // Why a control cannot be delivered now (NO_ERROR when it can). Caller holds mutex_.
  DWORD refusal(DWORD control) const {
    DWORD state = status_.dwCurrentState;
    if (state == SERVICE_STOPPED)
      return ERROR_SERVICE_NOT_ACTIVE;
    // CONTINUE_PENDING and PAUSE_PENDING are not refused here; they go on to the accept bits.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || (!handler_ && !handlerEx_))
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // If the service accepts only SERVICE_ACCEPT_STOP (1), a pause tests 1 & 2 = 0 and is refused,
    // while a stop tests 1 & 1 and passes.
    DWORD accepted = status_.dwControlsAccepted;
    if (control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP))
      return ERROR_INVALID_SERVICE_CONTROL;
    if ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
        !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE))
      return ERROR_INVALID_SERVICE_CONTROL;
    // Codes without a test above, such as INTERROGATE or the service's own 128 to 255, reach the
    // handler whatever the accept bits say.
    return NO_ERROR;
  }

  // Windows' manager writes an event when a service stops with an error.
  static void reportExitCode(const std::string& name, const SERVICE_STATUS& status) {
    // This exit code only says that the real one is in dwServiceSpecificExitCode, so that number
    // is written instead.
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
      reportManagerEvent(EVENTLOG_ERROR_TYPE, kEventExitedSpecific,
                         {name, std::to_string(status.dwServiceSpecificExitCode)});
    else if (status.dwWin32ExitCode != NO_ERROR)
      reportManagerEvent(EVENTLOG_ERROR_TYPE, kEventExitedWithError,
                         {name, std::to_string(status.dwWin32ExitCode)});
  }

  // ServiceMain ended by an exception: the service is stopped with that error.
  void reportEnd(DWORD error) {
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, error, 0, 0, 0};
    // Going through setStatus also updates the record, the back end, the event log and finished_,
    // without which the dispatcher would not learn of the end.
    setStatus(statusHandle(), &stopped);
  }

  std::mutex reportMutex_; // taken before mutex_
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  bool dispatching_ = false;
  std::vector<std::unique_ptr<ServiceBackend>> backends_;
  // Not owned: points to the newest entry of backends_, and is null until the first connect
  // succeeds.
  ServiceBackend* backend_ = nullptr;
  std::string name_;
  SERVICE_STATUS status_{};
  // A later report of any other state sets it back to false.
  bool finished_ = false;
  LPHANDLER_FUNCTION handler_ = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx_ = nullptr;
  LPVOID context_ = nullptr;
  std::vector<std::string> argumentText_;
  std::vector<LPSTR> argv_;
};

} // namespace

std::unique_ptr<ServiceBackend> chooseServiceBackend() {
  const char* chosen = std::getenv(kBackendVariable);
  const char* notify = std::getenv(kNotifySocketVariable);
  // A set PLIM_SERVICE_MANAGER outranks NOTIFY_SOCKET: with "plim" the socket is ignored and the
  // test below decides.
  if ((chosen && std::strcmp(chosen, "systemd") == 0) || (!chosen && notify && *notify))
    return makeSystemdBackend();
  const char* name = std::getenv(kServiceNameVariable);
  // Both variables are required; of the descriptor variable only its presence is tested here.
  if (name && *name && std::getenv(kStartFdVariable))
    return makeOwnManagerBackend();
  return nullptr;
}

} // namespace platform::win::service

using platform::win::service::Dispatcher;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) {
  return Dispatcher::instance().run(serviceTable);
}

// Passes null for the extended handler, which is how deliver knows to call the plain one.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) {
  return Dispatcher::instance().registerHandler(serviceName, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  return Dispatcher::instance().registerHandler(serviceName, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus) {
  return Dispatcher::instance().setStatus(statusHandle, serviceStatus);
}
