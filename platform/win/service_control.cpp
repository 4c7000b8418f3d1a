// platform/win/service_control.cpp - the service manager's calls over the registry and processes
//
// Divisions: handles and rights; service records; accounts and dependencies; the
// status as recorded; starting a service process; the Windows calls; waiting.

#include "platform/win/service_control.h"

#include "platform/base/entry_guard.h"
#include "platform/base/format_message.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"
#include "platform/win/event_log.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/registry_hive_files.h"
#include "platform/win/remote_machine.h"
#include "platform/win/service_impl.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::win::service {
namespace {

// ---- Handles and rights ----

class ServiceHandleObject final : public KernelObject {
public:
  // What a local handle stands for is fixed when it is opened: the rights are decided once, and
  // later calls only compare against them. The name is empty for a manager handle.
  ServiceHandleObject(bool manager, DWORD access, std::string name)
      : manager_(manager), access_(access), name_(std::move(name)) {}
  bool isManager() const { return manager_; }
  DWORD access() const { return access_; }
  const std::string& name() const { return name_; }

private:
  const bool manager_;
  const DWORD access_;
  const std::string name_;
};

// A handle on another machine's manager or service, whose calls go to its endpoint.
class RemoteServiceHandle final : public KernelObject {
public:
  // The connection is shared: a service handle opened through a remote manager handle holds the
  // same machine object, so it stays usable after the manager handle is closed.
  RemoteServiceHandle(std::shared_ptr<RemoteMachine> machine, bool manager, DWORD access,
                      std::string name)
      : machine_(std::move(machine)), manager_(manager), access_(access), name_(std::move(name)) {}
  RemoteMachine& machine() const { return *machine_; }
  const std::shared_ptr<RemoteMachine>& connection() const { return machine_; }
  bool isManager() const { return manager_; }
  DWORD access() const { return access_; }
  const std::string& name() const { return name_; }

private:
  const std::shared_ptr<RemoteMachine> machine_;
  const bool manager_;
  const DWORD access_;
  const std::string name_;
};

// Null for a handle that is not remote. The calls that serve both kinds try this first and go on
// to the local path when it gives null.
std::shared_ptr<RemoteServiceHandle> remoteHandleOf(SC_HANDLE handle) {
  return lookupHandleAs<RemoteServiceHandle>(reinterpret_cast<HANDLE>(handle));
}

SC_HANDLE newRemoteHandle(std::shared_ptr<RemoteMachine> machine, bool manager, DWORD access,
                          std::string name) {
  return reinterpret_cast<SC_HANDLE>(registerHandle(
      std::make_shared<RemoteServiceHandle>(std::move(machine), manager, access, std::move(name))));
}

constexpr DWORD kManagerQueryRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
constexpr DWORD kServiceQueryRights =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
constexpr DWORD kMaximumAllowed = 0x02000000u;

// Turns the generic rights into the manager's own. The mask drops the top byte, where the generic
// bits and kMaximumAllowed lie, so GENERIC_READ alone becomes exactly kManagerQueryRights. The
// callers deal with kMaximumAllowed themselves, since its meaning depends on what the caller may
// do.
DWORD mapManagerRights(DWORD access) {
  DWORD mapped = access & 0x00FFFFFFu & ~kMaximumAllowed;
  if (access & GENERIC_READ)
    mapped |= kManagerQueryRights;
  if (access & GENERIC_WRITE)
    mapped |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
  if (access & GENERIC_EXECUTE)
    mapped |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
  if (access & GENERIC_ALL)
    mapped |= SC_MANAGER_ALL_ACCESS;
  return mapped;
}

// The same translation for a service handle. Specific rights in the low 24 bits pass through
// unchanged, so SERVICE_START | GENERIC_WRITE gives SERVICE_START, SERVICE_CHANGE_CONFIG and
// READ_CONTROL.
DWORD mapServiceRights(DWORD access) {
  DWORD mapped = access & 0x00FFFFFFu & ~kMaximumAllowed;
  if (access & GENERIC_READ)
    mapped |= kServiceQueryRights | SERVICE_INTERROGATE;
  if (access & GENERIC_WRITE)
    mapped |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (access & GENERIC_EXECUTE)
    mapped |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL |
              READ_CONTROL;
  if (access & GENERIC_ALL)
    mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

// Whether the caller may change the machine's HKLM: the test of every right beyond query.
bool callerMayWriteMachine() {
  // Tests by opening the services key for full access instead of looking at the user id, so the
  // registry's own rules decide. The key is created if it does not exist yet.
  UniqueKey key;
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, key.put(), nullptr) == ERROR_SUCCESS;
}

SC_HANDLE newHandle(bool manager, DWORD access, std::string name) {
  HANDLE handle =
      registerHandle(std::make_shared<ServiceHandleObject>(manager, access, std::move(name)));
  return reinterpret_cast<SC_HANDLE>(handle);
}

// The handle's object when it is of the wanted kind and holds `right`; else null with
// the last error set.
std::shared_ptr<ServiceHandleObject> handleFor(SC_HANDLE handle, bool manager, DWORD right) {
  auto object = lookupHandleAs<ServiceHandleObject>(reinterpret_cast<HANDLE>(handle));
  // A service handle given where a manager handle is wanted, or the reverse, counts as an invalid
  // handle, not as a missing right.
  if (!object || object->isManager() != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Every bit of `right` must be held; having some of them is not enough.
  if ((object->access() & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// ---- Service records ----

struct ServiceRecord {
  // These defaults are also the fallbacks readRecord() uses for a missing number.
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::string imagePath, displayName, objectName = kLocalSystemAccount, group;
  std::vector<std::string> dependencies;
  bool markedForDelete = false;
};

std::string recordKey(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

DWORD readDword(HKEY key, const char* value, DWORD fallback) {
  DWORD data = 0, size = sizeof data, type = 0;
  // A value of another type, or one longer than four bytes, gives the fallback just as a missing
  // value does, so a damaged record still reads as something usable.
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return data;
}

std::string readText(HKEY key, const char* value) {
  DWORD size = 0, type = 0;
  // Asks for the size first, then reads into a buffer of that size. A missing value and an empty
  // one both come back as an empty string.
  if (RegQueryValueExA(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0)
    return {};
  std::string data(size, '\0');
  if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  // The second call may return fewer bytes than the first announced, so the string is cut to what
  // was really read.
  data.resize(size);
  // A multi-string keeps its NULs, as they separate the names for splitMultiString(). Other text
  // loses its stored terminator: the four bytes "abc\0" become "abc".
  if (type == REG_MULTI_SZ)
    return data;
  while (!data.empty() && data.back() == '\0')
    data.pop_back();
  return data;
}

// The names of a NUL-separated, double-NUL-ended list (stops at the first empty name).
std::vector<std::string> splitMultiString(const char* list, size_t limit = std::string::npos) {
  std::vector<std::string> names;
  size_t at = 0;
  // The limit is tested before the byte is read. For "A\0B\0\0" the position goes 0, 2, 4 and
  // stops at the empty name, giving "A" and "B". No name in the result is empty, which
  // checkDependencies() relies on when it looks at the first character.
  while (at < limit && list[at] != '\0') {
    std::string name(list + at);
    at += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

std::string joinMultiString(const std::vector<std::string>& names) {
  std::string data;
  // The inverse of splitMultiString(): "A" and "B" become "A\0B\0\0", and an empty list becomes a
  // single NUL.
  for (const auto& name : names)
    data += name + '\0';
  data += '\0';
  return data;
}

// Reads one service's key into `record`. A key that cannot be found and a key that holds no
// service give the same error, while other registry errors pass through. A record marked for
// deletion is still read successfully; callers that must refuse it use readLiveRecord() or test
// the flag.
DWORD readRecord(std::string_view name, ServiceRecord* record) {
  UniqueKey key;
  LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordKey(name).c_str(), 0, KEY_READ, key.put());
  if (opened == ERROR_FILE_NOT_FOUND)
    return ERROR_SERVICE_DOES_NOT_EXIST;
  if (opened != ERROR_SUCCESS)
    return static_cast<DWORD>(opened);
  // A key without the values a record holds is no service: a set-up may write a
  // service's Parameters before the service is installed, as on Windows.
  if (RegQueryValueExA(key.get(), kTypeValue, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS &&
      RegQueryValueExA(key.get(), kImagePathValue, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
    return ERROR_SERVICE_DOES_NOT_EXIST;
  record->type = readDword(key.get(), kTypeValue, SERVICE_WIN32_OWN_PROCESS);
  record->start = readDword(key.get(), kStartValue, SERVICE_DEMAND_START);
  record->errorControl = readDword(key.get(), kErrorControlValue, SERVICE_ERROR_NORMAL);
  record->imagePath = readText(key.get(), kImagePathValue);
  record->displayName = readText(key.get(), kDisplayNameValue);
  // A missing account name replaces the default with an empty string, which resolveAccount()
  // treats as the local system account.
  record->objectName = readText(key.get(), kObjectNameValue);
  record->group = readText(key.get(), kGroupValue);
  std::string dependencies = readText(key.get(), kDependOnServiceValue);
  // The size bounds the walk, so a stored list without its final empty name is still split within
  // its own data.
  record->dependencies = splitMultiString(dependencies.c_str(), dependencies.size());
  record->markedForDelete = readDword(key.get(), kDeleteFlagValue, 0) != 0;
  return NO_ERROR;
}

// The record of a service an open handle names: gone or marked, it is being deleted.
DWORD readLiveRecord(std::string_view name, ServiceRecord* record) {
  DWORD read = readRecord(name, record);
  if (read == ERROR_SERVICE_DOES_NOT_EXIST || (read == NO_ERROR && record->markedForDelete))
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  return read;
}

LONG setDword(HKEY key, const char* value, DWORD data) {
  return RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

LONG setText(HKEY key, const char* value, DWORD type, const std::string& text) {
  // REG_SZ and REG_EXPAND_SZ count their terminator; a multi-string carries its own.
  DWORD size = static_cast<DWORD>(type == REG_MULTI_SZ ? text.size() : text.size() + 1);
  return RegSetValueExA(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), size);
}

// Writes the whole record, creating the key when needed. The delete flag is not written here; only
// DeleteService() sets it.
DWORD writeRecord(std::string_view name, const ServiceRecord& record) {
  UniqueKey key;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, recordKey(name).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (result != ERROR_SUCCESS)
    return static_cast<DWORD>(result);
  // The initializers run in order, and all of them run before any result is looked at. A failure
  // therefore does not stop the later values from being written, and the first error in this order
  // is the one returned.
  const LONG steps[] = {
      setDword(key.get(), kTypeValue, record.type),
      setDword(key.get(), kStartValue, record.start),
      setDword(key.get(), kErrorControlValue, record.errorControl),
      setText(key.get(), kImagePathValue, REG_EXPAND_SZ, record.imagePath),
      setText(key.get(), kDisplayNameValue, REG_SZ, record.displayName),
      setText(key.get(), kObjectNameValue, REG_SZ, record.objectName),
      setText(key.get(), kDependOnServiceValue, REG_MULTI_SZ, joinMultiString(record.dependencies)),
      record.group.empty() ? RegDeleteValueA(key.get(), kGroupValue)
                           : setText(key.get(), kGroupValue, REG_SZ, record.group),
  };
  for (LONG step : steps) {
    // Deleting a Group value that was never there gives ERROR_FILE_NOT_FOUND, which is the wanted
    // state and no failure.
    if (step != ERROR_SUCCESS && step != ERROR_FILE_NOT_FOUND)
      return static_cast<DWORD>(step);
  }
  return NO_ERROR;
}

// Lists every subkey, including keys that hold no service, so callers pass each name to
// readRecord(). An unreadable services key gives an empty list.
std::vector<std::string> allServiceNames() {
  std::vector<std::string> names;
  UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return names;
  // Registry key names are at most 255 characters long, so this buffer holds any of them.
  char name[512];
  for (DWORD index = 0; RegEnumKeyA(key.get(), index, name, sizeof name) == ERROR_SUCCESS; ++index)
    names.emplace_back(name);
  return names;
}

bool sameName(std::string_view a, std::string_view b) { return platform::iequals(a, b); }

DWORD pipeTimeoutMs() {
  UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kControlKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return kDefaultPipeTimeoutMs;
  DWORD value = readDword(key.get(), kPipeTimeoutValue, kDefaultPipeTimeoutMs);
  // A configured zero would make every start fail at once, so it counts as not set.
  return value == 0 ? kDefaultPipeTimeoutMs : value;
}

// ---- Accounts and dependencies ----

struct Account {
  bool isRoot = true;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Finds the ids of the account a record names. Nothing is started or changed, so CreateServiceA()
// and ChangeServiceConfigA() also use it to refuse an unknown account before they write.
DWORD resolveAccount(const std::string& objectName, Account* account) {
  std::string name = objectName;
  // Only the part after the last backslash is looked up: "MACHINE\svc" becomes "svc", and the part
  // before it plays no role.
  if (size_t slash = name.rfind('\\'); slash != std::string::npos)
    name = name.substr(slash + 1);
  if (name.empty() || sameName(name, kLocalSystemAccount)) {
    *account = Account{};
    return NO_ERROR;
  }
  passwd entry{}, *found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 and leaves `found` null when the user does not exist, so both results
  // need testing.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return ERROR_INVALID_SERVICE_ACCOUNT;
  *account = Account{found->pw_uid == 0, found->pw_uid, found->pw_gid};
  return NO_ERROR;
}

// Whether `from` reaches `target` through recorded dependencies (`depth` bounds the walk).
bool reaches(const std::string& from, const std::string& target, int depth) {
  // Testing the name before reading its record means that a service listing itself is caught, and
  // that `target` need not be installed yet.
  if (sameName(from, target))
    return true;
  ServiceRecord record;
  // The depth ends a walk through a loop that does not contain `target`, such as B and C naming
  // each other. A dependency without a readable record leads nowhere.
  if (depth <= 0 || readRecord(from, &record) != NO_ERROR)
    return false;
  for (const auto& next : record.dependencies) {
    if (reaches(next, target, depth - 1))
      return true;
  }
  return false;
}

DWORD checkDependencies(const std::string& name, const std::vector<std::string>& dependencies) {
  for (const auto& dependency : dependencies) {
    // On Windows a leading '+' marks a load-order group instead of a service. Dependencies on
    // groups are refused.
    if (dependency.front() == '+')
      return ERROR_INVALID_PARAMETER;
    if (!isValidServiceName(dependency))
      return ERROR_INVALID_NAME;
    // If A is to depend on B and B's record already lists A, the walk goes from B to A and finds
    // its target, so the change is refused before it is written.
    if (reaches(dependency, name, 64))
      return ERROR_CIRCULAR_DEPENDENCY;
  }
  return NO_ERROR;
}

// ---- The status as recorded ----

// The status, with a process that ended without reporting SERVICE_STOPPED read as
// stopped (and, when this caller may, recorded so and reported once).
StatusRecord currentStatus(const std::string& name, bool mayRecord) {
  StatusRecord record;
  if (!readStatusRecord(name, &record))
    return StatusRecord{};
  // Three cases need no correction: the service is stopped, the record names no process yet (a
  // start in progress is written with pid 0), or the recorded process is alive.
  if (record.status.dwCurrentState == SERVICE_STOPPED || record.pid == 0 ||
      isRecordedProcessAlive(record))
    return record;
  // It may have reported SERVICE_STOPPED and ended between the read and the test; now
  // that it has ended, what the record says is final.
  StatusRecord last;
  // A different pid means that the service has been started again since the first read, so the
  // newer record is the true one and must not be overwritten as aborted.
  if (!readStatusRecord(name, &last) || last.status.dwCurrentState == SERVICE_STOPPED ||
      last.pid != record.pid)
    return last;
  // A fresh record, so the dead process's pid, checkpoint and accepted controls do not linger;
  // only the service type is carried over.
  StatusRecord ended;
  ended.status.dwServiceType = record.status.dwServiceType;
  ended.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  // The event follows a successful write only. Later reads then find SERVICE_STOPPED and return
  // early, which is what keeps the event from being repeated.
  if (mayRecord && writeStatusRecord(name, ended) == NO_ERROR)
    reportManagerEvent(EVENTLOG_ERROR_TYPE, kEventTerminated, {name});
  return ended;
}

bool isStopped(const std::string& name) {
  // Passing false makes this a pure query: it neither rewrites the record nor logs an event.
  return currentStatus(name, false).status.dwCurrentState == SERVICE_STOPPED;
}

// Removes the record of a service marked for deletion once it has stopped.
void purgeIfDeleted(const std::string& name) {
  ServiceRecord record;
  // Does nothing unless all three conditions hold, so callers may call it freely. While a marked
  // service runs, its record stays, and a later open, create or close completes the removal.
  if (readRecord(name, &record) != NO_ERROR || !record.markedForDelete || !isStopped(name))
    return;
  // The registry key goes first. If it cannot be removed, the folder and the flag stay, so a later
  // call can try again.
  if (deleteKeyTree(HKEY_LOCAL_MACHINE, recordKey(name).c_str()) != ERROR_SUCCESS)
    return;
  std::error_code ignored;
  // Errors are ignored here: with its key gone the service no longer exists, and leftover files do
  // not bring it back.
  std::filesystem::remove_all(serviceFolder(name), ignored);
  std::filesystem::remove(serviceFolder(name) + ".lock", ignored);
}

// An exclusive lock on one service's start, held while it lasts.
class StartLock {
public:
  explicit StartLock(const std::string& name) {
    std::string folder = machinePath(kServicesFolder);
    ::mkdir(folder.c_str(), 0755);
    // The lock file lies beside the service's folder, not in it, because prepareFolder() hands the
    // folder to the service's account.
    std::string path = serviceFolder(name) + ".lock";
    // O_CLOEXEC matters here: the lock belongs to the open file, so a service process that
    // inherited the descriptor would keep it locked for as long as it ran.
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  // Waits at most timeoutMs for the lock.
  bool acquire(DWORD timeoutMs) {
    if (fd_.get() < 0)
      return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // flock has no timeout, so the lock is tried without blocking every 20 ms until the deadline.
    // With a timeout of zero it is still tried once.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

private:
  UniqueFd fd_;
};

// ---- Starting a service process ----

// The environment a service process gets: fixed, never the starter's.
std::vector<std::string> serviceEnvironment(const std::string& name) {
  // The service name and descriptor variables are how the started program learns which service it
  // is and where its start arguments arrive; the own-manager back end reads both and then unsets
  // them.
  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      std::string(kMachineRootVariable) + "=" + machineRoot(),
      std::string(kServiceNameVariable) + "=" + name,
      std::string(kStartFdVariable) + "=" + std::to_string(kStartFd),
  };
  for (const char* kept : {"TZ", "LANG", "LC_ALL"}) {
    if (const char* value = std::getenv(kept))
      environment.push_back(std::string(kept) + "=" + value);
  }
  return environment;
}

// The service's folder, made and given to its account.
DWORD prepareFolder(const std::string& name, const Account& account) {
  std::string folder = serviceFolder(name);
  // A folder left from an earlier run is normal and is reused.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return setLastErrorFromErrno(errno);
  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place fails here and is not
  // handed to the account.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return ERROR_DIRECTORY;
  // Only root can give the folder away. Any other caller runs the service under its own account,
  // so the folder it makes already has the right owner.
  if (::geteuid() == 0 && (info.st_uid != account.uid || info.st_gid != account.gid) &&
      ::lchown(folder.c_str(), account.uid, account.gid) != 0)
    return setLastErrorFromErrno(errno);
  // A socket file from an earlier run has nobody listening on it. The new process makes its own
  // before it answers the starter.
  std::string control = folder + "/" + kControlSocket;
  ::unlink(control.c_str());
  return NO_ERROR;
}

// The output file, opened here so that no link planted in the folder is followed.
UniqueFd openOutput(const std::string& name) {
  std::string path = serviceFolder(name) + "/" + kOutputFile;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640));
  struct stat info {};
  // Anything but a regular file with a single name is refused, such as a FIFO, a device or a file
  // with a second hard link. The caller then sends the output to /dev/null, and the start goes on.
  if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1))
    fd.reset();
  return fd;
}

bool waitReadable(int fd, DWORD timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The time left is worked out anew on each pass, so interruptions by signals do not lengthen
    // the wait. Past the deadline it is held at 0, since poll takes a negative timeout as endless.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int got = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (got > 0)
      return true;
    if (got == 0 || errno != EINTR)
      return false;
  }
}

void reportStartFailure(const std::string& name, DWORD error) {
  reportManagerEvent(EVENTLOG_ERROR_TYPE, kEventStartFailed, {name, errorText(error)});
}

// Starts the program of `record` and waits for its dispatcher.
DWORD spawnService(const std::string& name, const ServiceRecord& record,
                   const std::vector<std::string>& arguments) {
  // The checks that need no clean-up come first: account, command line and program file. Then the
  // folder and the pending record are prepared, the process is spawned, its arguments are sent and
  // its answer is awaited. Success means that the dispatcher is ready, not that the service is
  // running; it may still be in SERVICE_START_PENDING.
  Account account;
  if (DWORD resolved = resolveAccount(record.objectName, &account); resolved != NO_ERROR)
    return resolved;
  std::vector<std::string> argv = splitCommandLine(record.imagePath);
  if (argv.empty())
    return ERROR_FILE_NOT_FOUND;
  // Tested here because under another account posix_spawn starts setpriv, which succeeds even when
  // the program is missing. The mistake would otherwise show only as a failed start without its
  // cause.
  if (::access(argv[0].c_str(), X_OK) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  bool changeAccount = ::geteuid() == 0 && !account.isRoot;
  // Without root, the record's account cannot be taken on, so the service runs as the caller and
  // the folder is prepared for the caller's ids.
  if (!changeAccount)
    account = Account{::geteuid() == 0, ::geteuid(), ::getegid()};
  if (DWORD prepared = prepareFolder(name, account); prepared != NO_ERROR)
    return prepared;
  // Only root makes an account's registry folder; a folder it cannot make is reported
  // there, and the program runs on without its HKEY_CURRENT_USER.
  if (changeAccount)
    makeUserHiveFolder(account.uid);
  DWORD timeout = pipeTimeoutMs();
  // Written before the spawn because the new process reads this record in connect() to take over
  // the wait hint. Its pid stays 0 until that process fills it in, which keeps currentStatus()
  // from judging it dead.
  StatusRecord pending;
  pending.status.dwCurrentState = SERVICE_START_PENDING;
  pending.status.dwWaitHint = timeout;
  if (DWORD written = writeStatusRecord(name, pending); written != NO_ERROR)
    return written;

  if (changeAccount) {
    // setpriv sets the real and effective ids and the account's groups, then runs the
    // program: posix_spawn cannot change the account itself.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                               "--regid=" + std::to_string(account.gid), "--init-groups", "--"});
  }
  int pair[2];
  // A stream pair carries both directions: the arguments go out, and one byte comes back. Both
  // ends are close-on-exec, so the child keeps only the copy made on kStartFd.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return setLastErrorFromErrno(errno);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  UniqueFd output = openOutput(name);

  std::vector<std::string> environment = serviceEnvironment(name);
  // These arrays point into the strings of argv and environment, so neither vector may change
  // between here and posix_spawn. Both arrays must end with a null pointer.
  std::vector<char*> argvPointers, envPointers;
  for (auto& a : argv)
    argvPointers.push_back(a.data());
  argvPointers.push_back(nullptr);
  for (auto& e : environment)
    envPointers.push_back(e.data());
  envPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output.get() >= 0) {
    // The actions run in the order they are added. The output is copied before kStartFd is filled,
    // so it is not lost if its own descriptor happens to have that number.
    posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, output.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kStartFd);
  // The service does not stay in the caller's working directory, which would keep that file system
  // in use.
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  // Blocked and ignored signals survive an exec. Without this reset, a caller that blocks SIGTERM,
  // as the systemd back end does, would start services that never see it.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A session of its own detaches the service from the caller's terminal, so a Ctrl+C or hang-up
  // there does not reach it.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = posix_spawn(&pid, argvPointers[0], &actions, &attributes, argvPointers.data(),
                        envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop its copy of the child's end. Otherwise a child that dies early would
  // cause no end of stream, and the wait below would always last the full timeout.
  theirs.reset();
  // posix_spawn returns the error number itself instead of setting errno. The blank record
  // replaces the pending one, so the service does not seem to be starting for ever.
  if (err != 0) {
    diagnostic("service: " + name + ": posix_spawn " + argv[0] + " failed: " + std::strerror(err));
    writeStatusRecord(name, StatusRecord{});
    return win32ErrorFromErrno(err);
  }
  // Taken now to recognise the process later. setpriv replaces itself with the program by exec,
  // which keeps both the pid and the start time.
  std::uint64_t started = processStartTime(pid);
  // The service outlives this call; a thread of its own reaps it so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();

  std::string message;
  // Each argument is followed by a NUL: "a" and "bc" make the five bytes "a\0bc\0". With no
  // arguments nothing is sent, and end of stream alone tells the service so.
  for (const auto& argument : arguments)
    message += argument + '\0';
  // MSG_NOSIGNAL turns a child that has already gone into a failed send, where SIGPIPE could end
  // the caller. Shutting down the writing side afterwards gives the end of stream that the child
  // reads up to, while the answer can still come back.
  bool sent = ::send(ours.get(), message.data(), message.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(message.size());
  ::shutdown(ours.get(), SHUT_WR);
  char ready = 0;
  // End of stream also makes the socket readable. recv then returns 0, so a child that exits early
  // fails the start at once.
  if (sent && waitReadable(ours.get(), timeout) && ::recv(ours.get(), &ready, 1, 0) == 1 &&
      ready == 'R')
    return NO_ERROR;

  // It never reached its dispatcher: end it, as Windows' manager does.
  if (started != 0 && processStartTime(pid) == started)
    ::kill(pid, SIGKILL);
  // Replaces whatever the process had recorded, so its pid is gone and the timeout shows as the
  // exit code in later queries.
  StatusRecord failed;
  failed.status.dwWin32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
  writeStatusRecord(name, failed);
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

DWORD startByName(const std::string& name, const std::vector<std::string>& arguments,
                  std::vector<std::string>& chain);

// Windows' own services that the platform itself stands in for (RPC, the workstation
// and server of the network): always running, so a service depending on them starts.
bool isPlatformService(const std::string& name) {
  for (const char* own : {"RPCSS", "LanmanWorkstation", "LanmanServer"})
    if (sameName(name, own))
      return true;
  return false;
}

DWORD startDependencies(const ServiceRecord& record, std::vector<std::string>& chain) {
  // Starts the dependencies one after another in their listed order and waits for each to run
  // before the next. The first failure ends the walk; dependencies already started are left
  // running.
  for (const auto& dependency : record.dependencies) {
    ServiceRecord dependencyRecord;
    if (readRecord(dependency, &dependencyRecord) != NO_ERROR) {
      if (isPlatformService(dependency))
        continue;
      return ERROR_SERVICE_DEPENDENCY_DELETED;
    }
    if (dependencyRecord.markedForDelete)
      return ERROR_SERVICE_DEPENDENCY_DELETED;
    StatusRecord now = currentStatus(dependency, true);
    // A running dependency needs nothing, a stopped one is started, and one in any other state is
    // only waited for.
    if (now.status.dwCurrentState == SERVICE_RUNNING)
      continue;
    DWORD started = now.status.dwCurrentState == SERVICE_STOPPED
                        ? startByName(dependency, {}, chain)
                        : NO_ERROR;
    if (started != NO_ERROR)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    // waitForServiceStatus() takes a handle, so a temporary one with query rights is made
    // directly, without the checks of OpenServiceA(). It is closed before the result is looked at,
    // so the failing path does not leak it.
    SC_HANDLE handle = newHandle(false, kServiceQueryRights, dependency);
    DWORD reached = waitForServiceStatus(handle, SERVICE_RUNNING, pipeTimeoutMs());
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    if (reached != NO_ERROR)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  return NO_ERROR;
}

DWORD startByName(const std::string& name, const std::vector<std::string>& arguments,
                  std::vector<std::string>& chain) {
  // `chain` holds the services whose dependencies are being started at this moment.
  // CreateServiceA() and ChangeServiceConfigA() refuse circles, but a record can also be written
  // straight to the registry, and without this test such a circle would recurse without end.
  for (const auto& earlier : chain) {
    if (sameName(earlier, name))
      return ERROR_CIRCULAR_DEPENDENCY;
  }
  ServiceRecord record;
  if (DWORD read = readLiveRecord(name, &record); read != NO_ERROR)
    return read;
  if (record.start == SERVICE_DISABLED)
    return ERROR_SERVICE_DISABLED;
  // Asked before the dependencies are touched, so starting an active service has no side effects.
  // The pending and paused states count as active too.
  if (currentStatus(name, true).status.dwCurrentState != SERVICE_STOPPED)
    return ERROR_SERVICE_ALREADY_RUNNING;
  chain.push_back(name);
  DWORD dependencies = startDependencies(record, chain);
  // Taken off again after the walk, so two dependencies that share a third do not look like a
  // circle.
  chain.pop_back();
  if (dependencies != NO_ERROR)
    return dependencies;

  // Taken only after the dependencies have started, so this start does not hold its own lock while
  // waiting for others.
  StartLock lock(name);
  if (!lock.acquire(pipeTimeoutMs()))
    return ERROR_SERVICE_DATABASE_LOCKED;
  // Another starter may have won the race while the dependencies started.
  StatusRecord now = currentStatus(name, true);
  // Under the lock the state is read again. A process must be recorded for the service to count as
  // running here, as a pending record with pid 0 names none.
  if (now.status.dwCurrentState != SERVICE_STOPPED && now.pid != 0)
    return ERROR_SERVICE_ALREADY_RUNNING;
  DWORD spawned = spawnService(name, record, arguments);
  if (spawned != NO_ERROR)
    reportStartFailure(name, spawned);
  return spawned;
}

// Services whose records name `name` as a dependency and that are not stopped.
bool hasActiveDependents(const std::string& name) {
  // Reads the record of each service, as dependencies are stored only on the dependent's side.
  // Only direct dependents are looked at.
  for (const auto& other : allServiceNames()) {
    ServiceRecord record;
    if (readRecord(other, &record) != NO_ERROR)
      continue;
    for (const auto& dependency : record.dependencies) {
      if (sameName(dependency, name) && !isStopped(other))
        return true;
    }
  }
  return false;
}

// Only a pending state promises progress within its wait hint.
bool isPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

// Gives the handle right a control needs, with 0 for a control that callers may not send. Windows
// sets aside 128 to 255 for a service's own controls: 200 needs SERVICE_USER_DEFINED_CONTROL, 127
// gives 0.
DWORD controlRight(DWORD control) {
  switch (control) {
  case SERVICE_CONTROL_STOP: return SERVICE_STOP;
  case SERVICE_CONTROL_PAUSE:
  case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE;
  case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
  default: return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

} // namespace
} // namespace platform::win::service

using namespace platform::win::service;
using platform::win::lookupHandleAs;
using platform::win::UniqueKey;

// ---- The Windows calls ----

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
  // A null database name means the active database, the only one there is.
  if (databaseName && !sameName(databaseName, SERVICES_ACTIVE_DATABASEA)) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  // The remote path needs a registered connector. Without one, the call goes on to the name check
  // below, which accepts this computer's name only.
  if (platform::win::isOtherMachine(machineName) && platform::win::remoteMachineConnector()) {
    std::shared_ptr<platform::win::RemoteMachine> machine;
    if (DWORD err = platform::win::connectRemoteMachine(machineName, &machine)) {
      SetLastError(err);
      return nullptr;
    }
    DWORD access = mapManagerRights(desiredAccess);
    // The other machine decides what is allowed, so the full set is asked for here and no local
    // rights are tested.
    if (desiredAccess & kMaximumAllowed)
      access |= SC_MANAGER_ALL_ACCESS;
    access |= SC_MANAGER_CONNECT;
    // The empty service name asks for the manager itself.
    if (DWORD err = machine->openService("", access)) {
      SetLastError(err);
      return nullptr;
    }
    return newRemoteHandle(std::move(machine), true, access, {});
  }
  if (machineName && *machineName) {
    std::string machine = machineName;
    // "\\HOST" and "HOST" both name the machine, so leading backslashes are dropped before the
    // comparison.
    while (!machine.empty() && machine.front() == '\\')
      machine.erase(0, 1);
    if (!sameName(machine, platform::win::computerName())) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
  }
  DWORD access = mapManagerRights(desiredAccess);
  bool mayWrite = callerMayWriteMachine();
  // kMaximumAllowed asks for as much as the caller may have, so it adds the set that passes the
  // next test and does not cause a refusal by itself.
  if (desiredAccess & kMaximumAllowed)
    access |= mayWrite ? SC_MANAGER_ALL_ACCESS : kManagerQueryRights;
  // A caller who cannot write HKLM and asks for SC_MANAGER_CREATE_SERVICE has a bit left over
  // after the query rights are masked out, and is refused. Asking for nothing but query rights
  // passes.
  if ((access & ~kManagerQueryRights) != 0 && !mayWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return newHandle(true, access | SC_MANAGER_CONNECT, {});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
  if (auto remote = remoteHandleOf(manager)) {
    if (!remote->isManager()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!serviceName || !isValidServiceName(serviceName)) {
      SetLastError(serviceName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    DWORD access = mapServiceRights(desiredAccess);
    if (desiredAccess & kMaximumAllowed)
      access |= SERVICE_ALL_ACCESS;
    // The other machine checks the name and rights first; a handle is made only when it agrees.
    if (DWORD err = remote->machine().openService(serviceName, access)) {
      SetLastError(err);
      return nullptr;
    }
    return newRemoteHandle(remote->connection(), false, access, serviceName);
  }
  if (!handleFor(manager, true, SC_MANAGER_CONNECT))
    return nullptr;
  if (!serviceName || !isValidServiceName(serviceName)) {
    SetLastError(serviceName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool mayWrite = callerMayWriteMachine();
  // Completes a deletion that was waiting for the service to stop, so the open below reports a
  // missing service and does not revive it. This needs write access to the registry.
  if (mayWrite)
    purgeIfDeleted(serviceName);
  ServiceRecord record;
  // A service marked for deletion but still running can be opened, so that it can still be queried
  // and stopped.
  if (DWORD read = readRecord(serviceName, &record); read != NO_ERROR) {
    SetLastError(read);
    return nullptr;
  }
  DWORD access = mapServiceRights(desiredAccess);
  if (desiredAccess & kMaximumAllowed)
    access |= mayWrite ? SERVICE_ALL_ACCESS : kServiceQueryRights;
  if ((access & ~kServiceQueryRights) != 0 && !mayWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return newHandle(false, access, serviceName);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  // Closing a remote handle only drops it here; the deletion clean-up below concerns this
  // machine's own registry.
  if (remoteHandleOf(handle)) {
    platform::win::unregisterHandle(reinterpret_cast<HANDLE>(handle));
    return TRUE;
  }
  auto object = lookupHandleAs<ServiceHandleObject>(reinterpret_cast<HANDLE>(handle));
  if (!object)
    return failWith(ERROR_INVALID_HANDLE);
  platform::win::unregisterHandle(reinterpret_cast<HANDLE>(handle));
  // The object is still held after the handle is gone, so its name and rights can be read. Only a
  // handle with DELETE can have marked the service, so only closing one of those tries to finish
  // the removal.
  if (!object->isManager() && (object->access() & DELETE))
    purgeIfDeleted(object->name());
  return TRUE;
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                         DWORD desiredAccess, DWORD serviceType, DWORD startType,
                         DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR) {
  // A manager handle with SC_MANAGER_CREATE_SERVICE was granted only to a caller able to write
  // HKLM, so that is not tested again here.
  if (!handleFor(manager, true, SC_MANAGER_CREATE_SERVICE))
    return nullptr;
  if (!serviceName || !isValidServiceName(serviceName)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD baseType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  // Accepted are a program with its own process, an automatic, manual or disabled start, and no
  // tag. The interactive flag is masked out for the test but stays in the recorded type.
  if (baseType != SERVICE_WIN32_OWN_PROCESS || !binaryPathName || !*binaryPathName ||
      (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START &&
       startType != SERVICE_DISABLED) ||
      errorControl > SERVICE_ERROR_CRITICAL || tagId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Must come before the test for an existing record. Otherwise a service that was deleted while
  // running, and has stopped since, would block its own reinstallation.
  purgeIfDeleted(serviceName);
  ServiceRecord existing;
  if (readRecord(serviceName, &existing) == NO_ERROR) {
    SetLastError(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  ServiceRecord record;
  record.type = serviceType;
  record.start = startType;
  record.errorControl = errorControl;
  record.imagePath = binaryPathName;
  record.displayName = displayName && *displayName ? displayName : serviceName;
  record.objectName = serviceStartName && *serviceStartName ? serviceStartName : kLocalSystemAccount;
  record.group = loadOrderGroup ? loadOrderGroup : "";
  if (dependencies)
    record.dependencies = splitMultiString(dependencies);
  Account account;
  // Each check runs only if the one before it passed, and the write comes last, so a refused
  // request leaves no partial key behind.
  DWORD checked = checkDependencies(serviceName, record.dependencies);
  if (checked == NO_ERROR)
    checked = resolveAccount(record.objectName, &account);
  if (checked == NO_ERROR)
    checked = writeRecord(serviceName, record);
  if (checked != NO_ERROR) {
    SetLastError(checked);
    return nullptr;
  }
  return newHandle(false, mapServiceRights(desiredAccess), serviceName);
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType,
                          DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                          LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR,
                          LPCSTR displayName) {
  auto object = handleFor(service, false, SERVICE_CHANGE_CONFIG);
  if (!object)
    return FALSE;
  // The changes are collected in this copy and written at the end, so a bad argument found late
  // leaves the recorded configuration as it was.
  ServiceRecord record;
  if (DWORD read = readLiveRecord(object->name(), &record); read != NO_ERROR)
    return failWith(read);
  // SERVICE_NO_CHANGE keeps a number, and a null pointer keeps a text. An empty text is a change:
  // an empty group, for example, makes writeRecord() delete the Group value.
  if (serviceType != SERVICE_NO_CHANGE) {
    if ((serviceType & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS)
      return failWith(ERROR_INVALID_PARAMETER);
    record.type = serviceType;
  }
  if (startType != SERVICE_NO_CHANGE) {
    if (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START &&
        startType != SERVICE_DISABLED)
      return failWith(ERROR_INVALID_PARAMETER);
    record.start = startType;
  }
  if (errorControl != SERVICE_NO_CHANGE) {
    if (errorControl > SERVICE_ERROR_CRITICAL)
      return failWith(ERROR_INVALID_PARAMETER);
    record.errorControl = errorControl;
  }
  if (tagId)
    return failWith(ERROR_INVALID_PARAMETER);
  if (binaryPathName)
    record.imagePath = binaryPathName;
  if (loadOrderGroup)
    record.group = loadOrderGroup;
  if (displayName)
    record.displayName = displayName;
  if (serviceStartName) {
    Account account;
    if (DWORD resolved = resolveAccount(serviceStartName, &account); resolved != NO_ERROR)
      return failWith(resolved);
    record.objectName = serviceStartName;
  }
  if (dependencies) {
    // An empty list yields no names and so clears the dependencies. The circle check uses the
    // service's own name, as this service may already be someone's dependency.
    std::vector<std::string> names = splitMultiString(dependencies);
    if (DWORD checked = checkDependencies(object->name(), names); checked != NO_ERROR)
      return failWith(checked);
    record.dependencies = std::move(names);
  }
  if (DWORD written = writeRecord(object->name(), record); written != NO_ERROR)
    return failWith(written);
  return TRUE;
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPVOID info) {
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION)
    return failWith(ERROR_INVALID_LEVEL);
  if (!info)
    return failWith(ERROR_INVALID_PARAMETER);
  auto object = handleFor(service, false, SERVICE_CHANGE_CONFIG);
  if (!object)
    return FALSE;
  ServiceRecord record;
  if (DWORD read = readLiveRecord(object->name(), &record); read != NO_ERROR)
    return failWith(read);
  const char* text = static_cast<LPSERVICE_DESCRIPTIONA>(info)->lpDescription;
  // Null leaves the description alone, an empty text deletes it, and any other text replaces it.
  if (!text)
    return TRUE;
  UniqueKey key;
  LONG opened =
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordKey(object->name()).c_str(), 0, KEY_SET_VALUE,
                    key.put());
  if (opened != ERROR_SUCCESS)
    return failWith(static_cast<DWORD>(opened));
  LONG result = *text ? setText(key.get(), kDescriptionValue, REG_SZ, text)
                      : RegDeleteValueA(key.get(), kDescriptionValue);
  // Deleting a description that does not exist already has the wanted result.
  if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
    return failWith(static_cast<DWORD>(result));
  return TRUE;
}

BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
  if (infoLevel != SERVICE_CONFIG_DESCRIPTION)
    return failWith(ERROR_INVALID_LEVEL);
  if (!bytesNeeded)
    return failWith(ERROR_INVALID_PARAMETER);
  auto object = handleFor(service, false, SERVICE_QUERY_CONFIG);
  if (!object)
    return FALSE;
  ServiceRecord record;
  if (DWORD read = readLiveRecord(object->name(), &record); read != NO_ERROR)
    return failWith(read);
  std::string text;
  {
    UniqueKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordKey(object->name()).c_str(), 0, KEY_READ,
                      key.put()) == ERROR_SUCCESS)
      text = readText(key.get(), kDescriptionValue);
  }
  // The answer is the structure followed by the text it points to. With 8-byte pointers, "Backup"
  // needs 8 + 6 + 1 = 15 bytes, and a service without a description needs 8.
  const DWORD needed = static_cast<DWORD>(sizeof(SERVICE_DESCRIPTIONA) +
                                          (text.empty() ? 0 : text.size() + 1));
  *bytesNeeded = needed;
  // The needed size is stored before this test, so a caller can ask with a null buffer first and
  // then call again with enough room.
  if (!buffer || bufferSize < needed)
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  auto* description = reinterpret_cast<LPSERVICE_DESCRIPTIONA>(buffer);
  description->lpDescription = nullptr;
  if (!text.empty()) {
    char* copy = reinterpret_cast<char*>(buffer + sizeof(SERVICE_DESCRIPTIONA));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    // Points into the caller's own buffer, so the text lives as long as that buffer and the
    // pointer is wrong once the bytes are copied elsewhere.
    description->lpDescription = copy;
  }
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  auto object = handleFor(service, false, DELETE);
  if (!object)
    return FALSE;
  ServiceRecord record;
  // A second delete finds the flag already set and fails with ERROR_SERVICE_MARKED_FOR_DELETE.
  if (DWORD read = readLiveRecord(object->name(), &record); read != NO_ERROR)
    return failWith(read);
  UniqueKey key;
  LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, recordKey(object->name()).c_str(), 0,
                              KEY_SET_VALUE, key.put());
  if (opened != ERROR_SUCCESS)
    return failWith(static_cast<DWORD>(opened));
  // Deletion has two steps: the flag makes the service count as deleted at once, and the key is
  // removed when the service has stopped. For a stopped service both happen in this call.
  if (LONG marked = setDword(key.get(), kDeleteFlagValue, 1); marked != ERROR_SUCCESS)
    return failWith(static_cast<DWORD>(marked));
  // The handle on the key is closed before the purge deletes that same key.
  key.reset();
  purgeIfDeleted(object->name());
  return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  auto remote = remoteHandleOf(service);
  std::shared_ptr<ServiceHandleObject> object;
  if (remote) {
    if (remote->isManager())
      return failWith(ERROR_INVALID_HANDLE);
    if (!(remote->access() & SERVICE_START))
      return failWith(ERROR_ACCESS_DENIED);
  } else if (!(object = handleFor(service, false, SERVICE_START))) {
    return FALSE;
  }
  if (argc > 0 && !argv)
    return failWith(ERROR_INVALID_PARAMETER);
  std::vector<std::string> arguments;
  // The arguments are copied and checked before either path runs, so a null entry fails before
  // anything has started.
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i])
      return failWith(ERROR_INVALID_PARAMETER);
    arguments.emplace_back(argv[i]);
  }
  if (remote) {
    DWORD started = remote->machine().startService(remote->name(), arguments);
    return started == NO_ERROR ? TRUE : failWith(started);
  }
  std::vector<std::string> chain;
  DWORD started = NO_ERROR;
  // The start's own result leaves the lambda through `started`. The HRESULT tells only whether
  // guardEntry ran the body to its end, and any failure it reports becomes
  // ERROR_NOT_ENOUGH_MEMORY.
  HRESULT guarded = platform::guardEntry("StartServiceA", [&] {
    started = startByName(object->name(), arguments, chain);
    return S_OK;
  });
  if (FAILED(guarded))
    return failWith(ERROR_NOT_ENOUGH_MEMORY);
  return started == NO_ERROR ? TRUE : failWith(started);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  if (auto remote = remoteHandleOf(service)) {
    DWORD right = controlRight(control);
    if (remote->isManager())
      return failWith(ERROR_INVALID_HANDLE);
    if (right == 0 || !status)
      return failWith(ERROR_INVALID_PARAMETER);
    if ((remote->access() & right) != right)
      return failWith(ERROR_ACCESS_DENIED);
    DWORD answered = remote->machine().controlService(remote->name(), control, status);
    return answered == NO_ERROR ? TRUE : failWith(answered);
  }
  DWORD right = controlRight(control);
  if (right == 0) {
    // Without a known right handleFor() cannot be asked yet, so the handle is looked up here to
    // tell a bad handle from a bad control.
    SetLastError(lookupHandleAs<ServiceHandleObject>(reinterpret_cast<HANDLE>(service))
                     ? ERROR_INVALID_PARAMETER
                     : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto object = handleFor(service, false, right);
  if (!object)
    return FALSE;
  if (!status)
    return failWith(ERROR_INVALID_PARAMETER);
  ServiceRecord record;
  // Uses readRecord() and not readLiveRecord(): a service marked for deletion must still take a
  // stop, or it could never be removed.
  if (readRecord(object->name(), &record) != NO_ERROR)
    return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  StatusRecord now = currentStatus(object->name(), true);
  DWORD state = now.status.dwCurrentState;
  if (state == SERVICE_STOPPED)
    return failWith(ERROR_SERVICE_NOT_ACTIVE);
  *status = now.status;
  // While starting or stopping, a service gets no control at all, not even an interrogate. The
  // recorded status is already in `*status`, so the caller can read the state and wait hint on
  // this failure and the ones below.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    return failWith(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  DWORD accepted = now.status.dwControlsAccepted;
  // Checked against what the service last said it accepts. Interrogate and user-defined controls
  // need no accept flag.
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)))
    return failWith(ERROR_INVALID_SERVICE_CONTROL);
  // Dependents must be stopped first, and the caller has to do it; this call stops only the
  // service it was given.
  if (control == SERVICE_CONTROL_STOP && hasActiveDependents(object->name()))
    return failWith(ERROR_DEPENDENT_SERVICES_RUNNING);
  DWORD answered = sendControl(object->name(), control, pipeTimeoutMs(), status);
  // The service ended between the status check and the control, so the caller gets the final
  // status and not the outdated one.
  if (answered == ERROR_SERVICE_NOT_ACTIVE)
    *status = currentStatus(object->name(), true).status;
  return answered == NO_ERROR ? TRUE : failWith(answered);
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer,
                          DWORD bufferSize, LPDWORD bytesNeeded) {
  auto object = handleFor(service, false, SERVICE_QUERY_STATUS);
  if (!object)
    return FALSE;
  if (infoLevel != SC_STATUS_PROCESS_INFO || !bytesNeeded)
    return failWith(ERROR_INVALID_PARAMETER);
  *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS))
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  ServiceRecord record;
  // A service that is marked for deletion can still be queried while its key exists; once the key
  // is gone, the open handle gets this error.
  if (readRecord(object->name(), &record) != NO_ERROR)
    return failWith(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Whether an abrupt end is also recorded depends on the caller's rights; a caller with read
  // access only sees the corrected status but leaves the record as it is.
  StatusRecord now = currentStatus(object->name(), callerMayWriteMachine());
  const SERVICE_STATUS& s = now.status;
  // The pid is given as 0 for a stopped service, even when the record still holds the pid of its
  // last process.
  SERVICE_STATUS_PROCESS out{s.dwServiceType,   s.dwCurrentState,
                             s.dwControlsAccepted, s.dwWin32ExitCode,
                             s.dwServiceSpecificExitCode, s.dwCheckPoint,
                             s.dwWaitHint,      s.dwCurrentState == SERVICE_STOPPED ? 0 : now.pid,
                             0};
  // Copied as bytes, since the caller's buffer need not be aligned for the structure.
  std::memcpy(buffer, &out, sizeof out);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (!status)
    return failWith(ERROR_INVALID_PARAMETER);
  if (auto remote = remoteHandleOf(service)) {
    if (remote->isManager())
      return failWith(ERROR_INVALID_HANDLE);
    if (!(remote->access() & SERVICE_QUERY_STATUS))
      return failWith(ERROR_ACCESS_DENIED);
    DWORD read = remote->machine().queryServiceStatus(remote->name(), status);
    return read == NO_ERROR ? TRUE : failWith(read);
  }
  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  // Goes through the extended query, so handle, rights and dead processes are treated alike in
  // both calls; the pid and flags are then left out.
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                            sizeof full, &needed))
    return FALSE;
  *status = SERVICE_STATUS{full.dwServiceType,   full.dwCurrentState,
                           full.dwControlsAccepted, full.dwWin32ExitCode,
                           full.dwServiceSpecificExitCode, full.dwCheckPoint,
                           full.dwWaitHint};
  return TRUE;
}

// ---- Waiting ----

namespace platform::win {

DWORD waitForServiceStatus(SC_HANDLE service, DWORD wanted, DWORD limitMs,
                           SERVICE_STATUS_PROCESS* last) {
  using Clock = std::chrono::steady_clock;
  // The name is needed for the event texts only. A handle that is not valid leaves it empty, and
  // the first query below then returns the error.
  auto object = lookupHandleAs<ServiceHandleObject>(reinterpret_cast<HANDLE>(service));
  std::string name = object ? object->name() : std::string();
  auto begin = Clock::now();
  auto progress = begin;
  // Service states start at 1, so the first pass always differs from lastState and counts as
  // progress.
  DWORD checkpoint = 0, lastState = 0;
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed))
      return GetLastError();
    if (last)
      *last = status;
    auto now = Clock::now();
    // Tested before the stopped case, so waiting for SERVICE_STOPPED itself succeeds.
    if (status.dwCurrentState == wanted)
      return NO_ERROR;
    // A stopped service will not reach another state by itself, so the wait ends early with the
    // service's exit code, or with ERROR_SERVICE_NOT_ACTIVE when it ended without an error.
    if (status.dwCurrentState == SERVICE_STOPPED)
      return status.dwWin32ExitCode != NO_ERROR ? status.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE;
    // A new checkpoint or a new state restarts the wait-hint clock. A service that hints 3000 ms
    // and moves its checkpoint every 2000 ms never trips the test below and is bound only by
    // limitMs.
    if (status.dwCheckPoint != checkpoint || status.dwCurrentState != lastState) {
      checkpoint = status.dwCheckPoint;
      lastState = status.dwCurrentState;
      progress = now;
    } else if (isPending(status.dwCurrentState) &&
               now - progress > std::chrono::milliseconds(status.dwWaitHint)) {
      // The checkpoint stood still for longer than the service said it would.
      if (status.dwCurrentState == SERVICE_START_PENDING)
        reportManagerEvent(EVENTLOG_ERROR_TYPE, kEventHungOnStarting, {name});
      else
        reportManagerEvent(EVENTLOG_ERROR_TYPE, kEventStopTimeout,
                           {std::to_string(status.dwWaitHint), name});
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    // Looked at after the query, so even a limit of 0 gives one real answer. The limit covers the
    // whole wait and is not extended by progress.
    if (now - begin >= std::chrono::milliseconds(limitMs))
      return ERROR_TIMEOUT;
    // A tenth of the wait hint, as Windows' own samples poll, kept between 10 and 250 ms.
    auto step = std::clamp<DWORD>(status.dwWaitHint / 10, 10, 250);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

} // namespace platform::win
