// platform/win/shared_memory.cpp - named page-file mappings over shm_open

#include "platform/win/shared_memory.h"

#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/security.h"

#include "platform/base/entry_guard.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#ifndef ERROR_INVALID_ADDRESS
// Provides named shared memory in the Win32 manner on top of POSIX shared memory objects. Creating
// or opening a mapping derives an object name, takes a shared flock on the descriptor and puts a
// FileMapping behind a handle. Those locks serve as a holder count across processes: the holder
// that can turn its lock into an exclusive one is the last and unlinks the name. Each view also
// keeps its FileMapping alive, so closing the handle first does not end the block. The table of
// views is shared by all threads and guarded by gViewsMutex.
#define ERROR_INVALID_ADDRESS 487L
#endif

namespace platform::win {
namespace {

constexpr const char* kShmFolder = "/dev/shm";
constexpr int kOpenAttempts = 8; // a name that keeps vanishing under us is given up on

// Depends on nothing but the bytes, so separate processes get the same value for the same folder,
// which std::hash does not promise. Overflow wraps, as unsigned arithmetic defines.
std::uint64_t stableHash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// "/win.<machine>.<name>", or empty when the name cannot be one.
std::string shmNameOf(LPCSTR name) {
  if (!name)
    return {};
  std::string_view n = name;
  // Prefixes match in any case: "global\blk" and "blk" name the same block. A prefix with nothing
  // after it is not removed and is then refused for its backslash.
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")})
    if (n.size() > prefix.size() && iequals(n.substr(0, prefix.size()), prefix))
      n.remove_prefix(prefix.size());
  // With 200 bytes at most, the full name is at most 5 + 16 + 1 + 200 = 222 bytes, within the
  // usual 255-byte limit for a file name.
  if (n.empty() || n.find_first_of("/\\") != std::string_view::npos || n.size() > 200)
    return {};
  char real[PATH_MAX];
  const std::string root = machineRoot();
  // Resolving links makes different spellings of one root hash alike; if that fails, the path is
  // used as given.
  const std::string folder = ::realpath(root.c_str(), real) ? real : root;
  char machine[32];
  std::snprintf(machine, sizeof machine, "%016llx",
                static_cast<unsigned long long>(stableHash(folder)));
  return "/win." + std::string(machine) + "." + std::string(n);
}

// Device and inode tell whether the name still leads to the opened block, or whether it was
// unlinked and perhaps created anew.
bool sameObject(int fd, const std::string& name) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::stat((kShmFolder + name).c_str(), &named) == 0 &&
         open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

class FileMapping : public KernelObject {
public:
  FileMapping(int fd, std::string name, bool writable)
      : fd_(fd), name_(std::move(name)), writable_(writable) {}
  // The name is unlinked while the exclusive lock is held, so a newcomer waiting in joinExisting
  // gets its lock only after the close and then sees that the name is gone. The sameObject test
  // spares a newer block under the same name.
  ~FileMapping() override {
    // Last holder anywhere: no shared lock but ours, so an exclusive one is granted.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && sameObject(fd_, name_))
      ::shm_unlink(name_.c_str());
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool writable() const { return writable_; }

private:
  int fd_;
  std::string name_;
  // The access asked for, which can be narrower than the descriptor's: a creator's descriptor is
  // opened O_RDWR even for PAGE_READONLY. MapViewOfFile goes by this flag.
  bool writable_;
};

struct View {
  SIZE_T size;
  std::shared_ptr<FileMapping> mapping; // keeps the block while the view lives
};

std::mutex gViewsMutex; // guards views()
std::map<const void*, View>& views() {
  static auto* table = new std::map<const void*, View>; // read by late threads
  return *table;
}

HANDLE failWith(DWORD code) {
  SetLastError(code);
  return nullptr;
}

DWORD codeOfErrno(int err) { return win32ErrorFromErrno(err); }

// Opens the existing block `name` and joins its holders; -1 with errno when it is gone.
int joinExisting(const std::string& name, bool writable) {
  // The mode is 0 because nothing is created here. The lock that follows may wait for a departing
  // holder, so the block's identity has to be checked after it, not before.
  int fd = ::shm_open(name.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  ::flock(fd, LOCK_SH);
  if (!sameObject(fd, name)) { // its last holder unlinked it as we came
    ::close(fd);
    // Set after the close, which could change errno. CreateFileMappingA takes ENOENT as a cue to
    // try again, OpenFileMappingA as "not found".
    errno = ENOENT;
    return -1;
  }
  return fd;
}

} // namespace
} // namespace platform::win

using namespace platform;
using namespace platform::win;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name) {
  const DWORD page = protect & 0xFFu;
  const std::string shmName = shmNameOf(name);
  // Joins the two halves: high 1 and low 0 mean 4 GiB.
  const std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (file != INVALID_HANDLE_VALUE || shmName.empty() ||
      (page != PAGE_READWRITE && page != PAGE_READONLY))
    return failWith(shmName.empty() && name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
  const bool writable = page == PAGE_READWRITE;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_EXCL lets exactly one caller create the block; the others get EEXIST and join it. If the
    // name vanishes between the two steps, the loop starts over.
    int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::flock(fd, LOCK_SH);
      // Undoes a creation that failed halfway, so no unfinished block stays behind under the name.
      // The error code is an argument and thus read before these calls can change errno.
      auto drop = [&](DWORD code) {
        ::shm_unlink(shmName.c_str());
        ::close(fd);
        return failWith(code);
      };
      // A size is required only of the creator; one who joins an existing block has its size
      // argument ignored.
      if (size == 0)
        return drop(ERROR_INVALID_PARAMETER);
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return drop(codeOfErrno(errno));
      if (attributes && attributes->lpSecurityDescriptor &&
          applyDescriptorDacl(kShmFolder + shmName, attributes->lpSecurityDescriptor) != 0)
        return drop(GetLastError());
      SetLastError(ERROR_SUCCESS);
      return registerHandle(std::make_shared<FileMapping>(fd, shmName, writable));
    }
    if (errno != EEXIST)
      return failWith(codeOfErrno(errno));
    fd = joinExisting(shmName, writable);
    if (fd >= 0) {
      // A block another account made first is not the caller's: it would keep its own
      // rights to it (writing what the caller publishes).
      struct stat existing {};
      // A block of the caller's own uid is accepted. One owned by uid 0 is accepted only without
      // group or other write bits: mode 0644 passes, 0666 does not.
      if (::fstat(fd, &existing) != 0 ||
          (existing.st_uid != ::geteuid() &&
           (existing.st_uid != 0 || (existing.st_mode & (S_IWGRP | S_IWOTH))))) {
        platform::diagnostic("shared memory: " + shmName + ": refused: it belongs to uid " +
                             std::to_string(existing.st_uid));
        ::close(fd);
        return failWith(ERROR_ACCESS_DENIED);
      }
      SetLastError(ERROR_ALREADY_EXISTS);
      return registerHandle(std::make_shared<FileMapping>(fd, shmName, writable));
    }
    if (errno != ENOENT)
      return failWith(codeOfErrno(errno));
  }
  return failWith(ERROR_ACCESS_DENIED);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL, LPCSTR name) {
  const std::string shmName = shmNameOf(name);
  if (shmName.empty())
    return failWith(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
  const bool writable = (desiredAccess & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0 ||
                        desiredAccess == FILE_MAP_ALL_ACCESS;
  int fd = joinExisting(shmName, writable);
  // joinExisting leaves the reason in errno, which must be read before any other call.
  if (fd < 0)
    return failWith(errno == ENOENT ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND)
                                    : codeOfErrno(errno));
  return registerHandle(std::make_shared<FileMapping>(fd, shmName, writable));
}

LPVOID MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh,
                     DWORD fileOffsetLow, SIZE_T numberOfBytesToMap) {
  auto mapping = lookupHandleAs<FileMapping>(fileMappingObject);
  if (!mapping)
    return failWith(ERROR_INVALID_HANDLE);
  const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (write && !mapping->writable())
    return failWith(ERROR_ACCESS_DENIED);
  struct stat info {};
  if (::fstat(mapping->fd(), &info) != 0)
    return failWith(codeOfErrno(errno));
  const std::uint64_t offset = (static_cast<std::uint64_t>(fileOffsetHigh) << 32) | fileOffsetLow;
  const auto total = static_cast<std::uint64_t>(info.st_size);
  // mmap needs a page-aligned offset. Refusing offsets at or past the end also keeps total -
  // offset below from wrapping.
  if (offset % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) != 0 || offset >= total)
    return failWith(ERROR_INVALID_PARAMETER);
  // Zero means up to the end: in a block of 10000 bytes, offset 8192 gives a view of 1808 bytes.
  const std::uint64_t bytes = numberOfBytesToMap ? numberOfBytesToMap : total - offset;
  if (bytes > total - offset)
    return failWith(ERROR_ACCESS_DENIED); // Windows: a view beyond the block
  void* address = ::mmap(nullptr, bytes, PROT_READ | (write ? PROT_WRITE : 0), MAP_SHARED,
                         mapping->fd(), static_cast<off_t>(offset));
  if (address == MAP_FAILED)
    return failWith(codeOfErrno(errno));
  std::lock_guard<std::mutex> lock(gViewsMutex);
  // The exact length is kept because munmap needs it and UnmapViewOfFile receives only the
  // address.
  views()[address] = View{static_cast<SIZE_T>(bytes), std::move(mapping)};
  return address;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  View view;
  {
    std::lock_guard<std::mutex> lock(gViewsMutex);
    auto it = views().find(baseAddress);
    if (it == views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    // The entry leaves the table before munmap frees the address. In the other order, another
    // thread could map a new view at the same address and have its entry erased here.
    view = std::move(it->second);
    views().erase(it);
  }
  ::munmap(const_cast<void*>(baseAddress), view.size);
  return TRUE; // `view` drops its hold on the block here
}
