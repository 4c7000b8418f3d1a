// platform/win/file_impl.h - shared insides of the file calls (platform/win only)
//
// The kernel object behind a file HANDLE, the path-aware errno translation, and the
// copy-then-rename step that moves and commits use across file systems.
#pragma once

#include "platform/base/types.h"
#include "platform/win/handle.h"

#include <string>

namespace platform::win::detail {

// An open file descriptor and the access it was opened for. Closed with its last user.
class FileObject : public KernelObject {
public:
  FileObject(int fd, DWORD access) : fd_(fd), access_(access) {}
  FileObject(const FileObject &) = delete;
  FileObject &operator=(const FileObject &) = delete;
  ~FileObject() override;

  int fd() const { return fd_; }
  bool canRead() const;
  bool canWrite() const;

private:
  int fd_;
  DWORD access_;
};

// Enters an open descriptor into the handle table (taking ownership).
HANDLE registerFile(int fd, DWORD access);

// Sets the last error for `err` from a call on `posixPath`: a missing name whose folder
// is missing too reads ERROR_PATH_NOT_FOUND, as on Windows. Unusual errors (I/O, no
// space, unmapped codes) also write one diagnostic naming `call` and the path.
DWORD setLastErrorForPath(int err, const char *call, const std::string &posixPath);

// Copies file `from` to `to` through a temporary name beside `to`, keeping `from`'s
// permission bits, and renames it into place: replacing an existing `to` when
// `replace`, else failing with ERROR_FILE_EXISTS. Returns 0 or the Win32 code, with
// the last error set.
DWORD copyIntoPlace(const std::string &from, const std::string &to, bool replace);
// The same from the open file `in` to the name `leaf` of the folder `toFolder` (a
// descriptor): the temporary name is made there (O_EXCL|O_NOFOLLOW) and renamed there,
// so links changed meanwhile cannot move the copy elsewhere. `from` and `to` name the
// ends in messages.
DWORD copyIntoFolder(int in, const std::string &from, int toFolder, const std::string &leaf,
                     const std::string &to, bool replace);

// Renames `from` onto `to` without replacing an existing `to` (EEXIST), also on file
// systems without RENAME_NOREPLACE. Returns 0 or -1 with errno set.
int renameNoReplace(const std::string &from, const std::string &to);
// The same for names in folders given by descriptor (renameat2's arguments).
int renameAtNoReplace(int fromFolder, const std::string &from, int toFolder,
                      const std::string &to);

} // namespace platform::win::detail
