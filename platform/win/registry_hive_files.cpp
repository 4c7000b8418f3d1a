// platform/win/registry_hive_files.cpp - where a machine keeps its registry hives
//
// <root>/registry.db holds HKEY_LOCAL_MACHINE (and so HKEY_CLASSES_ROOT), made 0644 by
// whoever first writes it: in a deployment root, which alone may then change it.
// <root>/users/ (0755, whoever made the machine root's: root in a deployment) holds one
// folder per account, <root>/users/<uid>/ (0700, that account's), with that account's
// key of HKEY_USERS in registry.db (0600). An account's folder is made by root (for any
// account), or by the account itself only where `users/` is its own (a machine root of
// its own, as tests and single-user machines have): in a folder others could write, one
// account could make another's folder first and so deny it its registry.
// Beneath: mkdirat, fchownat, fchmodat, fstatat and opendir on the machine root; the
//   account look-ups of account.h.
// Failures: Win32 codes, each written once as a diagnostic "registry: <path>: <what>".
// Security: an account's folder is trusted only when it belongs to that account and no
//   one else may write it, so no one can leave a -wal file for SQLite to replay into
//   another account's hive; the hive file's owner is checked again when it is opened.

#include "platform/win/registry_hive_files.h"
#include "platform/win/registry_impl.h"

#include "platform/win/account.h"
#include "platform/win/machine_root.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::win {
namespace {

constexpr const char* kMachineHiveFile = "/registry.db";
constexpr const char* kUsersFolder = "/users";
constexpr const char* kUserHiveFile = "/registry.db";
constexpr const char* kUidNamePrefix = "uid";
constexpr mode_t kMachineRootMode = 0755;
constexpr mode_t kUsersFolderMode = 0755;
constexpr mode_t kUserFolderMode = 0700;
constexpr mode_t kUserHiveMode = 0600;
constexpr mode_t kMachineHiveMode = 0644;

LONG fromErrno(int err) {
  switch (err) {
  case ENOENT: return ERROR_FILE_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EROFS: return ERROR_ACCESS_DENIED;
  default: return ERROR_CANTOPEN;
  }
}

LONG refuse(const std::string& path, const std::string& what, LONG code) {
  diagnostic("registry: " + path + ": " + what);
  return code;
}

// Makes `path` with exactly `mode` (the umask narrows mkdir's); 0 or the errno. An
// existing folder is left as it is.
int makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0)
    return errno == EEXIST ? 0 : errno;
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

bool parseUid(std::string_view text, unsigned* uid) {
  if (text.empty())
    return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *uid);
  return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

RegistryFile machineRegistryFile(const std::string& machineRoot) {
  RegistryFile file;
  file.path = machineRoot + kMachineHiveFile;
  file.fileMode = kMachineHiveMode;
  file.folderMode = kMachineRootMode;
  return file;
}

RegistryFile userRegistryFile(const std::string& machineRoot, unsigned uid, bool create) {
  RegistryFile file;
  file.path = machineRoot + kUsersFolder + "/" + std::to_string(uid) + kUserHiveFile;
  file.fileMode = kUserHiveMode;
  file.folderMode = kUserFolderMode;
  file.mayCreate = create && uid == ::geteuid();
  file.requiredOwner = static_cast<long>(uid);
  return file;
}

namespace {

// Makes account `uid`'s folder in `users` (a descriptor of that folder), with exactly
// its mode and owner, as root or as the owner of `users`; 0 or the errno. Nothing is
// followed: a name another account planted there is left for the caller's check.
int makeAccountFolder(int users, const std::string& name, uid_t uid) {
  if (::mkdirat(users, name.c_str(), kUserFolderMode) != 0)
    return errno == EEXIST ? 0 : errno;
  int err = 0;
  if (::fchmodat(users, name.c_str(), kUserFolderMode, 0) != 0)
    err = errno;
  else if (::geteuid() != uid && ::fchownat(users, name.c_str(), uid, static_cast<gid_t>(-1),
                                            AT_SYMLINK_NOFOLLOW) != 0)
    err = errno;
  if (err)
    ::unlinkat(users, name.c_str(), AT_REMOVEDIR);
  return err;
}

// Checks (making it where this process may) account `uid`'s folder below `machineRoot`.
LONG prepareAccountFolder(const std::string& machineRoot, uid_t uid, bool mayCreate) {
  std::string users = machineRoot + kUsersFolder;
  std::string name = std::to_string(uid);
  std::string folder = users + "/" + name;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    int err = errno;
    if (err != ENOENT)
      return refuse(folder, std::strerror(err), fromErrno(err));
    if (!mayCreate)
      return ERROR_FILE_NOT_FOUND;
    if (int made = makeFolder(machineRoot, kMachineRootMode))
      return refuse(machineRoot, std::string("mkdir: ") + std::strerror(made), fromErrno(made));
    if (int made = makeFolder(users, kUsersFolderMode))
      return refuse(users, std::string("mkdir: ") + std::strerror(made), fromErrno(made));
    int dir = ::open(users.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
      return refuse(users, std::strerror(errno), fromErrno(errno));
    struct stat parent {};
    int made = ::fstat(dir, &parent) != 0 ? errno : 0;
    if (!made && ::geteuid() != 0 && parent.st_uid != ::geteuid()) {
      ::close(dir);
      return refuse(folder, "missing, and only root makes it in a folder of another's",
                    ERROR_ACCESS_DENIED);
    }
    if (!made)
      made = makeAccountFolder(dir, name, uid);
    if (!made && ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      made = errno;
    ::close(dir);
    if (made)
      return refuse(folder, std::string("mkdir: ") + std::strerror(made), fromErrno(made));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid)
    return refuse(folder, "not a folder of its account's own", ERROR_ACCESS_DENIED);
  if (info.st_mode & (S_IWGRP | S_IWOTH))
    return refuse(folder, "others may write it", ERROR_ACCESS_DENIED);
  return ERROR_SUCCESS;
}

} // namespace

LONG prepareUserHiveFolder(const RegistryFile& file) {
  std::string folder = file.path.substr(0, file.path.find_last_of('/'));
  std::string users = folder.substr(0, folder.find_last_of('/'));
  std::string machineRoot = users.substr(0, users.find_last_of('/'));
  return prepareAccountFolder(machineRoot, static_cast<uid_t>(file.requiredOwner),
                              file.mayCreate);
}

LONG makeUserHiveFolder(unsigned uid) {
  if (::geteuid() != 0 && uid != ::geteuid())
    return ERROR_ACCESS_DENIED;
  return prepareAccountFolder(machineRoot(), static_cast<uid_t>(uid), true);
}

std::vector<unsigned> registryHiveAccounts(const std::string& machineRoot) {
  std::vector<unsigned> accounts;
  DIR* dir = ::opendir((machineRoot + kUsersFolder).c_str());
  if (!dir)
    return accounts; // no users yet, or a folder this caller may not list
  while (const dirent* entry = ::readdir(dir)) {
    unsigned uid = 0;
    if (parseUid(entry->d_name, &uid))
      accounts.push_back(uid);
  }
  ::closedir(dir);
  return accounts;
}

bool registryAccountOf(std::string_view name, unsigned* uid) {
  if (auto found = uidOfUserName(std::string(name))) {
    *uid = *found;
    return true;
  }
  std::string_view prefix = kUidNamePrefix;
  if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
    return parseUid(name.substr(prefix.size()), uid);
  return false;
}

std::string registryNameOf(unsigned uid) {
  if (auto name = userNameOfUid(uid))
    return *name;
  return kUidNamePrefix + std::to_string(uid);
}

} // namespace platform::win
