// platform/sqlite/sqlite_write_count.cpp - a count of one database file's commits, shared by every process
//
// Beneath: stat(2), open(2), fstat(2), ftruncate(2), fchmod(2), fchown(2), mmap(2).
// Failures: see sqlite_write_count.h.

#include "platform/sqlite/sqlite_write_count.h"

#include "platform/base/unique_fd.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sqlite {
namespace {

constexpr off_t kFileSize = sizeof(std::uint64_t);

// Makes the file with the database's mode (the umask would narrow it) and, as root, its
// owner, so that root's file does not shut out the database's own account; an existing
// one is left as it is. The descriptor, or -1 with errno set.
int openForWriting(const std::string& path, const std::string& databasePath) {
  struct stat database {};
  if (::stat(databasePath.c_str(), &database) != 0)
    return -1;
  mode_t mode = database.st_mode & 0777;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno != EEXIST)
      return -1;
    return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (::fchmod(fd, mode) != 0 ||
      (::geteuid() == 0 && ::fchown(fd, database.st_uid, database.st_gid) != 0)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

} // namespace

SqliteWriteCount::~SqliteWriteCount() {
  if (count_)
    ::munmap(count_, kFileSize);
}

int SqliteWriteCount::open(const std::string& databasePath, bool writer) {
  if (count_)
    return 0;
  std::string path = pathFor(databasePath);
  platform::UniqueFd fd(writer ? openForWriting(path, databasePath)
                               : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return errno;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return errno;
  if (!S_ISREG(info.st_mode))
    return EINVAL;
  // Extending keeps a count another writer already wrote; a reader cannot extend, and
  // a mapping past the file's end would fault.
  if (info.st_size < kFileSize && (!writer || ::ftruncate(fd.get(), kFileSize) != 0))
    return writer ? errno : EINVAL;
  int protection = writer ? PROT_READ | PROT_WRITE : PROT_READ;
  void* mapped = ::mmap(nullptr, kFileSize, protection, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED)
    return errno;
  count_ = static_cast<std::uint64_t*>(mapped);
  writable_ = writer;
  return 0;
}

std::uint64_t SqliteWriteCount::value() const {
  return count_ ? std::atomic_ref<std::uint64_t>(*count_).load() : 0;
}

void SqliteWriteCount::bump() {
  if (writable_)
    std::atomic_ref<std::uint64_t>(*count_).fetch_add(1);
}

} // namespace platform::sqlite
