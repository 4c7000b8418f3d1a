// platform/win/profile_file.cpp - profile files read whole and replaced under a lock
//
// A writer locks "<file>.lock" with fcntl, reads the file, writes the new text to a
// temporary file in the same folder and renames it over the file. Readers take no lock:
// rename swaps whole files, so a reader holds the old one or the new one.
// POSIX record locks belong to the process and are dropped when any descriptor of the
// file closes, and they do not exclude threads of one process from each other. So each
// lock file is opened once per process and never closed, and its FileLock::mutex
// keeps the process's threads from holding the record lock at the same time.
// A new file and its lock file get kNewFileMode whatever the umask; a rewritten file
// keeps the mode, access list and owner it had.
// Beneath: open/read/write/fdatasync/rename/fcntl(F_SETLKW) on the file's folder.
// Failures: the Win32 code of errno; each failed call written once as
// "profile: <path>: <call>: <strerror>".

#include "platform/win/profile_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::win {
namespace {

constexpr int kTempNameAttempts = 16;
constexpr mode_t kNewFileMode = 0644;

DWORD report(const std::string& path, const char* call, int err) {
  diagnostic("profile: " + path + ": " + call + ": " + std::strerror(err));
  return win32ErrorFromErrno(err);
}

// One lock file of this process. `mutex` is taken before the record lock on `fd` and
// released after it; the table's mutex is never held while waiting for either.
struct FileLock {
  std::mutex mutex;
  int fd = -1;
};

struct LockTable {
  std::mutex mutex; // guards locks (entries are never removed, so FileLock& stays valid)
  std::map<std::string, std::unique_ptr<FileLock>> locks;
};

LockTable& lockTable() {
  static LockTable* table = new LockTable; // never destroyed: its descriptors stay open
  return *table;
}

DWORD lockFileFor(const std::string& lockPath, FileLock** out) {
  LockTable& table = lockTable();
  std::lock_guard lock(table.mutex);
  std::unique_ptr<FileLock>& entry = table.locks[lockPath];
  if (!entry)
    entry = std::make_unique<FileLock>();
  if (entry->fd < 0) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kNewFileMode);
    if (fd >= 0)
      (void)::fchmod(fd, kNewFileMode);
    else if (errno == EEXIST)
      fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return report(lockPath, "open", errno);
    entry->fd = fd;
  }
  *out = entry.get();
  return ERROR_SUCCESS;
}

// Holds the record lock on a lock file until scope end.
class RecordLock {
public:
  explicit RecordLock(int fd) : fd_(fd) {}
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  ~RecordLock() {
    if (held_)
      set(F_UNLCK);
  }
  int acquire() {
    while (set(F_WRLCK) != 0)
      if (errno != EINTR)
        return errno;
    held_ = true;
    return 0;
  }

private:
  int set(short type) {
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    return ::fcntl(fd_, type == F_UNLCK ? F_SETLK : F_SETLKW, &request);
  }
  int fd_;
  bool held_ = false;
};

// A temporary file that is renamed into place or removed.
class TempFile {
public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  DWORD create(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    size_t slash = target.find_last_of('/');
    std::string folder = target.substr(0, slash + 1);
    std::string base = target.substr(slash + 1);
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
      std::string name = folder + "." + base + "." + std::to_string(::getpid()) + "-" +
                         std::to_string(counter++) + "-" + std::to_string(ticks % 100000) + ".tmp";
      int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode);
      if (fd >= 0) {
        fd_ = fd;
        path_ = name;
        return ERROR_SUCCESS;
      }
      if (errno != EEXIST)
        return report(name, "open", errno);
    }
    return report(target, "temporary name", EEXIST);
  }
  int fd() const { return fd_; }
  DWORD write(std::string_view text) {
    while (!text.empty()) {
      ssize_t done = ::write(fd_, text.data(), text.size());
      if (done < 0 && errno == EINTR)
        continue;
      if (done < 0)
        return report(path_, "write", errno);
      text.remove_prefix(static_cast<size_t>(done));
    }
    return ERROR_SUCCESS;
  }
  // Makes the data durable, closes the file and renames it over `target`.
  DWORD commit(const std::string& target) {
    if (::fdatasync(fd_) != 0)
      return report(path_, "fdatasync", errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return report(path_, "close", errno);
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return report(target, "rename", errno);
    path_.clear();
    return ERROR_SUCCESS;
  }

private:
  std::string path_;
  int fd_ = -1;
};

// The name every spelling of the file shares: symlinks and ".." resolved.
DWORD canonicalPath(const std::string& path, std::string* out) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    *out = real;
    std::free(real);
    return ERROR_SUCCESS;
  }
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty())
    return ERROR_INVALID_NAME;
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real)
    return errno == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : win32ErrorFromErrno(errno);
  *out = std::string(real) + "/" + base;
  std::free(real);
  return ERROR_SUCCESS;
}

DWORD readOpenFile(int fd, const std::string& path, std::string* text) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return report(path, "fstat", errno);
  if (static_cast<size_t>(info.st_size) > kMaxProfileFileSize) {
    diagnostic("profile: " + path + ": size: larger than the profile file limit");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  text->clear();
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return report(path, "read", errno);
    if (got == 0)
      return ERROR_SUCCESS;
    if (text->size() + static_cast<size_t>(got) > kMaxProfileFileSize) {
      diagnostic("profile: " + path + ": size: larger than the profile file limit");
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    text->append(chunk, static_cast<size_t>(got));
  }
}

} // namespace

DWORD readProfileFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return ERROR_FILE_NOT_FOUND;
    if (errno == ENOTDIR)
      return ERROR_PATH_NOT_FOUND;
    return report(path, "open", errno);
  }
  DWORD result = readOpenFile(fd, path, text);
  ::close(fd);
  return result;
}

namespace {

bool mayReplace(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return true; // gone meanwhile: the write makes it anew
  if ((info.st_mode & 0222) == 0)
    return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

} // namespace

DWORD replaceProfileFile(const std::string& path, const std::function<void(std::string&)>& edit) {
  std::string target;
  if (DWORD err = canonicalPath(path, &target))
    return err;
  FileLock* fileLock = nullptr;
  if (DWORD err = lockFileFor(target + kProfileLockSuffix, &fileLock))
    return err;
  std::lock_guard threads(fileLock->mutex);
  RecordLock processes(fileLock->fd);
  if (int err = processes.acquire())
    return report(target + kProfileLockSuffix, "fcntl(F_SETLKW)", err);

  std::string text;
  DWORD readResult = readProfileFile(target, &text);
  bool existed = readResult == ERROR_SUCCESS;
  if (!existed && readResult != ERROR_FILE_NOT_FOUND)
    return readResult;
  // The replacement is made through the folder's rights; the file's own decide, as a
  // write into the file would on Windows: a read-only file refuses everyone.
  if (existed && !mayReplace(target))
    return ERROR_ACCESS_DENIED;
  std::string before = text;
  edit(text);
  if (text == before && (existed || text.empty()))
    return ERROR_SUCCESS;

  TempFile temp;
  if (DWORD err = temp.create(target))
    return err;
  struct stat info {};
  if (!existed || ::stat(target.c_str(), &info) != 0) {
    (void)::fchmod(temp.fd(), kNewFileMode);
  } else {
    ::fchmod(temp.fd(), info.st_mode & 07777);
    // Its access list too: the named users and groups that may use it stay.
    if (acl_t acl = ::acl_get_file(target.c_str(), ACL_TYPE_ACCESS)) {
      (void)::acl_set_fd(temp.fd(), acl);
      ::acl_free(acl);
    }
    if (::fchown(temp.fd(), info.st_uid, info.st_gid) != 0) {
      // Only root may give the file back to its owner; others keep it as theirs.
    }
  }
  if (DWORD err = temp.write(text))
    return err;
  return temp.commit(target);
}

} // namespace platform::win
