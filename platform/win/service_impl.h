// platform/win/service_impl.h - what the service manager and the service side share
//
// Included only from this folder and its tests. A service's runtime state lives in
// <machine root>/services/<name folded to lower case>/:
//   status    the last SERVICE_STATUS with the process id and start time, one text line,
//             replaced whole (written to a fresh name, then renamed) by whoever changes
//             it; readable by everyone (0644) so that any process can query it
//   control   the service process's control socket (SOCK_SEQPACKET, 0600): a request is
//             one control code, the answer the handler's result and the status after it
//   output    the service process's standard output and error (0640)
// The folder belongs to the service's account (0755), the lock file beside it to root.
// Beneath: files, flock and Unix sockets below the machine root; /proc/<pid>/stat for
// telling a live service process from one that ended or a reused process id.
// Failures: Win32 codes as results; failed Linux calls are written once as diagnostics.
// Security: nothing read from these files chooses a path or a program; the status is
// parsed as numbers, files are opened without following links, and the control socket
// answers only root and the service's own account.
#pragma once

#include "platform/base/types.h"
#include "platform/win/service_types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win::service {

// The registry key of the service records, below HKEY_LOCAL_MACHINE.
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// How long the manager waits for a service process to reach its dispatcher, and for a
// handler to answer a control (milliseconds, REG_DWORD below HKLM), and its default.
inline constexpr const char* kControlKey = "SYSTEM\\CurrentControlSet\\Control";
inline constexpr const char* kPipeTimeoutValue = "ServicesPipeTimeout";
inline constexpr DWORD kDefaultPipeTimeoutMs = 30000;

// Values of a service record.
inline constexpr const char* kTypeValue = "Type";
inline constexpr const char* kStartValue = "Start";
inline constexpr const char* kErrorControlValue = "ErrorControl";
inline constexpr const char* kImagePathValue = "ImagePath";
inline constexpr const char* kDisplayNameValue = "DisplayName";
inline constexpr const char* kObjectNameValue = "ObjectName";
inline constexpr const char* kDependOnServiceValue = "DependOnService";
inline constexpr const char* kGroupValue = "Group";
inline constexpr const char* kDeleteFlagValue = "DeleteFlag";
inline constexpr const char* kDescriptionValue = "Description";
inline constexpr const char* kLocalSystemAccount = "LocalSystem";

// The folder below the machine root and the files in each service's folder.
inline constexpr const char* kServicesFolder = "services";
inline constexpr const char* kStatusFile = "status";
inline constexpr const char* kControlSocket = "control";
inline constexpr const char* kOutputFile = "output";

// What a started service process finds in its environment: its service name and the
// descriptor on which its starter waits for the dispatcher (our own manager), or the
// choice of back end ("systemd" or "plim"; NOTIFY_SOCKET alone also means systemd).
inline constexpr const char* kServiceNameVariable = "PLIM_SERVICE_NAME";
inline constexpr const char* kStartFdVariable = "PLIM_SERVICE_START_FD";
inline constexpr const char* kBackendVariable = "PLIM_SERVICE_MANAGER";
inline constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";
inline constexpr int kStartFd = 3;

// The source name under which the manager reports to the event log, and its events.
inline constexpr const char* kManagerEventSource = "Service Control Manager";
inline constexpr DWORD kEventStartFailed = 0xC0001B58;     // 7000
inline constexpr DWORD kEventStopTimeout = 0xC0001B63;     // 7011
inline constexpr DWORD kEventHungOnStarting = 0xC0001B6E;  // 7022
inline constexpr DWORD kEventExitedWithError = 0xC0001B6F; // 7023
inline constexpr DWORD kEventExitedSpecific = 0xC0001B70;  // 7024
inline constexpr DWORD kEventTerminated = 0xC0001B7A;      // 7034
// Registers the manager's event texts (idempotent).
void registerManagerEvents();
void reportManagerEvent(WORD type, DWORD id, const std::vector<std::string>& inserts);

// A valid service name: 1 to 256 characters, none of them a slash, backslash or
// control character, and not "." or "..".
bool isValidServiceName(std::string_view name);
// The name as used for folders: ASCII lower case.
std::string foldedName(std::string_view name);
std::string serviceFolder(std::string_view name);

struct StatusRecord {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  DWORD pid = 0;
  std::uint64_t processStart = 0; // the process's start time in clock ticks after boot
};

// The recorded status; false when none was ever written (a service never started).
bool readStatusRecord(std::string_view name, StatusRecord* out);
// Replaces the record; ERROR_PATH_NOT_FOUND when the service's folder is missing.
DWORD writeStatusRecord(std::string_view name, const StatusRecord& record);

// Start time of a process (field 22 of /proc/<pid>/stat); 0 when it is gone or a zombie.
std::uint64_t processStartTime(int pid);
// Whether the process the record names still runs (same pid and start time).
bool isRecordedProcessAlive(const StatusRecord& record);

// Sends one control to the service's control socket and waits at most timeoutMs for
// its answer. ERROR_SERVICE_NOT_ACTIVE when nothing listens, ERROR_SERVICE_REQUEST_TIMEOUT
// when no answer came, else the handler's result (NO_ERROR, or its refusal).
DWORD sendControl(std::string_view name, DWORD control, DWORD timeoutMs, SERVICE_STATUS* after);

// One control as the service side receives it.
struct ControlRequest {
  DWORD control = 0;
  unsigned peerUid = 0;
};

} // namespace platform::win::service
