// platform/win/service_dispatcher.h - a service program's side: dispatcher, handler, status
//
// StartServiceCtrlDispatcherA connects the program to whichever service manager started
// it, runs the service's ServiceMain on a thread of its own and delivers the manager's
// controls to the registered handler on the calling thread, one at a time, until the
// service reports SERVICE_STOPPED. The back end is chosen when it is called:
//   - systemd, when NOTIFY_SOCKET is set or PLIM_SERVICE_MANAGER is "systemd": every
//     SetServiceStatus becomes sd_notify lines (START_PENDING and STOP_PENDING give
//     STATUS= and EXTEND_TIMEOUT_USEC= from the wait hint, RUNNING gives READY=1,
//     STOP_PENDING also STOPPING=1, STOPPED its exit codes in STATUS=), and SIGTERM is
//     the stop control (held back while the service does not accept a stop yet).
//     SIGTERM is blocked on the calling thread and so on every thread it starts later;
//   - our own manager (service_control.h), when it started the program: the status goes
//     to the service's record in the machine root and controls come from its socket.
//   - neither (a program run from a console): FALSE, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
// With either back end the status is also kept in the service's record in the machine
// root when its folder is there, so that QueryServiceStatus works for any process.
// The table's first entry is the service (an own-process service's name in the table is
// not compared, as on Windows); ServiceMain gets the service's name and the start
// arguments. A service that stops with a non-zero exit code is reported to the event
// log by the manager's source, as Windows' manager does.
// Failures: FALSE / NULL with the last error: ERROR_INVALID_PARAMETER,
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_SERVICE_ALREADY_RUNNING (a second
// dispatcher), ERROR_SERVICE_NOT_IN_EXE (a handler for a service this process does not
// run), ERROR_INVALID_HANDLE, ERROR_INVALID_DATA (a state out of range).
// Security: controls on the own manager's socket are taken only from root and from the
// service's own account (SO_PEERCRED).
#pragma once

#include "platform/base/types.h"
#include "platform/win/service_types.h"

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData,
                                        LPVOID context);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Blocks until the service has stopped; TRUE then.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
// A handler's non-zero result is what ControlService fails with.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context);
// Thread-safe; never waits for the manager.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS serviceStatus);
