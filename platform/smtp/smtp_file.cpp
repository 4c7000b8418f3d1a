// platform/smtp/smtp_file.cpp - whole-file reads and writes for the CDO and ADO objects
//
// See smtp_file_impl.h.
// Beneath: POSIX descriptors, closed on every path by a holder.

#include "platform/smtp/smtp_file_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/hresult.h"
#include "platform/base/last_error.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::smtp::detail {
namespace {

// A missing name in a missing folder reads ERROR_PATH_NOT_FOUND, as on Windows.
DWORD win32CodeFor(const std::string& path, int err) {
  // ENOENT covers both a missing file and a missing folder, so it alone needs the second look
  // below; other errors go straight to the shared mapping.
  if (err != ENOENT)
    return win32ErrorFromErrno(err);
  size_t slash = path.find_last_of('/');
  // The parent of "a/b" is "a", a bare name is looked for in ".", and "/b" keeps one character so
  // that its parent is "/" and not an empty string.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// Takes errno by value, since the diagnostic and the stat in win32CodeFor may change it before the
// code is built.
Failure fileFailure(const std::string& path, const char* call, int err) {
  diagnostic("smtp: " + path + ": " + call + ": " + std::strerror(err));
  return fail(HRESULT_FROM_WIN32(win32CodeFor(path, err)), path + ": " + call + " failed");
}

} // namespace

Result<std::vector<BYTE>> readWholeFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, so that the regular-file
  // check below can refuse it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return fileFailure(path, "open", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return fileFailure(path, "fstat", errno);
  if (!S_ISREG(info.st_mode))
    return fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), path + ": not a regular file");
  std::vector<BYTE> bytes;
  // The size is only a hint for the allocation; the loop ends when read returns 0, so a file that
  // grows meanwhile is still read to its end.
  bytes.reserve(static_cast<size_t>(info.st_size));
  BYTE chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fileFailure(path, "read", errno);
    if (got == 0)
      return bytes;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

Result<FileWriter> FileWriter::create(const std::string& path, bool overwrite) {
  // O_EXCL makes the existence check and the creation one step, so two creators can't both
  // succeed.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    if (errno == EEXIST && !overwrite)
      return fail(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), path + ": exists");
    return fileFailure(path, "open", errno);
  }
  return FileWriter(path, fd);
}

Result<void> FileWriter::write(std::span<const BYTE> bytes) {
  size_t done = 0;
  // write may take fewer bytes than asked, so done advances by what was taken. An empty span makes
  // no call.
  while (done < bytes.size()) {
    ssize_t put = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return fileFailure(path_, "write", errno);
    done += static_cast<size_t>(put);
  }
  return {};
}

Result<void> FileWriter::close() {
  // The descriptor is released first, so the holder doesn't close the same number again, even
  // after a failure.
  if (::close(fd_.release()) != 0)
    return fileFailure(path_, "close", errno);
  return {};
}

Result<void> writeWholeFile(const std::string& path, std::span<const BYTE> bytes, bool overwrite) {
  auto file = FileWriter::create(path, overwrite);
  if (!file)
    return file.failure();
  if (auto written = file->write(bytes); !written)
    return written;
  return file->close();
}

} // namespace platform::smtp::detail
