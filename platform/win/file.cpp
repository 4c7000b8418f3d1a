// platform/win/file.cpp - Windows file calls over POSIX descriptors
//
// Divisions: shared helpers; handle calls (CreateFileA .. GetFileTime); name calls
// (delete, move, copy, folders, attributes); listings (FindFirstFileA ..).

#include "platform/win/file.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"
#include "platform/win/file_impl.h"
#include "platform/win/handle.h"
#include "platform/win/path.h"
#include "platform/win/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {
namespace detail {

// ---- shared helpers ---------------------------------------------------------------

FileObject::~FileObject() { ::close(fd_); }

// Tests the access asked for when the handle was opened, not the descriptor's mode, so ReadFile
// can refuse with ERROR_ACCESS_DENIED before it makes a system call.
bool FileObject::canRead() const { return (access_ & (GENERIC_READ | GENERIC_ALL)) != 0; }

bool FileObject::canWrite() const { return (access_ & (GENERIC_WRITE | GENERIC_ALL)) != 0; }

// Passes ownership of fd to the object, whose destructor closes it; the caller must not close it
// afterwards.
HANDLE registerFile(int fd, DWORD access) {
  return registerHandle(std::make_shared<FileObject>(fd, access));
}

namespace {

// A bare name yields "." and a name directly below the root yields "/", so the result can always
// be opened as a folder path: "a" gives ".", "/a" gives "/", "/a/b" gives "/a".
std::string parentOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Picks the errors worth a diagnostic: trouble with the disk or file system, and codes with no
// closer Windows equivalent than ERROR_GEN_FAILURE. Ordinary results such as a missing file stay
// silent.
bool isUnusual(int err) {
  return err == EIO || err == ENOSPC || err == EDQUOT || err == EROFS ||
         platform::win32ErrorFromErrno(err) == ERROR_GEN_FAILURE;
}

} // namespace

DWORD setLastErrorForPath(int err, const char *call, const std::string &posixPath) {
  DWORD code = platform::setLastErrorFromErrno(err);
  // POSIX reports ENOENT both for a missing file and for a missing folder on the way; Windows
  // callers tell them apart. If /data exists, /data/x gives the code for a missing file, while
  // /nodir/x gives ERROR_PATH_NOT_FOUND.
  if (err == ENOENT && !isFolder(parentOf(posixPath))) {
    code = ERROR_PATH_NOT_FOUND;
    SetLastError(code);
  }
  if (isUnusual(err))
    diagnostic("file: " + posixPath + ": " + call + " failed: " + std::strerror(err));
  return code;
}

int renameNoReplace(const std::string &from, const std::string &to) {
  return renameAtNoReplace(AT_FDCWD, from, AT_FDCWD, to);
}

// Returns 0, or -1 with errno set, and errno is EEXIST when the target name is taken. The names
// are relative to the two folder descriptors, so callers that hold their folders open do not walk
// the paths again.
int renameAtNoReplace(int fromFolder, const std::string &from, int toFolder,
                      const std::string &to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported here; any other error is a
  // real result and goes to the caller unchanged.
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  // The file system lacks RENAME_NOREPLACE: a hard link refuses an existing name too.
  struct stat st;
  if (::fstatat(fromFolder, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (!S_ISDIR(st.st_mode)) {
    // The link call fails if the target exists, which gives the no-replace rule in one step;
    // removing the old name then completes the move.
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0)
      return -1;
    return ::unlinkat(fromFolder, from.c_str(), 0);
  }
  // Folders cannot be hard linked, so the target is looked up first. Without this test a plain
  // rename would replace an existing empty folder.
  if (::fstatat(toFolder, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str());
}

namespace {

// Copies until the end of the input and returns false with errno from the failing read or write.
// Calls interrupted by a signal are repeated.
bool copyData(int in, int out) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    // A write may take fewer bytes than offered, so the rest is offered again: of 65536 bytes with
    // 40000 taken, the next write starts at 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0)
        return false;
      done += w;
    }
  }
}

// A descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) {
      // Keeps errno across the close, so a function that returns -1 or reads errno after this
      // object is gone still sees the error of the call that failed.
      int saved = errno;
      ::close(fd);
      errno = saved;
    }
  }
};

} // namespace

// Copies to a temporary name in the target folder and renames it into place, so the target name
// shows either its former content or the complete copy. Returns 0, or the Windows code that is
// also set as the last error. The caller keeps ownership of both descriptors; from and to are used
// for messages.
DWORD copyIntoFolder(int in, const std::string &from, int toFolder, const std::string &leaf,
                     const std::string &to, bool replace) {
  struct stat st;
  if (::fstat(in, &st) != 0)
    return setLastErrorForPath(errno, "fstat", from);
  // Folders, pipes and devices are refused here, before any data is read; a pipe could otherwise
  // keep the copy waiting for input.
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  // A new name of our own beside the target, never a link or file already there.
  std::string temp;
  Fd out(-1);
  // A name that is already taken leads to another try with new random letters; any other error
  // ends the loop, since a new name would not cure it.
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return setLastErrorForPath(errno, "getrandom", to);
    temp = ".~" + leaf + ".";
    // The alphabet has exactly 64 characters and a byte has 256 values, so each character is
    // equally likely (four byte values each).
    for (unsigned char r : random)
      temp += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"[r % 64];
    // Created with 0600, so nobody else can open the half-written copy; the source's permissions
    // are applied once the data is complete.
    out.fd = ::openat(toFolder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (out.fd < 0 && errno != EEXIST)
      break;
  }
  if (out.fd < 0)
    return setLastErrorForPath(errno, "create", parentOf(to) + "/" + temp);
  // fchmod sets the source's permission bits exactly, which the mode given at creation would not
  // do, because the umask reduces it.
  bool ok = copyData(in, out.fd) && ::fchmod(out.fd, st.st_mode & 07777) == 0;
  int err = errno;
  // Closed by hand because some file systems report a failed write only at this point. The
  // exchange leaves -1 behind, so the destructor does not close the number a second time.
  if (ok && ::close(std::exchange(out.fd, -1)) != 0) {
    ok = false;
    err = errno;
  }
  if (ok) {
    // The temporary file and the target share a folder, so this rename stays within one file
    // system.
    ok = (replace ? ::renameat(toFolder, temp.c_str(), toFolder, leaf.c_str())
                  : renameAtNoReplace(toFolder, temp, toFolder, leaf)) == 0;
    err = errno;
  }
  if (ok)
    return 0;
  ::unlinkat(toFolder, temp.c_str(), 0);
  // Without replace, an existing target has its own code here; MoveFileExA relies on it and turns
  // it into ERROR_ALREADY_EXISTS.
  if (err == EEXIST && !replace) {
    SetLastError(ERROR_FILE_EXISTS);
    return ERROR_FILE_EXISTS;
  }
  return setLastErrorForPath(err, "copy", to);
}

// Variant of copyIntoFolder for plain resolved paths: opens the source and the target's folder
// itself. O_NONBLOCK keeps the open from hanging on a pipe, which copyIntoFolder then refuses.
DWORD copyIntoPlace(const std::string &from, const std::string &to, bool replace) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0)
    return setLastErrorForPath(errno, "open", from);
  Fd folder(::open(parentOf(to).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0)
    return setLastErrorForPath(errno, "open", to);
  return copyIntoFolder(in.fd, from, folder.fd, baseNameOf(to), to, replace);
}

} // namespace detail
} // namespace platform::win

using platform::win::detail::FileObject;
using platform::win::detail::setLastErrorForPath;

namespace {

// Looks the handle up as a file; an unknown handle or one of another kind sets
// ERROR_INVALID_HANDLE and gives null. The shared pointer keeps the descriptor open for the length
// of the call, even if another thread closes the handle meanwhile.
std::shared_ptr<FileObject> fileOf(HANDLE handle) {
  auto file = platform::win::lookupHandleAs<FileObject>(handle);
  if (!file)
    SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

std::optional<std::string> resolveOrSetError(LPCSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  auto resolved = platform::win::resolvePath(path);
  if (!resolved) {
    SetLastError(platform::win::win32CodeOf(resolved.code()));
    return std::nullopt;
  }
  return std::move(resolved).value();
}

// A name to make, remove or move: its folder, opened beneath its share or drive folder
// (path.h), and its last component there, so that a link swapped in after the path was
// resolved cannot take the call out of the share.
struct NameInFolder {
  platform::UniqueFd folder;
  std::string leaf;
  std::string path; // the resolved path, for messages
};

// First step of the calls that make, remove or move a name. On success the folder is open and leaf
// is one usable component; on failure the last error is set and the caller just returns.
std::optional<NameInFolder> nameInFolderOrSetError(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  auto resolved = platform::win::resolvePathBeneath(name);
  if (!resolved) {
    SetLastError(platform::win::win32CodeOf(resolved.code()));
    return std::nullopt;
  }
  NameInFolder found;
  found.folder.reset(platform::win::openResolvedParent(*resolved, &found.leaf));
  found.path = std::move(resolved->path);
  // The check comes straight after the open, while errno still holds its error.
  if (found.folder.get() < 0) {
    setLastErrorForPath(errno, "open", found.path);
    return std::nullopt;
  }
  // These names stand for the folder itself or its parent, not for an entry in it, so they cannot
  // be made, removed or moved.
  if (found.leaf.empty() || found.leaf == "." || found.leaf == "..") {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  return found;
}

// Joins the two 32-bit halves; the high one is widened before the shift, which would otherwise
// lose it. OffsetHigh 1 and Offset 16 give 4294967312.
std::int64_t offsetOf(const OVERLAPPED *overlapped) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                   overlapped->u.s.Offset);
}

FILETIME fileTimeOf(const statx_timestamp &t) {
  constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;
  // Moves the start from 1970 to 1601 in signed arithmetic. Dates before 1601 come out negative
  // and are clamped to 0. Unix second 1 with 500,000,000 ns becomes 11644473601 seconds plus
  // 5,000,000 ticks of 100 ns.
  std::int64_t seconds = t.tv_sec + kSecondsFrom1601To1970;
  if (seconds < 0)
    return platform::toFileTime(0);
  return platform::toFileTime(static_cast<std::uint64_t>(seconds) * platform::kTicksPerSecond +
                              t.tv_nsec / 100);
}

// Read-only in the Windows sense: none of owner, group and others may write. Mode 0444 counts,
// 0464 does not.
bool hasNoWriteBits(mode_t mode) { return (mode & 0222) == 0; }

// What Windows keeps as attributes and Linux as conventions: a name beginning with a dot
// is hidden (as Samba and Wine show such files), and what is neither a regular file nor
// a folder (a device, a pipe, a socket) is a system file.
DWORD unixOnlyAttributes(const std::string &path, mode_t mode) {
  DWORD attributes = 0;
  size_t slash = path.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (leaf.size() > 1 && leaf[0] == '.' && leaf != "..")
    attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (!S_ISREG(mode) && !S_ISDIR(mode))
    attributes |= FILE_ATTRIBUTE_SYSTEM;
  return attributes;
}

// Gives one basic attribute. A folder is reported as a folder even without write bits, and
// FILE_ATTRIBUTE_NORMAL stands for the absence of the others, so unixOnlyAttributes has to
// displace it.
DWORD attributesOf(mode_t mode) {
  if (S_ISDIR(mode))
    return FILE_ATTRIBUTE_DIRECTORY;
  return hasNoWriteBits(mode) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

struct EntryInfo {
  DWORD attributes;
  std::uint64_t size;
  FILETIME creation, access, write;
};

// Shared by listings and GetFileTime. Returns false with errno set and info untouched when statx
// fails; flags decide whether a link is followed or whether dirFd itself is meant.
bool statEntry(int dirFd, const char *name, int flags, EntryInfo &info) {
  struct statx sx;
  if (::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;
  info.attributes = attributesOf(sx.stx_mode);
  info.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  info.write = fileTimeOf(sx.stx_mtime);
  info.access = fileTimeOf(sx.stx_atime);
  // Not every file system records a creation time; the mask tells whether one was returned, and
  // the write time stands in when it was not.
  info.creation = (sx.stx_mask & STATX_BTIME) ? fileTimeOf(sx.stx_btime) : info.write;
  return true;
}

} // namespace

// ---- handle calls -------------------------------------------------------------------

HANDLE platform::win::createFileWithMode(LPCSTR fileName, DWORD desiredAccess,
                                         DWORD creationDisposition, DWORD flagsAndAttributes,
                                         unsigned mode) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto resolved = platform::win::resolvePathBeneath(fileName);
  if (!resolved) {
    SetLastError(platform::win::win32CodeOf(resolved.code()));
    return INVALID_HANDLE_VALUE;
  }
  const std::string *path = &resolved->path;
  // Beneath its share or drive folder: a link swapped in after the check cannot lead out.
  auto openAt = [&](int openFlags) {
    return platform::win::openResolved(*resolved, openFlags, mode);
  };
  bool reading = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
  bool writing = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // The flags are built once and extended per disposition below.
  int flags = O_CLOEXEC | O_NONBLOCK; // O_NONBLOCK: opening a FIFO must not hang; cleared below
  flags |= writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
    flags |= O_DSYNC;
  // Affects a file created by this call. The new descriptor can still write, because permissions
  // are tested at later opens, so a caller can create a read-only file and fill it.
  if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~0222u;
  // A read-only file refuses write access to everyone on Windows, administrators too;
  // here root would pass the permission check, so the attribute is tested first.
  if (writing && creationDisposition != CREATE_NEW) {
    struct stat existing;
    if (::stat(path->c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        hasNoWriteBits(existing.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }

  int fd = -1;
  bool existed = false;
  switch (creationDisposition) {
  case CREATE_NEW:
    // O_EXCL makes the test for existence and the creation one step, so of two callers creating
    // the same name one gets the file and the other the error.
    fd = openAt(flags | O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    break;
  case CREATE_ALWAYS:
  case OPEN_ALWAYS: {
    int onExisting = creationDisposition == CREATE_ALWAYS ? O_TRUNC : 0;
    // Exclusive first, so the caller learns whether the file was there; a name that
    // vanishes between the two tries is tried again, a bounded number of times.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      fd = openAt(flags | O_CREAT | O_EXCL);
      if (fd >= 0 || errno != EEXIST)
        break;
      // Opens without O_CREAT, so success proves that the file was already there. ENOENT means it
      // vanished after the first try, and the loop starts again.
      fd = openAt(flags | onExisting);
      existed = fd >= 0;
      if (fd < 0 && errno != ENOENT)
        break;
    }
    break;
  }
  case OPEN_EXISTING: fd = openAt(flags); break;
  case TRUNCATE_EXISTING:
    // Truncating needs write access, so a request without it is refused before the file is
    // touched.
    if (!writing) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    fd = openAt(flags | O_TRUNC);
    break;
  default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    // Opening a folder for writing fails with EISDIR, while opening it for reading succeeds and is
    // caught by the fstat below; both end in ERROR_ACCESS_DENIED.
    if (errno == EISDIR) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    setLastErrorForPath(errno, "open", *path);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED); // Windows opens no folder without backup semantics
    return INVALID_HANDLE_VALUE;
  }
  int status = ::fcntl(fd, F_GETFL);
  // From here on reads and writes on a pipe should wait for data, so the flag that protected the
  // open is taken off again.
  if (status >= 0)
    ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  // For these two dispositions the last error is part of a successful result: a caller reads
  // ERROR_ALREADY_EXISTS to learn that the file was there, so a stale code must be overwritten
  // with ERROR_SUCCESS.
  if (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS)
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return platform::win::detail::registerFile(fd, desiredAccess);
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  // The share mode, security attributes and template are accepted and have no effect here; the
  // mode for a new file comes from creationModeFor.
  return platform::win::createFileWithMode(fileName, desiredAccess, creationDisposition,
                                           flagsAndAttributes,
                                           platform::win::creationModeFor(fileName, 0600, 0666));
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  // Cleared before any check, so a failing call does not leave an old count in the caller's
  // variable.
  if (read)
    *read = 0;
  auto file = fileOf(handle);
  if (!file)
    return FALSE;
  if (!file->canRead()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && toRead > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char *out = static_cast<char *>(buffer);
  DWORD done = 0;
  std::int64_t offset = overlapped ? offsetOf(overlapped) : 0;
  // Repeats until the buffer is full or the input ends, since one read may return less. With a
  // position given, pread is used, which leaves the descriptor's own position where it was.
  while (done < toRead) {
    ssize_t n = overlapped ? ::pread(file->fd(), out + done, toRead - done, offset + done)
                           : ::read(file->fd(), out + done, toRead - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // The count of bytes read before the failure is still reported, as they are already in the
      // buffer.
      platform::setLastErrorFromErrno(errno);
      if (read)
        *read = done;
      return FALSE;
    }
    if (n == 0)
      break;
    done += static_cast<DWORD>(n);
  }
  if (read)
    *read = done;
  if (overlapped) {
    overlapped->InternalHigh = done;
    // At the end of the file a plain read succeeds with a count of 0. A positioned read fails
    // instead, but only when it got nothing: 10 bytes asked for and 4 left is a success with 4.
    if (done == 0 && toRead > 0) {
      SetLastError(ERROR_HANDLE_EOF); // positioned reads report the end as an error
      return FALSE;
    }
  }
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
  if (written)
    *written = 0;
  auto file = fileOf(handle);
  if (!file)
    return FALSE;
  if (!file->canWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && toWrite > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char *in = static_cast<const char *>(buffer);
  DWORD done = 0;
  std::int64_t offset = overlapped ? offsetOf(overlapped) : 0;
  // A partial write is continued at in + done, and for positioned writes at offset + done, so the
  // pieces join without a gap.
  while (done < toWrite) {
    ssize_t n = overlapped ? ::pwrite(file->fd(), in + done, toWrite - done, offset + done)
                           : ::write(file->fd(), in + done, toWrite - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      platform::setLastErrorFromErrno(errno);
      // Tells the caller how much reached the file before the error, for example when the disk
      // filled up halfway.
      if (written)
        *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written)
    *written = done;
  if (overlapped)
    overlapped->InternalHigh = done;
  return TRUE;
}

namespace {

// Moves the file pointer; fits32 refuses positions beyond 32 bits. Returns the new
// position or -1 with the last error set.
std::int64_t movePointer(HANDLE handle, std::int64_t distance, DWORD method, bool fits32) {
  auto file = fileOf(handle);
  if (!file)
    return -1;
  // The target is worked out here and then set absolutely, so overflow, negative and 32-bit limits
  // are tested before the pointer moves; a refused move leaves it in place.
  std::int64_t base = 0;
  switch (method) {
  case FILE_BEGIN: break;
  case FILE_CURRENT: base = ::lseek(file->fd(), 0, SEEK_CUR); break;
  case FILE_END: {
    struct stat st;
    base = ::fstat(file->fd(), &st) == 0 ? st.st_size : -1;
    break;
  }
  default: SetLastError(ERROR_INVALID_PARAMETER); return -1;
  }
  if (base < 0) {
    platform::setLastErrorFromErrno(errno);
    return -1;
  }
  std::int64_t target = 0;
  // With a size of 100, FILE_END and -30 give 70, while -130 gives -30 and is refused. The builtin
  // also catches a sum beyond 64 bits. Positions past the end are accepted.
  if (__builtin_add_overflow(base, distance, &target) || target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return -1;
  }
  // The limit is one below 0xFFFFFFFF, because that value is INVALID_SET_FILE_POINTER and would
  // look like a failure.
  if (fits32 && target > static_cast<std::int64_t>(0xFFFFFFFEu)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (::lseek(file->fd(), target, SEEK_SET) < 0) {
    platform::setLastErrorFromErrno(errno);
    return -1;
  }
  // Cleared on success because SetFilePointer may return 0xFFFFFFFF as the low half of a valid
  // position; the last error then tells the two apart.
  SetLastError(NO_ERROR);
  return target;
}

} // namespace

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
  std::int64_t move = distance;
  // With a high half, the low half is taken as unsigned: high 1 and low 0 move by 4294967296, high
  // -1 and low -1 move by -1. Without one, distance keeps its own sign.
  if (distanceHigh)
    move = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
        static_cast<DWORD>(distance));
  std::int64_t position = movePointer(file, move, moveMethod, distanceHigh == nullptr);
  if (position < 0)
    return INVALID_SET_FILE_POINTER;
  // Written only after success, so a failed call leaves the caller's high half as it was passed
  // in.
  if (distanceHigh)
    *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
  return static_cast<DWORD>(position & 0xFFFFFFFFu);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
  std::int64_t position = movePointer(file, distance.QuadPart, moveMethod, false);
  if (position < 0)
    return FALSE;
  if (newPosition)
    newPosition->QuadPart = position;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
  auto file = fileOf(handle);
  if (!file)
    return FALSE;
  if (!file->canWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Makes the current position the file's end. At position 10 a file of 100 bytes is cut to 10; a
  // file of 4 bytes grows to 10, the added bytes reading as zero.
  off_t position = ::lseek(file->fd(), 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(file->fd(), position) != 0) {
    platform::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  auto file = fileOf(handle);
  if (!file)
    return FALSE;
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) {
    platform::setLastErrorFromErrno(errno);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size{};
  // GetFileSizeEx has already set the last error when it fails.
  if (!GetFileSizeEx(file, &size))
    return INVALID_FILE_SIZE;
  if (sizeHigh)
    *sizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size.QuadPart) >> 32);
  // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, so a cleared last error marks success. A
  // size of 5368709120 gives high 1 and low 1073741824.
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL FlushFileBuffers(HANDLE handle) {
  auto file = fileOf(handle);
  if (!file)
    return FALSE;
  // fsync returns after the data has been handed to the storage device, so this call can take
  // long.
  if (::fsync(file->fd()) != 0) {
    platform::setLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE handle, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                 LPFILETIME lastWriteTime) {
  auto file = fileOf(handle);
  if (!file)
    return FALSE;
  EntryInfo info{};
  // An empty name with AT_EMPTY_PATH asks about the open descriptor itself, so the times are right
  // even if the file was renamed or deleted since it was opened.
  if (!statEntry(file->fd(), "", AT_EMPTY_PATH, info)) {
    platform::setLastErrorFromErrno(errno);
    return FALSE;
  }
  if (creationTime)
    *creationTime = info.creation;
  if (lastAccessTime)
    *lastAccessTime = info.access;
  if (lastWriteTime)
    *lastWriteTime = info.write;
  return TRUE;
}

// ---- name calls -----------------------------------------------------------------------

BOOL DeleteFileA(LPCSTR fileName) {
  auto name = nameInFolderOrSetError(fileName);
  if (!name)
    return FALSE;
  struct stat st;
  // Looks at the name itself and does not follow a link, as the unlink below removes the link and
  // not its target.
  if (::fstatat(name->folder.get(), name->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    setLastErrorForPath(errno, "lstat", name->path);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && hasNoWriteBits(st.st_mode))) {
    SetLastError(ERROR_ACCESS_DENIED); // Windows deletes neither folders nor read-only files
    return FALSE;
  }
  if (::unlinkat(name->folder.get(), name->leaf.c_str(), 0) != 0) {
    // EISDIR can still occur if the name became a folder after the test above; it is reported as
    // access denied, like a folder found by the test.
    setLastErrorForPath(errno == EISDIR ? EACCES : errno, "unlink", name->path);
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  auto from = nameInFolderOrSetError(existingFileName);
  if (!from)
    return FALSE;
  auto to = nameInFolderOrSetError(newFileName);
  if (!to)
    return FALSE;
  struct stat source;
  if (::fstatat(from->folder.get(), from->leaf.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
    setLastErrorForPath(errno, "lstat", from->path);
    return FALSE;
  }
  // Renaming readme.txt to README.TXT resolves the new name to the existing file, so both paths
  // are equal and the rename would change nothing. The spelling is therefore taken from the
  // caller's text and replaces the resolved leaf.
  if (from->path == to->path) {
    // The new name matched the old one without regard to case: a change of case only.
    std::string_view given = newFileName;
    size_t slash = given.find_last_of("/\\");
    std::string literal(slash == std::string_view::npos ? given : given.substr(slash + 1));
    if (!literal.empty() && literal != "." && literal != "..") {
      to->path = to->path.substr(0, to->path.size() - to->leaf.size()) + literal;
      to->leaf = std::move(literal);
    }
  }
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  struct stat target;
  bool targetExists =
      ::fstatat(to->folder.get(), to->leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  // Tested here because a rename does not ask for write permission on the target file, so it would
  // replace a read-only one. Without replace, an existing target is left to the rename itself to
  // refuse.
  if (targetExists && replace &&
      (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && hasNoWriteBits(target.st_mode)))) {
    SetLastError(ERROR_ACCESS_DENIED); // no replacing a folder or a read-only file
    return FALSE;
  }
  int rc = replace ? ::renameat(from->folder.get(), from->leaf.c_str(), to->folder.get(),
                                to->leaf.c_str())
                   : platform::win::detail::renameAtNoReplace(from->folder.get(), from->leaf,
                                                              to->folder.get(), to->leaf);
  if (rc != 0 && errno == EXDEV) {
    // A rename cannot cross file systems. Copying is done only if the caller allowed it, and
    // folders are not copied at all.
    if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(source.st_mode)) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
      return FALSE;
    }
    // O_NOFOLLOW makes the open fail on a link, so the copy is not made from what a link points
    // to.
    platform::UniqueFd in(::openat(from->folder.get(), from->leaf.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
      setLastErrorForPath(errno, "open", from->path);
      return FALSE;
    }
    if (platform::win::detail::copyIntoFolder(in.get(), from->path, to->folder.get(), to->leaf,
                                              to->path, replace) != 0) {
      // copyIntoFolder uses the code that fits a copy; a move onto an existing name reports
      // ERROR_ALREADY_EXISTS.
      if (GetLastError() == ERROR_FILE_EXISTS)
        SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    // The source goes last, after the complete copy has its final name, so a failed copy leaves
    // the source in place.
    rc = ::unlinkat(from->folder.get(), from->leaf.c_str(), 0);
    if (rc != 0) {
      setLastErrorForPath(errno, "unlink", from->path);
      return FALSE;
    }
  } else if (rc != 0) {
    setLastErrorForPath(errno, "rename", to->path);
    return FALSE;
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // A rename is a change to the folder, so the folder is what must be flushed. Opening "."
    // through the held descriptor reaches that same folder even if its path changed. A failure
    // here does not undo or fail the finished move.
    int dirFd = ::openat(to->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  }
  return TRUE;
}

BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) {
  // Allows the copy to another file system but no replacement, so an existing target makes the
  // call fail.
  return MoveFileExA(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
  if (!existingFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both ends beneath their share or drive folders, as an open and a move are.
  auto from = platform::win::resolvePathBeneath(existingFileName);
  if (!from) {
    SetLastError(platform::win::win32CodeOf(from.code()));
    return FALSE;
  }
  auto to = nameInFolderOrSetError(newFileName);
  if (!to)
    return FALSE;
  // O_NONBLOCK lets the open of a pipe return at once; copyIntoFolder then refuses it as not a
  // regular file.
  platform::UniqueFd in(
      platform::win::openResolved(*from, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    setLastErrorForPath(errno, "open", from->path);
    return FALSE;
  }
  struct stat target;
  if (::fstatat(to->folder.get(), to->leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (failIfExists) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    if (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && hasNoWriteBits(target.st_mode))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  // Passing the negated flag on matters even after the test above: a target that appears in the
  // meantime is still refused at the final rename.
  return platform::win::detail::copyIntoFolder(in.get(), from->path, to->folder.get(), to->leaf,
                                               to->path, !failIfExists) == 0;
}

namespace {

// Makes a folder beneath its share or drive folder; its name, or nothing with the last
// error set.
std::optional<NameInFolder> makeFolder(LPCSTR pathName, unsigned mode) {
  auto name = nameInFolderOrSetError(pathName);
  if (!name)
    return std::nullopt;
  // Makes the last component only; the parent must already exist, as it was opened in the step
  // before. The umask reduces the mode.
  if (::mkdirat(name->folder.get(), name->leaf.c_str(), mode) != 0) {
    setLastErrorForPath(errno, "mkdir", name->path);
    return std::nullopt;
  }
  return name;
}

} // namespace

BOOL platform::win::createDirectoryWithMode(LPCSTR pathName, unsigned mode) {
  return makeFolder(pathName, mode) ? TRUE : FALSE;
}

// Without a security descriptor the folder is finished once made. With one, a failure to apply it
// removes the new folder again.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
  auto made = makeFolder(pathName, platform::win::creationModeFor(pathName, 0700, 0777));
  if (!made)
    return FALSE;
  if (!securityAttributes || !securityAttributes->lpSecurityDescriptor)
    return TRUE;
  // The folder is made with its descriptor or not at all, as on Windows; the lists go
  // on the folder just made, never on what a link put in its place would lead to.
  platform::UniqueFd folder(::openat(made->folder.get(), made->leaf.c_str(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Serves as the result if the open below fails; otherwise it is overwritten by
  // applyDescriptorDacl.
  DWORD err = ERROR_ACCESS_DENIED;
  if (folder.get() >= 0 &&
      (err = platform::win::applyDescriptorDacl("/proc/self/fd/" + std::to_string(folder.get()),
                                                securityAttributes->lpSecurityDescriptor,
                                                pathName)) == 0)
    return TRUE;
  ::unlinkat(made->folder.get(), made->leaf.c_str(), AT_REMOVEDIR);
  // Set after the removal, so the reason for the failure is what the caller sees.
  SetLastError(err);
  return FALSE;
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
  auto name = nameInFolderOrSetError(pathName);
  if (!name)
    return FALSE;
  if (::unlinkat(name->folder.get(), name->leaf.c_str(), AT_REMOVEDIR) == 0)
    return TRUE;
  int err = errno;
  struct stat st;
  // ENOTDIR can also concern a component on the way, so the entry itself is looked at before the
  // code for "not a folder" is chosen. A link to a folder counts as not a folder here.
  if (err == ENOTDIR &&
      ::fstatat(name->folder.get(), name->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    platform::setLastErrorFromErrno(err);
    SetLastError(ERROR_DIRECTORY); // Windows: the name is not a folder
    return FALSE;
  }
  if (err == EEXIST)
    err = ENOTEMPTY; // POSIX lets rmdir say either
  setLastErrorForPath(err, "rmdir", name->path);
  return FALSE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  auto path = resolveOrSetError(fileName);
  if (!path)
    return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // Follows links, so the basic attributes are those of the target, while the hidden attribute
  // comes from the name in the resolved path.
  if (::stat(path->c_str(), &st) != 0) {
    setLastErrorForPath(errno, "stat", *path);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = attributesOf(st.st_mode);
  // FILE_ATTRIBUTE_NORMAL is valid only on its own. A file .profile with mode 0644 therefore gives
  // hidden alone, and a folder .cache gives folder and hidden together.
  if (DWORD more = unixOnlyAttributes(*path, st.st_mode))
    attributes = (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | more;
  return attributes;
}

BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes) {
  if (fileAttributes == INVALID_FILE_ATTRIBUTES || !fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto resolved = platform::win::resolvePathBeneath(fileName);
  if (!resolved) {
    SetLastError(platform::win::win32CodeOf(resolved.code()));
    return FALSE;
  }
  // The mode is changed on what was opened beneath the share or drive folder.
  platform::UniqueFd file(platform::win::openResolved(*resolved, O_PATH | O_CLOEXEC));
  struct stat st;
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
    setLastErrorForPath(errno, "stat", resolved->path);
    return FALSE;
  }
  // Folders are accepted and left unchanged: taking their write bits away would stop entries from
  // being added or removed, which the Windows attribute does not do.
  if (S_ISDIR(st.st_mode))
    return TRUE;
  mode_t mode = st.st_mode & 07777;
  // Of the attributes, read-only alone has an effect. Setting it turns 0644 into 0444; clearing it
  // adds write permission for the owner, so 0444 becomes 0644. A file that somebody can already
  // write keeps its mode.
  if (fileAttributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~static_cast<mode_t>(0222);
  else if (hasNoWriteBits(mode))
    mode |= S_IWUSR;
  if (mode != (st.st_mode & 07777) &&
      ::chmod(("/proc/self/fd/" + std::to_string(file.get())).c_str(), mode) != 0) {
    setLastErrorForPath(errno, "chmod", resolved->path);
    return FALSE;
  }
  return TRUE;
}

// ---- listings ---------------------------------------------------------------------------

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match without regard to case: '*' any run, '?' one character. Iterative with
// one back-track point, so the cost stays linear in practice and the loop is bounded.
bool globMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a star in the pattern is a wildcard even where the
    // name holds a star too. It first stands for nothing; its place is noted for a retry.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. For
      // "*ab" against "aab" the first try fails at the second a; then the star takes one a and
      // "ab" matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  // The name is used up, so what is left of the pattern may consist of stars only: "a*" matches
  // "a", "a?" does not.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool hasWildcards(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// NTFS order: names compared upper-cased, so "B" < "_" < "a" holds as "B" < "_" < "A" does.
bool lessNoCase(const std::string &a, const std::string &b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    char x = upperAscii(a[i]), y = upperAscii(b[i]);
    if (x != y)
      return x < y;
  }
  if (a.size() != b.size())
    return a.size() < b.size();
  // Names that differ only in case can coexist in a Linux folder; comparing the bytes gives them a
  // fixed order in the sorted listing.
  return a < b;
}

struct FoundEntry {
  std::string name;
  EntryInfo info;
};

// A listing taken by FindFirstFileA and walked by FindNextFileA. `mutex` guards `next`.
class FindObject : public platform::win::KernelObject {
public:
  explicit FindObject(std::vector<FoundEntry> entries) : entries_(std::move(entries)) {}

  bool next(WIN32_FIND_DATAA &data) {
    std::lock_guard lock(mutex_);
    if (next_ >= entries_.size())
      return false;
    // Filled under the lock, so two threads sharing a handle get different entries. At the end
    // false is returned and data stays as it was.
    fill(entries_[next_++], data);
    return true;
  }

private:
  static void fill(const FoundEntry &entry, WIN32_FIND_DATAA &data) {
    // Clearing the whole structure also provides the terminator of cFileName, since at most its
    // size less one is copied below; a longer name is cut.
    std::memset(&data, 0, sizeof data);
    data.dwFileAttributes = entry.info.attributes;
    data.ftCreationTime = entry.info.creation;
    data.ftLastAccessTime = entry.info.access;
    data.ftLastWriteTime = entry.info.write;
    // The 64-bit size is split into halves: 4294967301 gives high 1 and low 5.
    data.nFileSizeHigh = static_cast<DWORD>(entry.info.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(entry.info.size & 0xFFFFFFFFu);
    size_t length = std::min(entry.name.size(), sizeof data.cFileName - 1);
    std::memcpy(data.cFileName, entry.name.data(), length);
  }

  std::mutex mutex_;
  std::vector<FoundEntry> entries_;
  size_t next_ = 0;
};

} // namespace

bool platform::win::matchesFindPattern(std::string_view pattern, std::string_view name) {
  if (globMatch(pattern, name))
    return true;
  // "name.*" also finds "name": Windows treats a missing extension as an empty one.
  return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
         globMatch(pattern.substr(0, pattern.size() - 2), name);
}

HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData) {
  if (!fileName || !findData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string_view whole = fileName;
  size_t split = whole.find_last_of("/\\");
  std::string folder;
  std::string_view pattern;
  if (split != std::string_view::npos) {
    folder = std::string(whole.substr(0, split == 0 ? 1 : split));
    if (split == 2 && whole[1] == ':')
      folder = std::string(whole.substr(0, 3)); // "C:\*": the drive's root
    pattern = whole.substr(split + 1);
  } else if (whole.size() >= 2 && whole[1] == ':') {
    folder = std::string(whole.substr(0, 2));
    // A drive without a slash, as in "C:*.txt", gives folder "C:" and pattern "*.txt".
    pattern = whole.substr(2);
  } else {
    folder = ".";
    pattern = whole;
  }
  // Wildcards are allowed in the last component only.
  if (hasWildcards(folder)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  auto path = resolveOrSetError(folder.c_str());
  if (!path)
    return INVALID_HANDLE_VALUE;
  int dirFd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    platform::setLastErrorFromErrno(errno);
    if (errno == ENOENT || errno == ENOTDIR)
      SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // On success the stream owns dirFd and closedir closes it; on failure it is still ours to close.
  // It stays usable for statEntry until then.
  DIR *dir = ::fdopendir(dirFd);
  if (!dir) {
    platform::setLastErrorFromErrno(errno);
    ::close(dirFd);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<FoundEntry> found;
  while (const dirent *entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // The two folder entries are left out, so an empty folder gives ERROR_FILE_NOT_FOUND even for
    // "*". So does a path ending in a slash, whose pattern is empty.
    if (name == "." || name == ".." || !platform::win::matchesFindPattern(pattern, name))
      continue;
    FoundEntry item{std::string(name), {}};
    // A link is described by its target; if the target is missing, the second call describes the
    // link itself, so a dangling link is still listed.
    if (!statEntry(dirFd, entry->d_name, 0, item.info) &&
        !statEntry(dirFd, entry->d_name, AT_SYMLINK_NOFOLLOW, item.info))
      continue; // vanished meanwhile
    found.push_back(std::move(item));
  }
  ::closedir(dir);
  if (found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // readdir returns names in no useful order, so they are sorted before the first entry is handed
  // out.
  std::sort(found.begin(), found.end(),
            [](const FoundEntry &a, const FoundEntry &b) { return lessNoCase(a.name, b.name); });
  auto listing = std::make_shared<FindObject>(std::move(found));
  // Cannot fail, since an empty result has returned above. The listing is a snapshot: files made
  // or deleted later do not change what FindNextFileA returns.
  listing->next(*findData);
  return platform::win::registerHandle(std::move(listing));
}

BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findData) {
  auto listing = platform::win::lookupHandleAs<FindObject>(findFile);
  if (!listing || !findData) {
    // The handle is judged first, so a bad handle with a null buffer reports ERROR_INVALID_HANDLE.
    SetLastError(listing ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!listing->next(*findData)) {
    // The normal end of a listing, which callers tell from a failure by this code. Further calls
    // give the same result.
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE findFile) {
  // Checks the kind first, so a file handle passed by mistake is refused and stays open.
  if (!platform::win::lookupHandleAs<FindObject>(findFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(findFile);
}
