// platform/win/environment.h - the process environment with Windows' rules
//
// Variables are looked up by exact name first and then without case (ASCII), as
// Windows names them without case. ExpandEnvironmentStringsA replaces each %NAME% of
// a set variable with its value and keeps %NAME% of an unset one as it is, as well as
// a lone "%". Calls of this header are serialised by one process-wide lock, so threads
// may set and read variables through it at the same time; code that calls getenv
// directly is outside that lock.
// Failures: 0 or FALSE with the last error (ERROR_ENVVAR_NOT_FOUND for an unset
// variable, ERROR_INVALID_PARAMETER for a NULL source or a bad name).
#pragma once

#include "platform/base/types.h"

// Returns the size of the expansion in characters with its terminator. When nSize is
// smaller, nothing is written and the size needed is returned.
DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);
// Returns the value's length without terminator; when nSize is too small, nothing is
// written and the size needed (with terminator) is returned.
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);
// lpValue NULL removes the variable. A name that is empty or holds "=" is refused.
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);
