// platform/win/temp.cpp - temp folder, temp file names, TempDirectory and TempFile

#include "platform/win/temp.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/file_impl.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

namespace platform::win {
namespace {

constexpr int kMaxRemovalDepth = 256; // deeper trees are left for a person to look at
constexpr int kNameAttempts = 100;

Failure failureFromErrno(int err, const std::string &path, const char *call) {
  DWORD code = platform::win32ErrorFromErrno(err);
  return fail(HRESULT_FROM_WIN32(code),
              "temp: " + path + ": " + call + " failed: " + std::strerror(err));
}

Failure failureFromLastError(const std::string &path, const char *what) {
  return fail(HRESULT_FROM_WIN32(GetLastError()), "temp: " + path + ": " + what);
}

// The process's own temp folder, empty for the machine's. Read once: getenv is not
// safe beside setenv on other threads, and the variable is set before the process starts.
const std::string &processTempFolder() {
  static const std::string *folder = [] {
    const char *fromEnv = std::getenv(kProcessTempVariable);
    return new std::string(fromEnv ? fromEnv : "");
  }();
  return *folder;
}

// The temp folder's POSIX path without the trailing separator, created when missing.
std::string tempFolder() {
  if (const std::string &own = processTempFolder(); !own.empty())
    return own;
  std::string root = machineRoot();
  std::string folder = root + "/" + kTempFolder;
  // Asked for at every temp name: a look is cheaper than a failing mkdir on a busy disk.
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return folder;
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
    return folder;
  if (errno == ENOENT) {
    // A machine root is created on first use by whoever needs it.
    for (size_t at = 1; at <= root.size(); ++at)
      if (at == root.size() || root[at] == '/')
        ::mkdir(root.substr(0, at).c_str(), 0755);
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
      return folder;
  }
  diagnostic("temp: " + folder + ": mkdir failed: " + std::strerror(errno));
  return folder;
}

// Six characters of [a-z0-9] from the kernel's random source.
std::string randomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> fallback{0x9E3779B9u};
    unsigned value = fallback.fetch_add(0x9E3779B9u) ^ static_cast<unsigned>(::getpid());
    std::memcpy(bytes, &value, sizeof value);
  }
  const char *alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char b : bytes)
    out += alphabet[b % 36];
  return out;
}

bool hasSeparator(std::string_view text) {
  return text.find_first_of("/\\") != std::string_view::npos;
}

Result<std::string> folderFor(std::string_view given) {
  if (given.empty())
    return tempFolder();
  return resolvePath(given);
}

// Removes `name` in `parentFd` and, for a folder, everything below it, without
// following links. Returns 0 or an errno value.
int removeTreeAt(int parentFd, const char *name, int depth) {
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT)
    return 0;
  if (errno != EISDIR && errno != EPERM)
    return errno;
  if (depth >= kMaxRemovalDepth)
    return ELOOP;
  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno;
  ::fchmod(fd, 0700); // a read-only folder of ours must still be emptied
  DIR *dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int result = 0;
  while (const dirent *entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    int err = removeTreeAt(fd, entry->d_name, depth + 1);
    if (err != 0 && result == 0)
      result = err;
  }
  ::closedir(dir);
  if (result != 0)
    return result;
  return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

int removeTree(const std::string &path) {
  size_t slash = path.find_last_of('/');
  std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // O_PATH: a folder its caller may add to and remove from but not list (an upload
  // folder) still gives up the caller's own folders.
  int parentFd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0)
    return errno;
  int err = removeTreeAt(parentFd, base.c_str(), 0);
  ::close(parentFd);
  return err;
}

// The separator a name added to `dir` uses: the one `dir` already uses.
char separatorFor(std::string_view dir) {
  bool windowsForm = dir.find('\\') != std::string_view::npos || (dir.size() >= 2 && dir[1] == ':');
  return windowsForm ? '\\' : '/';
}

std::atomic<unsigned> &tempNameCounter() {
  static std::atomic<unsigned> counter{[] {
    unsigned seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<unsigned>(::getpid()) * 2654435761u;
    return seed;
  }()};
  return counter;
}

} // namespace

// ---- TempDirectory -----------------------------------------------------------------

TempDirectory::TempDirectory(TempDirectory &&other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempDirectory &TempDirectory::operator=(TempDirectory &&other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDirectory::~TempDirectory() {
  Result<void> removed = remove();
  if (!removed)
    diagnostic(removed.detail());
}

Result<TempDirectory> TempDirectory::create(std::string_view parent, std::string_view prefix) {
  if (hasSeparator(prefix))
    return fail(E_INVALIDARG, "temp: prefix holds a separator");
  auto folder = folderFor(parent);
  if (!folder)
    return folder.failure();
  std::string pattern = *folder + "/" + std::string(prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data()))
    return failureFromErrno(errno, pattern, "mkdtemp");
  return TempDirectory(std::move(pattern));
}

std::string TempDirectory::release() { return std::exchange(path_, {}); }

Result<void> TempDirectory::remove() {
  if (path_.empty())
    return {};
  int err = removeTree(path_);
  if (err != 0)
    return failureFromErrno(err, path_, "remove");
  path_.clear();
  return {};
}

// ---- TempFile ----------------------------------------------------------------------

TempFile::TempFile(TempFile &&other) noexcept
    : path_(std::exchange(other.path_, {})), handle_(std::exchange(other.handle_, nullptr)) {}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

Result<TempFile> TempFile::create(std::string_view folder, std::string_view prefix) {
  if (hasSeparator(prefix))
    return fail(E_INVALIDARG, "temp: prefix holds a separator");
  auto where = folderFor(folder);
  if (!where)
    return where.failure();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = *where + "/" + std::string(prefix) + randomSuffix() + ".tmp";
    // A folder with a default access list gives the file its entries, as the file the
    // holder replaces took them when it was made there.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    creationModeFor(path.c_str(), 0600, 0666));
    if (fd < 0 && errno == EEXIST)
      continue;
    if (fd < 0)
      return failureFromErrno(errno, path, "open");
    TempFile file;
    file.path_ = std::move(path);
    file.handle_ = detail::registerFile(fd, GENERIC_READ | GENERIC_WRITE);
    return file;
  }
  return fail(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), "temp: " + *where + ": no free name");
}

void TempFile::closeHandle() {
  if (handle_)
    CloseHandle(std::exchange(handle_, nullptr));
}

Result<void> TempFile::commit(std::string_view target) {
  if (path_.empty())
    return fail(E_UNEXPECTED, "temp: commit of an empty holder");
  auto to = resolvePath(target);
  if (!to)
    return to.failure();
  closeHandle();
  if (::rename(path_.c_str(), to->c_str()) != 0) {
    if (errno != EXDEV)
      return failureFromErrno(errno, *to, "rename");
    if (detail::copyIntoPlace(path_, *to, true) != 0)
      return failureFromLastError(*to, "copy across file systems failed");
    ::unlink(path_.c_str());
  }
  path_.clear();
  return {};
}

void TempFile::discard() {
  closeHandle();
  if (path_.empty())
    return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    diagnostic("temp: " + path_ + ": unlink failed: " + std::strerror(errno));
  path_.clear();
}

} // namespace platform::win

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  std::string path = platform::win::tempFolder() + "/";
  if (!buffer || path.size() + 1 > bufferLength)
    return static_cast<DWORD>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefixString, UINT unique, LPSTR tempFileName) {
  if (!pathName || !tempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir = pathName;
  std::string prefix = prefixString ? std::string(prefixString).substr(0, 3) : "";
  if (prefix.find_first_of("/\\") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\')
    dir += platform::win::separatorFor(dir);
  // Longest name: dir + 3 + 4 hex + ".tmp" + NUL.
  if (dir.size() + prefix.size() + 4 + 4 + 1 > MAX_PATH) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  auto nameFor = [&](UINT number) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", number & 0xFFFFu);
    return dir + prefix + hex + ".tmp";
  };
  if (unique != 0) {
    std::string name = nameFor(unique);
    std::memcpy(tempFileName, name.c_str(), name.size() + 1);
    return unique;
  }
  unsigned start = platform::win::tempNameCounter().fetch_add(1);
  for (unsigned i = 0; i < 0xFFFFu; ++i) {
    UINT number = (start + i) % 0xFFFFu + 1; // 1..0xFFFF: 0 means failure
    std::string name = nameFor(number);
    auto path = platform::win::resolvePath(name);
    if (!path) {
      SetLastError(platform::win::win32CodeOf(path.code()));
      return 0;
    }
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::memcpy(tempFileName, name.c_str(), name.size() + 1);
      return number;
    }
    if (errno == EEXIST)
      continue;
    platform::setLastErrorFromErrno(errno);
    if (errno == ENOENT || errno == ENOTDIR)
      SetLastError(ERROR_DIRECTORY); // Windows: the folder is not there
    return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
