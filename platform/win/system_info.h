// platform/win/system_info.h - computer name, module file names, folders, user, locale
//
// The current machine's computer name is the environment variable COMPUTERNAME when
// set, else the name the network map gives the current machine root, else the host
// name up to its first dot, upper-cased. An HMODULE is the base address of a loaded
// image, as on Windows; GetModuleHandleA returns one and GetModuleFileNameA accepts
// one, any address inside an image, or a handle dlopen returned.
// The Windows folder is C:\WINDOWS and the system folder C:\WINDOWS\system32, which
// the path rules place in the current machine's root (drives/c/WINDOWS/...).
// A thread's locale is the one SetThreadLocale gave it, else the user's (the POSIX
// locale of LC_ALL, LC_MESSAGES or LANG, as its Windows locale identifier; 0x0409 for
// the C locale or one Windows has no identifier for).
// Beneath: getenv, gethostname, dladdr / dl_iterate_phdr, /proc/self/exe, getcwd,
//   chdir, geteuid with the account look-ups of account.h; ICU's locale identifiers.
// Failures: FALSE or 0 with the last error set; the buffer rules of each call are
//   given beside it.
#pragma once

#include "platform/base/types.h"

#include <string>

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256

namespace platform::win {

inline constexpr const char *kComputerNameVariable = "COMPUTERNAME";

// The current machine's computer name (see above). Reads the network map on first use.
std::string computerName();

} // namespace platform::win

// Copies the computer name. *size is the buffer size on entry; on success the length
// without the NUL. A buffer too small fails with ERROR_BUFFER_OVERFLOW and *size set to
// the size needed including the NUL.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// The file name of `module` (nullptr: the program, from /proc/self/exe). Returns the
// length copied without the NUL. When the buffer is too small the name is truncated to
// size - 1 characters plus a NUL, the call returns `size` and sets
// ERROR_INSUFFICIENT_BUFFER. An address no image holds fails with ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// nullptr: the program's base address. A name: the loaded image whose file name ends in
// that name (without regard to case), else NULL with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);

// The Windows folder and the system folder (above). Return the length copied without
// the NUL; when the buffer is too small (or null), the size needed including the NUL,
// and nothing is copied.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);

// The calling thread's locale identifier (an LCID, above), and its replacement for the
// thread.
DWORD GetThreadLocale();
BOOL SetThreadLocale(DWORD locale);

// The process's current directory. Returns its length without the NUL; when the buffer
// is too small, returns the size needed including the NUL and copies nothing.
DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);

// Changes the process's current directory to `path` (resolved with resolvePath).
BOOL SetCurrentDirectoryA(LPCSTR path);

// The effective user's login name. On success *size is the length including the NUL.
// A buffer too small fails with ERROR_INSUFFICIENT_BUFFER and *size set to the size
// needed; a user without a passwd entry fails with ERROR_NONE_MAPPED.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
