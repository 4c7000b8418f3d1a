// platform/win/service_control.h - the service manager: records, start, controls, status
//
// Windows' service control calls over our own service manager. A service is a record
// in the machine's registry, HKLM\SYSTEM\CurrentControlSet\Services\<name>, with
// Windows' value names (Type, Start, ErrorControl, ImagePath, DisplayName, ObjectName,
// DependOnService, Group, DeleteFlag); names compare without case.
// StartService starts the services the record depends on (each reaching RUNNING
// first; "RPCSS", "LanmanWorkstation" and "LanmanServer" without a record of their own
// are the platform's and count as running), then splits ImagePath by Windows' rules into an argument vector and starts
// the program directly, no shell, in a session of its own, under the record's account
// (ObjectName: "LocalSystem" is root, "name" or "DOMAIN\name" a local account) when the
// caller is root, else as the caller. It returns once the program has reached its
// dispatcher (StartServiceCtrlDispatcher), as Windows does; the program then reports
// its own progress. Controls go to the running process through its control socket and
// come back with the handler's result and the status after it (service_impl.h). The
// status is read from the service's record in the machine root, so any process can
// query it; a process that ended without reporting SERVICE_STOPPED reads as stopped
// with ERROR_PROCESS_ABORTED (and the manager writes an event). DeleteService of a
// running service marks it (DeleteFlag); the record goes once it has stopped.
// Access: query rights (SERVICE_QUERY_CONFIG, SERVICE_QUERY_STATUS,
// SERVICE_ENUMERATE_DEPENDENTS, READ_CONTROL; SC_MANAGER_CONNECT,
// SC_MANAGER_ENUMERATE_SERVICE, SC_MANAGER_QUERY_LOCK_STATUS) are everyone's; any other
// right needs a caller who may write the machine's HKEY_LOCAL_MACHINE, else
// ERROR_ACCESS_DENIED at open. Another machine is served through its platform endpoint
// (remote_machine.h) in a process running COM: open, status, start, control and close,
// admitted only for that machine's administrators (else ERROR_ACCESS_DENIED), carried out
// with the endpoint's rights there; RPC_S_SERVER_UNAVAILABLE when it runs none. Without
// COM in the process another machine is ERROR_NOT_SUPPORTED.
// Waits: a start waits for the dispatcher, and a control for its handler, at most
// ServicesPipeTimeout ms (HKLM\SYSTEM\CurrentControlSet\Control, default 30,000), then
// fails with ERROR_SERVICE_REQUEST_TIMEOUT (a start also ends the program).
// Beneath: the registry (registry.h), posix_spawn, setpriv(1) for the account change,
// flock on <root>/services/<name>.lock so that two starters do not both start one service.
// Failures: FALSE / NULL with the last error: ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER, ERROR_SERVICE_EXISTS,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_DEPENDENCY_DELETED, ERROR_SERVICE_DEPENDENCY_FAIL,
// ERROR_CIRCULAR_DEPENDENCY, ERROR_DEPENDENT_SERVICES_RUNNING,
// ERROR_INVALID_SERVICE_CONTROL, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
// ERROR_INVALID_SERVICE_ACCOUNT, ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_FILE_NOT_FOUND
// (no such program), ERROR_SERVICE_DATABASE_LOCKED (another starter held the service's
// lock past the time-out).
// Security: ImagePath and ObjectName come from HKLM, which only root writes in a
// deployment; the program is run by argument vector with a fixed small environment
// (PATH, MACHINE_ROOT, TZ, LANG and the service's own variables), never the caller's.
// Group dependencies ("+group") are refused; passwords are accepted and not kept.
#pragma once

#include "platform/base/types.h"
#include "platform/win/service_types.h"

// Opening and closing. machineName NULL, "" or this computer; databaseName NULL or
// "ServicesActive".
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// Only SERVICE_WIN32_OWN_PROCESS services (with or without SERVICE_INTERACTIVE_PROCESS);
// start types SERVICE_AUTO_START, SERVICE_DEMAND_START and SERVICE_DISABLED. Auto-start
// is kept in the record; starting at boot is the deployment's service manager's job.
// dependencies: a list of names, each ended by a NUL, the list by a second NUL.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
// SERVICE_NO_CHANGE and NULL leave a field as it is; an empty dependency list clears it.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType,
                          DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                          LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                          LPCSTR password, LPCSTR displayName);
BOOL DeleteService(SC_HANDLE service);

// argv go to the service's ServiceMain after its name.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
// status is filled on success and with ERROR_INVALID_SERVICE_CONTROL,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL and ERROR_DEPENDENT_SERVICES_RUNNING.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// infoLevel SC_STATUS_PROCESS_INFO; buffer of at least sizeof(SERVICE_STATUS_PROCESS)
// (else ERROR_INSUFFICIENT_BUFFER with *bytesNeeded).
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufferSize, LPDWORD bytesNeeded);

namespace platform::win {

// Waits until the service reaches `wanted` (SERVICE_RUNNING or SERVICE_STOPPED) as a
// careful caller of StartService or ControlService does: while it is pending, its
// checkpoint must advance within each wait hint. NO_ERROR when reached;
// ERROR_SERVICE_REQUEST_TIMEOUT when the checkpoint stood still past the wait hint (the
// manager reports the hang to the event log); ERROR_TIMEOUT when `limitMs` passed first
// (checkpoints still moving, or a state that is not pending); when it stopped instead
// of running, its exit code
// (ERROR_SERVICE_NOT_ACTIVE when that is 0). Blocks, polling, at most limitMs.
DWORD waitForServiceStatus(SC_HANDLE service, DWORD wanted, DWORD limitMs,
                           SERVICE_STATUS_PROCESS* last = nullptr);

} // namespace platform::win
