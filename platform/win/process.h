// platform/win/process.h - starting programs, process handles and their exit codes
//
// CreateProcessA splits its command line by Windows' rules (quotes group blanks, a
// backslash escapes a quote only before it) into an argument vector and starts the
// program directly: no shell ever reads the line, so nothing in it can run another
// command. startProcess does the same from a ready vector. A process handle is a
// waitable kernel object (platform/win/waitable.h), signalled when the process has
// ended; GetExitCodeProcess gives STILL_ACTIVE until then, then the program's exit
// status (a program ended by signal N gives 128 + N, one ended by TerminateProcess the
// code given there). Every child is reaped by a watcher thread of its own, so none is
// left a zombie, whether or not its handles are kept. runProcess starts a program,
// waits for it with a time-out and, when the time is up, kills it with everything it
// started (its own process group) and waits until it has been reaped.
// Beneath: posix_spawn (with chdir, optionally a new process group), waitpid, kill.
// Failures: FALSE / NULL with the last error: ERROR_FILE_NOT_FOUND (no such program),
//   ERROR_ACCESS_DENIED (not executable), ERROR_DIRECTORY (bad current directory),
//   ERROR_INVALID_PARAMETER (empty command line, CREATE_SUSPENDED), ERROR_INVALID_HANDLE.
// Security: the command line and the environment come from the caller (and through it
//   from the registry or settings); they choose the program and its arguments, never a
//   shell. The child inherits no descriptor the layer opened (all are close-on-exec).
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"
#include "platform/win/handle.h"

#include <string>
#include <vector>

#define CREATE_SUSPENDED 0x00000004u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define REALTIME_PRIORITY_CLASS 0x00000100u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA *;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION *;

// applicationName may be null (the first word of commandLine names the program,
// looked up on PATH when it holds no slash). environment is null (inherit) or an ANSI
// block "NAME=value\0...\0\0". currentDirectory may be null. Window and standard-handle
// fields of the start-up information are accepted and ignored. hThread is a second
// handle on the same process (waiting on it waits for the process). IDLE_PRIORITY_CLASS
// starts the program under Linux's idle scheduling class (SCHED_IDLE: it runs only when
// nothing else wants the processor), set as soon as it has started (posix_spawn cannot
// set that class itself); NORMAL_PRIORITY_CLASS or none
// leaves ours. The other classes fail with ERROR_INVALID_PARAMETER (raising a priority
// needs a privilege the system never asks for).
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// Ends the process (SIGKILL); its exit code becomes exitCode. An ended process: TRUE.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
// A new handle on a running program this process started (the rights asked for are
// not checked: the caller started it); NULL with ERROR_INVALID_PARAMETER for any other
// id, also one of a program that has ended.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
// IDLE_PRIORITY_CLASS for a process under SCHED_IDLE, BELOW_NORMAL_PRIORITY_CLASS for a
// positive nice value, ABOVE_NORMAL_PRIORITY_CLASS for a negative one, else
// NORMAL_PRIORITY_CLASS; 0 with ERROR_INVALID_HANDLE (or the system's error once the
// process has gone).
DWORD GetPriorityClass(HANDLE process);

// A pseudo-handle meaning "the calling process" ((HANDLE)-1); needs no CloseHandle.
HANDLE GetCurrentProcess();

namespace platform::win {

// What startProcess runs.
struct ProcessStart {
  std::vector<std::string> arguments;   // arguments[0] names the program
  std::vector<std::string> environment; // "NAME=value" entries; empty: inherit ours
  bool replaceEnvironment = false;      // true: exactly `environment`, even if empty
  std::string currentDirectory;         // empty: ours
  bool newProcessGroup = false;         // true: the child leads a process group of its own
  bool idlePriority = false;            // true: the child runs under SCHED_IDLE
};

// Starts the program and returns a process handle (close it with CloseHandle).
Result<HANDLE> startProcess(const ProcessStart &start);

// How a program run by runProcess ended.
struct ProcessOutcome {
  bool timedOut = false; // killed when the time was up
  DWORD exitCode = 0;    // its exit status (128 + N after signal N); kExitCodeTimedOut when killed
};

// The exit code runProcess reports for a program it killed on time-out.
inline constexpr DWORD kExitCodeTimedOut = 0xFFFFFFFFu;

// Starts the program in a process group of its own and waits up to `timeoutMilliseconds`
// for it to end. When the time is up the whole group is killed (SIGKILL) and the call
// waits (at most a few seconds more) until the program has been reaped. Blocks the
// calling thread; the process handle is closed before it returns. Fails with
// startProcess's codes, or WAIT_TIMEOUT as an HRESULT when a killed program was still
// not reaped.
Result<ProcessOutcome> runProcess(const ProcessStart &start, DWORD timeoutMilliseconds);

// Splits a command line by Windows' rules (CommandLineToArgvW's).
std::vector<std::string> splitCommandLine(const std::string &commandLine);

// Our environment with each "NAME=value" of `overrides` set (replacing any earlier).
std::vector<std::string> environmentWith(const std::vector<std::string> &overrides);

// GetPriorityClass of the process with that id (any process, not only our children).
DWORD priorityClassOf(DWORD processId);

// The operating system's id of the process a handle names (0 when none).
int processIdOf(HANDLE process);

} // namespace platform::win
