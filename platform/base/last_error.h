// platform/base/last_error.h - the calling thread's last-error code
//
// GetLastError/SetLastError keep one code per thread, as Windows does. The errno
// mapping is the one place where a failed Linux call becomes a Win32 code.
#pragma once

#include "platform/base/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {

// The Win32 code that stands for errno value `err` (ERROR_GEN_FAILURE when none fits).
DWORD win32ErrorFromErrno(int err);

// Sets the thread's last error from errno value `err` and returns the mapped code.
DWORD setLastErrorFromErrno(int err);

} // namespace platform
