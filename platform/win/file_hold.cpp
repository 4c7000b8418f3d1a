// platform/win/file_hold.cpp - the sharing-denied hold on a file, over flock
//
// Beneath: open(2), flock(2); the lock belongs to the open file, so two holds in one
// process exclude each other as two processes do.
// Failures: see file_hold.h.

#include "platform/win/file_hold.h"

#include "platform/win/file_impl.h"
#include "platform/win/path.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform::win {

Result<ExclusiveFileHold> ExclusiveFileHold::take(const std::string &path, bool create) {
  auto resolved = resolvePathBeneath(path);
  if (!resolved) {
    SetLastError(static_cast<DWORD>(HRESULT_CODE(resolved.code())));
    return fail(resolved.code(), resolved.detail());
  }
  int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  int fd = openResolved(*resolved, flags, 0600);
  if (fd < 0) {
    DWORD code = detail::setLastErrorForPath(errno, "open", resolved->path);
    return fail(HRESULT_FROM_WIN32(code), "file hold: " + path);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    DWORD code = err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : setLastErrorFromErrno(err);
    SetLastError(code);
    return fail(HRESULT_FROM_WIN32(code), "file hold: " + path);
  }
  return ExclusiveFileHold(fd);
}

ExclusiveFileHold::ExclusiveFileHold(ExclusiveFileHold &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ExclusiveFileHold &ExclusiveFileHold::operator=(ExclusiveFileHold &&other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ExclusiveFileHold::~ExclusiveFileHold() { release(); }

void ExclusiveFileHold::release() {
  if (fd_ >= 0)
    ::close(fd_); // ends the lock
  fd_ = -1;
}

} // namespace platform::win
