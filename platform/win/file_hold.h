// platform/win/file_hold.h - a file held open with every sharing denied, across processes
//
// Windows keeps a file opened with share mode 0 from being opened again by anyone until
// its handle is closed; Linux has no mandatory sharing, so CreateFileA accepts share
// modes without enforcing them (file.h). ExclusiveFileHold gives that one guarantee for
// a file that stands for a lock: while one hold has the file, every other try, in this
// process or another, fails with ERROR_SHARING_VIOLATION. The hold ends when it is
// released or destroyed, or when its process ends however it ends, so a file left
// behind by a process that died is free again.
// Beneath: open(2) (O_CLOEXEC) and flock(LOCK_EX | LOCK_NB) on the open file.
// Failures: ERROR_SHARING_VIOLATION (another hold has it), ERROR_FILE_NOT_FOUND /
//   ERROR_PATH_NOT_FOUND (not there and not to be created), the path's and errno's codes
//   otherwise; as HRESULT_FROM_WIN32 in the Result and as the last error.
#pragma once

#include "platform/base/result.h"

#include <string>

namespace platform::win {

class ExclusiveFileHold {
public:
  // Holds `path`; `create`: makes the file (0600) when it is missing.
  static Result<ExclusiveFileHold> take(const std::string &path, bool create);

  ExclusiveFileHold() = default;
  ExclusiveFileHold(ExclusiveFileHold &&other) noexcept;
  ExclusiveFileHold &operator=(ExclusiveFileHold &&other) noexcept;
  ExclusiveFileHold(const ExclusiveFileHold &) = delete;
  ExclusiveFileHold &operator=(const ExclusiveFileHold &) = delete;
  ~ExclusiveFileHold();

  bool held() const { return fd_ >= 0; }
  // Lets the file go (the file stays).
  void release();

private:
  explicit ExclusiveFileHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace platform::win
