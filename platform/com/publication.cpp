// platform/com/publication.cpp - publication files, account folders and the start lock
//
// Every file is reached through the descriptor of a folder checked first (no link
// followed, owned as expected, no one else may write it), and every file made is new
// (O_EXCL|O_NOFOLLOW): a link or file planted at a coming name is never written through.
// Beneath: openat, renameat, unlinkat, flock; the registry through activation_impl.h.

#include "platform/com/publication_impl.h"

#include "platform/com/activation_impl.h"
#include "platform/com/rpc_channel_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform::com::detail {
namespace {

// Lets a server process announce where it can be reached, and lets clients find that announcement,
// through small text files under the machine root's com/classes folder. A writer puts its file in
// its own account's folder; a reader first works out from the registry which accounts may run the
// class, then looks only in those accounts' folders and checks owner and mode before parsing.
// StartLockFile is separate: it uses a lock file per class so that processes starting the same
// class take turns.
constexpr off_t kMaxPublicationBytes = 2048;

long ownUid() { return static_cast<long>(::geteuid()); }

// The uid of a local account name ("name" or "DOMAIN\name"; "LocalSystem" is root).
Result<long> uidOfAccount(std::string name) {
  // Keeps what follows the last backslash: "OFFICE\svc" is looked up as the local account "svc".
  if (size_t slash = name.rfind('\\'); slash != std::string::npos)
    name = name.substr(slash + 1);
  auto same = [](const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
  };
  if (name.empty() || same(name, "LocalSystem"))
    return 0L;
  passwd entry{};
  passwd *found = nullptr;
  char buffer[4096];
  // getpwnam_r returns 0 with a null result for an unknown name, so both have to be tested.
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return fail(CO_E_SERVER_EXEC_FAILURE, "com: no account " + name);
  return static_cast<long>(found->pw_uid);
}

// Opens a folder without following a link, when it is owned by one of `owners` and
// no one else may write it.
Result<UniqueFd> openCheckedFolder(const std::string &path, long owner, bool rootToo) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(REGDB_E_CLASSNOTREG, "com: " + path + ": missing");
  struct stat info {};
  // Checks the open descriptor and not the path, so the folder examined is the same one that later
  // openat, renameat and unlinkat calls work in.
  if (::fstat(fd.get(), &info) != 0)
    return fail(REGDB_E_CLASSNOTREG, "com: " + path + ": unreadable");
  long uid = static_cast<long>(info.st_uid);
  // The expected owner passes, and root too when rootToo is set; a group or world write bit
  // refuses the folder whoever owns it.
  if ((uid != owner && !(rootToo && uid == 0)) || (info.st_mode & (S_IWGRP | S_IWOTH)))
    return fail(E_ACCESSDENIED, "com: " + path + ": belongs to uid " + std::to_string(uid) +
                                    " or others may write it");
  return fd;
}

std::string classFileName(REFCLSID clsid) { return guidToString(clsid); }

bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop resumes at done. An interrupted call is
    // repeated, while a return of 0 counts as failure and cannot spin forever.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A decimal number in [low, high] that is the whole of `text`.
bool parseNumber(std::string_view text, long low, long high, long *out) {
  long value = 0;
  const char *end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Requiring stop to reach end rejects trailing characters: "80x" parses as 80 but stops early.
  // On failure *out keeps its old value.
  if (error != std::errc() || stop != end || value < low || value > high)
    return false;
  *out = value;
  return true;
}

} // namespace

std::string publicationText(const Publication &publication) {
  // One "word value" pair per line, which parsePublication reads back. Pid 412 on /run/a gives
  // "pid 412\nunix /run/a\n"; a tcp line follows only when the port is not 0.
  std::string text = "pid " + std::to_string(publication.pid) + "\nunix " + publication.unixPath +
                     "\n";
  if (publication.tcpPort)
    text += "tcp " + publication.tcpHost + " " + std::to_string(publication.tcpPort) + "\n";
  return text;
}

Result<Publication> parsePublication(std::string_view text) {
  auto malformed = [](const std::string &what) {
    return fail(REGDB_E_CLASSNOTREG, "rpc: publication: " + what);
  };
  // A NUL would end the socket path early in any call that takes a C string, so the whole text is
  // refused.
  if (text.find('\0') != std::string_view::npos)
    return malformed("a NUL byte");
  Publication publication;
  while (!text.empty()) {
    // A last line without a newline is accepted: find gives npos, substr takes the rest, and text
    // becomes empty, which ends the loop. Lines with an unknown word are skipped, and a repeated
    // word overwrites the earlier value.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? "" : line.substr(space + 1);
    if (word == "pid") {
      if (!parseNumber(value, 1, INT_MAX, &publication.pid))
        return malformed("a bad pid line");
    } else if (word == "unix") {
      if (value.empty() || value.front() != '/')
        return malformed("a bad unix line");
      publication.unixPath = value;
    } else if (word == "tcp") {
      // Splits host from port at the first space: "localhost 5000" has its gap at 9. A gap of 0
      // would mean an empty host.
      size_t gap = value.find(' ');
      long port = 0;
      if (gap == 0 || gap == std::string_view::npos ||
          !parseNumber(value.substr(gap + 1), 1, 65535, &port))
        return malformed("a bad tcp line");
      publication.tcpHost = value.substr(0, gap);
      publication.tcpPort = static_cast<int>(port);
    }
  }
  // The pid and unix lines are required, in either order; tcp is optional.
  if (publication.pid <= 0 || publication.unixPath.empty())
    return malformed("incomplete");
  return publication;
}

std::string comFolder(const std::string &machineRoot) { return machineRoot + "/com"; }

std::string publicationPath(const std::string &machineRoot, REFCLSID clsid) {
  return comFolder(machineRoot) + "/classes/" + userNameOf(ownUid()) + "/" + classFileName(clsid);
}

namespace {

// Where a class's registration is read: this machine's HKCR and HKLM, or another
// machine's HKLM (its classes below SOFTWARE\Classes).
class RegistrationSource {
public:
  RegistrationSource() = default;
  explicit RegistrationSource(HKEY machine) : machine_(machine) {}

  Result<std::string> classes(const std::string& path, const char* value, unsigned* owner) const {
    // Without a key the local registry helpers answer. With one, HKCR has no counterpart, so
    // "CLSID\..." is read as "SOFTWARE\Classes\CLSID\..." under that key.
    if (!machine_)
      return detail::classesRootText(path, value, owner);
    return text("SOFTWARE\\Classes\\" + path, value, owner);
  }
  Result<std::string> machine(const std::string& path, const char* value, unsigned* owner) const {
    if (!machine_)
      return detail::machineText(path, value, owner);
    return text(path, value, owner);
  }

private:
  Result<std::string> text(const std::string& path, const char* value, unsigned* owner) const {
    return detail::registryText(machine_, "HKLM", path, value, owner);
  }

  // Borrowed and not closed here: whoever opened the key must keep it open while this source is in
  // use.
  HKEY machine_ = nullptr;
};

Result<ClassAccounts> accountsFrom(const RegistrationSource& registry, REFCLSID clsid) {
  // A hive that neither root nor this account owns is its owner's word: it may name
  // its owner's account and no other.
  unsigned hiveOwner = 0;
  // Stays true while the values used come from hives owned by root or this account. Each value
  // that shapes the answer is passed to note, so one foreign hive in the chain is enough to
  // restrict the result.
  bool trusted = true;
  auto note = [&](unsigned owner) {
    if (owner != 0 && static_cast<long>(owner) != ownUid()) {
      trusted = false;
      hiveOwner = owner;
    }
  };
  ClassAccounts accounts;
  unsigned owner = 0;
  auto appId = registry.classes("CLSID\\" + guidToString(clsid), "AppID", &owner);
  if (appId && !appId->empty()) {
    note(owner);
    std::string key = "AppID\\" + *appId;
    // LocalService takes precedence; RunAs is read only when there is no service name.
    auto service = registry.classes(key, "LocalService", &owner);
    if (service && !service->empty()) {
      note(owner);
      accounts.service = *service;
      auto objectName =
          registry.machine("SYSTEM\\CurrentControlSet\\Services\\" + *service, "ObjectName", &owner);
      if (objectName)
        note(owner);
      // A service with no ObjectName runs as LocalSystem, which uidOfAccount maps to uid 0.
      accounts.account = objectName && !objectName->empty() ? *objectName : "LocalSystem";
      accounts.named = true;
    } else if (auto runAs = registry.classes(key, "RunAs", &owner); runAs && !runAs->empty()) {
      note(owner);
      accounts.account = *runAs;
      accounts.named = true;
    }
  }
  if (accounts.named) {
    auto uid = uidOfAccount(accounts.account);
    if (!uid) {
      diagnostic("com: class " + guidToString(clsid) + ": its account " + accounts.account +
                 " does not exist");
      return uid.failure();
    }
    // A hive owned by uid 1001 may name the account with uid 1001, but if it names root or uid
    // 1002 the class is refused.
    if (!trusted && *uid != static_cast<long>(hiveOwner)) {
      diagnostic("com: class " + guidToString(clsid) + ": refused: a hive of uid " +
                 std::to_string(hiveOwner) + " names account " + accounts.account);
      return fail(E_ACCESSDENIED, "com: untrusted registration");
    }
    accounts.uids = {*uid};
  } else {
    // Started by whoever asks, as that account: its own, or root's.
    accounts.uids = {ownUid()};
    // The order is the order in which readPublication searches: uid 1000 gets {1000, 0}, own
    // account first. Root gets {0} and is not listed twice.
    if (ownUid() != 0)
      accounts.uids.push_back(0);
  }
  return accounts;
}

} // namespace

Result<ClassAccounts> classAccounts(REFCLSID clsid) { return accountsFrom(RegistrationSource(), clsid); }

HRESULT makeSharedFolder(const std::string &path) {
  std::string partial;
  size_t start = 0;
  // Makes each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a", then
  // "/a/b". At the end slash equals the size, so start passes it and the loop stops.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    partial = path.substr(0, slash);
    start = slash + 1;
    if (partial.empty())
      continue;
    // Only a folder made by this call has its mode set. One that already exists, perhaps made by
    // another process a moment ago, counts as success and keeps its mode.
    if (::mkdir(partial.c_str(), 0755) == 0)
      ::chmod(partial.c_str(), 0755); // whatever the umask took away
    else if (errno != EEXIST)
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  }
  return S_OK;
}

Result<UniqueFd> openOwnFolder(const std::string &base, std::string *path) {
  std::string own = base + "/" + userNameOf(ownUid());
  if (path)
    *path = own;
  // The result is not tested because the mkdir below fails if the base is still missing, and that
  // failure is reported.
  if (::access(base.c_str(), F_OK) != 0)
    makeSharedFolder(base);
  bool made = ::mkdir(own.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) {
    diagnostic("com: " + own + ": cannot be made (" + std::strerror(errno) +
               "); it must be a folder of this account");
    return fail(E_ACCESSDENIED, "com: " + own + ": missing");
  }
  // Runs even after a successful mkdir, so a new folder and an existing one pass the same owner
  // and mode test.
  auto fd = openCheckedFolder(own, ownUid(), false);
  if (!fd) {
    diagnostic("com: " + own + ": refused: " + fd.detail());
    return fd.failure();
  }
  if (made)
    ::fchmod(fd->get(), 0755); // whatever the umask took away
  return fd;
}

Result<Publication> readPublicationOf(const std::string &machineRoot, REFCLSID clsid, long uid) {
  std::string folder = comFolder(machineRoot) + "/classes/" + userNameOf(uid);
  // Root may own the folder as well as uid, but the file inside must belong to uid itself. Every
  // failure here becomes REGDB_E_CLASSNOTREG with the cause in its detail.
  auto dir = openCheckedFolder(folder, uid, true);
  if (!dir)
    return fail(REGDB_E_CLASSNOTREG, dir.detail());
  std::string name = classFileName(clsid);
  // O_NONBLOCK keeps the open from hanging when the name is a FIFO; the S_ISREG test below then
  // refuses it.
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(REGDB_E_CLASSNOTREG, "rpc: " + folder + "/" + name + ": not published");
  struct stat info {};
  char buffer[kMaxPublicationBytes];
  ssize_t got = -1;
  // got stays -1 unless every test passes. The size must be below the 2048-byte limit, so a file
  // of 2047 bytes still fits the read and one of 2048 is refused. An empty file reads 0 and is
  // refused too.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<long>(info.st_uid) == uid && !(info.st_mode & (S_IWGRP | S_IWOTH)) &&
      info.st_size < kMaxPublicationBytes)
    got = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (got <= 0)
    return fail(REGDB_E_CLASSNOTREG, "rpc: " + folder + "/" + name + ": refused or unreadable");
  auto publication = parsePublication(std::string_view(buffer, static_cast<size_t>(got)));
  if (!publication)
    return fail(REGDB_E_CLASSNOTREG, "rpc: " + folder + "/" + name + ": " + publication.detail());
  // The owner comes from the uid that was checked, not from anything the file says.
  publication->ownerUid = uid;
  return publication;
}

Result<Publication> readPublication(const std::string &machineRoot, REFCLSID clsid) {
  // Another machine's class runs as its registration there says, as that machine's own
  // service manager would start it.
  Result<ClassAccounts> accounts = fail(REGDB_E_CLASSNOTREG, "not read");
  // For the local machine the registry is read through the usual helpers; for any other root its
  // hive is opened, and the key stays open until accountsFrom returns.
  if (machineRoot == platform::win::machineRoot()) {
    accounts = classAccounts(clsid);
  } else {
    platform::win::UniqueKey machine;
    if (LONG err = platform::win::openMachineHiveAt(machineRoot, machine.put()); err != ERROR_SUCCESS)
      return fail(REGDB_E_CLASSNOTREG, "rpc: " + machineRoot + ": its registry cannot be read");
    accounts = accountsFrom(RegistrationSource(machine.get()), clsid);
  }
  // Even a refusal with E_ACCESSDENIED reaches the caller as class not registered; the detail
  // keeps the reason.
  if (!accounts)
    return fail(REGDB_E_CLASSNOTREG, accounts.detail());
  // The first account with a valid publication wins; a missing or refused file only moves the
  // search on to the next uid.
  for (long uid : accounts->uids) {
    auto publication = readPublicationOf(machineRoot, clsid, uid);
    if (publication)
      return publication;
  }
  return fail(REGDB_E_CLASSNOTREG, "rpc: " + guidToString(clsid) + ": not published");
}

HRESULT writePublication(const std::string &machineRoot, REFCLSID clsid, const std::string &text) {
  auto dir = openOwnFolder(comFolder(machineRoot) + "/classes");
  if (!dir)
    return dir.code();
  std::string name = classFileName(clsid);
  // The text goes to a temporary name and is then renamed over the real one, so a reader sees the
  // old file or the complete new one, not half of it. The pid keeps the temporary files of
  // different processes apart.
  std::string temporary = name + "." + std::to_string(::getpid()) + ".tmp";
  UniqueFd fd;
  // Two tries at most: if the name exists, the first removes it and the second creates it. O_EXCL
  // ensures the descriptor belongs to a file made here.
  for (int attempt = 0; attempt < 2 && fd.get() < 0; ++attempt) {
    fd.reset(::openat(dir->get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0 && errno == EEXIST)
      ::unlinkat(dir->get(), temporary.c_str(), 0); // left by an ended process of our pid
  }
  if (fd.get() < 0)
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  // fchmod restores the bits the umask removed, so that other accounts can read the file.
  bool written = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), text);
  fd.reset();
  // Both names are relative to the checked folder's descriptor. If the write or the rename fails,
  // the temporary file is removed and an earlier publication stays in place.
  if (!written || ::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) != 0) {
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
  return S_OK;
}

void removePublication(const std::string &machineRoot, REFCLSID clsid) {
  auto publication = readPublicationOf(machineRoot, clsid, ownUid());
  // Removes the file only if it carries this process's pid. If another process of the account has
  // published the class since, its file is left alone.
  if (!publication || publication->pid != ::getpid())
    return;
  auto dir = openCheckedFolder(comFolder(machineRoot) + "/classes/" + userNameOf(ownUid()),
                               ownUid(), false);
  // Nothing is reported if the folder or the file cannot be reached, since the function returns no
  // result.
  if (dir)
    ::unlinkat(dir->get(), classFileName(clsid).c_str(), 0);
}

StartLockFile::StartLockFile(const std::string &machineRoot, REFCLSID clsid, DWORD waitMs) {
  std::string folder = comFolder(machineRoot) + "/classes";
  if (::access(folder.c_str(), F_OK) != 0)
    makeSharedFolder(folder);
  std::string path = folder + "/" + classFileName(clsid) + ".lock";
  // An existing lock file is tried first and created only on ENOENT. Read access is enough for
  // flock, so a file made by root with mode 0644 serves other accounts too.
  fd_.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd_.get() < 0 && errno == ENOENT)
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  struct stat info {};
  if (fd_.get() < 0 || ::fstat(fd_.get(), &info) != 0)
    return; // not there and not ours to make: the process's own lock serialises
  // Only a regular file of root or of this account is used; with any other, the constructor
  // returns without holding the lock.
  if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && static_cast<long>(info.st_uid) != ownUid())) {
    diagnostic("com: " + path + ": ignored: it belongs to uid " + std::to_string(info.st_uid));
    fd_.reset();
    return;
  }
  // The steady clock keeps the wait the right length if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // flock has no time-out of its own, so the lock is polled every 10 ms. With waitMs 0 it is
    // tried once; with 25, at about 0, 10, 20 and 30 ms, after which the deadline has passed.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  diagnostic("com: " + path + ": held past the start time-out; starting without it");
  // Giving up closes the descriptor and leaves held_ unset, so the start goes ahead without the
  // lock.
  fd_.reset();
}

} // namespace platform::com::detail
