// platform/base/last_error.cpp - per-thread last-error code and the errno table

#include "platform/base/last_error.h"

#include "platform/base/win_error.h"

#include <cerrno>

namespace {
// Keeps the error code in thread-local storage, so a failure in one thread never disturbs another
// and no locking is needed. Each thread starts with ERROR_SUCCESS, and the code stays until the
// next SetLastError.
thread_local DWORD tLastError = ERROR_SUCCESS;
} // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD code) { tLastError = code; }

namespace platform {

// Several errno values may share one code, so the mapping cannot be reversed.
DWORD win32ErrorFromErrno(int err) {
  switch (err) {
  case 0: return ERROR_SUCCESS;
  case ENOENT: return ERROR_FILE_NOT_FOUND;
  case ENOTDIR: return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EROFS: return ERROR_ACCESS_DENIED;
  case EEXIST: return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
  case EISDIR: return ERROR_DIRECTORY;
  case EBADF: return ERROR_INVALID_HANDLE;
  case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
  case ENOSPC:
  case EDQUOT: return ERROR_DISK_FULL;
  case EMFILE:
  case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
  case EINVAL: return ERROR_INVALID_PARAMETER;
  case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
  case EBUSY: return ERROR_BUSY;
  // EWOULDBLOCK is the same number on Linux, so a case for it would not compile.
  case EAGAIN: return ERROR_LOCK_VIOLATION;
  case EXDEV: return ERROR_NOT_SAME_DEVICE;
  case ETXTBSY: return ERROR_SHARING_VIOLATION;
  case EFBIG: return ERROR_FILE_TOO_LARGE;
  case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
  case EPIPE: return ERROR_BROKEN_PIPE;
  case ETIMEDOUT: return ERROR_TIMEOUT;
  case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
  // Also covers EOPNOTSUPP, which has the same value on Linux.
  case ENOTSUP: return ERROR_NOT_SUPPORTED;
  case EIO: return ERROR_GEN_FAILURE;
  default: return ERROR_GEN_FAILURE;
  }
}

// Takes errno as an argument, so callers can save it before a cleanup call overwrites it.
DWORD setLastErrorFromErrno(int err) {
  DWORD code = win32ErrorFromErrno(err);
  SetLastError(code);
  return code;
}

} // namespace platform
