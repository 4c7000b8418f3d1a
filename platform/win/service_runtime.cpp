// platform/win/service_runtime.cpp - a service's status record, process check and control socket
//
// The files of service_impl.h: the status line read and replaced, the liveness test of
// the process it names, and the manager's half of the control socket.
// Beneath: openat/renameat without following links, /proc/<pid>/stat, AF_UNIX
// SOCK_SEQPACKET sockets with send and receive time-outs.

#include "platform/win/service_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"
#include "platform/win/machine_root.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::win::service {

// Keeps each service's last status in a small text file, checks whether the process named there
// still runs, and sends controls to that process. Names become folders through foldedName and
// serviceFolder, which do not check them, so a name must have passed isValidServiceName before.
// writeStatusRecord stores the process id with its start time; readStatusRecord returns both, and
// isRecordedProcessAlive compares them with what processStartTime finds now. sendControl does not
// use the record: it asks the service's socket directly and gets the status with the answer.
bool isValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..")
    return false;
  // Unsigned, because bytes from 0x80 up could be negative as plain char and fail the < 0x20 test;
  // this way UTF-8 names pass.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

std::string foldedName(std::string_view name) { return platform::toLowerAscii(name); }

// "MyService" gives services/myservice below the machine root, so spellings that differ only in
// ASCII case share one folder.
std::string serviceFolder(std::string_view name) {
  return machinePath(std::string(kServicesFolder) + "/" + foldedName(name));
}

bool readStatusRecord(std::string_view name, StatusRecord* out) {
  std::string path = serviceFolder(name) + "/" + kStatusFile;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  // The read leaves the last byte zero, so sscanf always finds the end of the text.
  char line[256] = {};
  ssize_t got = ::read(fd.get(), line, sizeof line - 1);
  if (got <= 0)
    return false;
  // Parsed into a local record, so *out stays untouched whenever the result is false.
  StatusRecord record;
  SERVICE_STATUS& s = record.status;
  unsigned long long start = 0;
  int fields = std::sscanf(line, "%" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32
                                 " %" SCNu32 " %" SCNu32 " %" SCNu32 " %llu",
                           &s.dwServiceType, &s.dwCurrentState, &s.dwControlsAccepted,
                           &s.dwWin32ExitCode, &s.dwServiceSpecificExitCode, &s.dwCheckPoint,
                           &s.dwWaitHint, &record.pid, &start);
  // All nine numbers must be there: a cut-off line or a state outside 1 to 7 counts as no record.
  if (fields != 9 || s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > SERVICE_PAUSED)
    return false;
  record.processStart = start;
  *out = record;
  return true;
}

DWORD writeStatusRecord(std::string_view name, const StatusRecord& record) {
  std::string folder = serviceFolder(name);
  // The calls below work relative to this descriptor, so they stay in the same folder even if the
  // path is changed meanwhile.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0)
    return ERROR_PATH_NOT_FOUND;
  const SERVICE_STATUS& s = record.status;
  // Large enough for any values: eight numbers of up to 10 digits, eight blanks, one number of up
  // to 20 digits and the newline make 109 characters.
  char line[256];
  int length = std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u %llu\n",
                             s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted,
                             s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                             s.dwWaitHint, record.pid,
                             static_cast<unsigned long long>(record.processStart));
  // A fresh name per writer, so that the manager and the service never share a temp file.
  std::string temp = std::string(kStatusFile) + ".tmp." + std::to_string(::getpid());
  // The folder is the service account's: whatever it left under the temp name goes, and
  // the file is made anew, so no link it planted is written through.
  ::unlinkat(dir.get(), temp.c_str(), 0);
  // O_EXCL fails if the name exists again after the unlink. The umask may take bits from the mode
  // given here, so fchmod sets 0644 afterwards.
  UniqueFd fd(::openat(dir.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    int err = errno;
    diagnostic("service: " + folder + ": cannot write the status: " + std::strerror(err));
    return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
  }
  ::fchmod(fd.get(), 0644);
  bool written = ::write(fd.get(), line, static_cast<size_t>(length)) == length;
  fd.reset();
  // The rename swaps the file in one step, so a reader sees the old line or the new one, never a
  // part. After a short write it is skipped: the temp file goes and the old status stays.
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), kStatusFile) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    diagnostic("service: " + folder + ": cannot replace the status");
    return ERROR_WRITE_FAULT;
  }
  return NO_ERROR;
}

std::uint64_t processStartTime(int pid) {
  if (pid <= 0)
    return 0;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return 0;
  char text[1024] = {};
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0)
    return 0;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const char* rest = std::strrchr(text, ')');
  if (!rest)
    return 0;
  // For "42 (a) b) S 1 ..." the last ')' leaves " S 1 ...", so state is 'S'. The skipped fields do
  // not count in sscanf's result, hence the 2.
  char state = 0;
  unsigned long long start = 0;
  // Fields 3 (state) .. 22 (start time); 4..21 skipped.
  if (std::sscanf(rest + 1,
                  " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                  "%llu",
                  &state, &start) != 2)
    return 0;
  // A zombie still has its stat file although the program has ended, so it is treated as gone.
  if (state == 'Z' || state == 'X')
    return 0;
  return start;
}

bool isRecordedProcessAlive(const StatusRecord& record) {
  // Without the pid test an empty record would look alive, because processStartTime(0) gives 0 and
  // so does the default processStart. A record of pid 500 started at 9000 does not match a new pid
  // 500 started at 12000.
  return record.pid != 0 && processStartTime(static_cast<int>(record.pid)) == record.processStart;
}

namespace {

bool fillSocketAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, so a zero byte from the memset always ends
  // it.
  if (path.size() >= sizeof address->sun_path)
    return false;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

void setTimeouts(int fd, DWORD timeoutMs) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500 * 1000 = 500000
  // us.
  timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

DWORD sendControl(std::string_view name, DWORD control, DWORD timeoutMs, SERVICE_STATUS* after) {
  std::string path = serviceFolder(name) + "/" + kControlSocket;
  sockaddr_un address;
  if (!fillSocketAddress(path, &address))
    return ERROR_FILENAME_EXCED_RANGE;
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return ERROR_NOT_ENOUGH_MEMORY;
  // Set before connect, which the send time-out also covers when the listener's queue is full.
  setTimeouts(fd.get(), timeoutMs);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    if (err == EACCES || err == EPERM)
      return ERROR_ACCESS_DENIED;
    // Covers a missing socket file as well as one that nobody listens on any more.
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  std::uint32_t request = control;
  // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE could end the
  // caller's process.
  if (::send(fd.get(), &request, sizeof request, MSG_NOSIGNAL) != sizeof request)
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  // Eight numbers in the machine's own byte order: the result first, then the seven SERVICE_STATUS
  // fields in their declared order.
  std::uint32_t answer[8] = {};
  ssize_t got = ::recv(fd.get(), answer, sizeof answer, 0);
  // SOCK_SEQPACKET keeps message borders, so one recv takes the whole 32-byte answer. 0 means the
  // service closed the connection without answering; *after is left alone on each failure.
  if (got != static_cast<ssize_t>(sizeof answer))
    return got == 0 ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT;
  if (after)
    *after = SERVICE_STATUS{answer[1], answer[2], answer[3], answer[4],
                            answer[5], answer[6], answer[7]};
  return answer[0];
}

} // namespace platform::win::service
