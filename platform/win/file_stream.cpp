// platform/win/file_stream.cpp - buffered file stream over a file descriptor

#include "platform/win/file_stream.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::win {
namespace {

int openFlags(FileStream::Mode mode) {
  int common = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK; // O_NONBLOCK: a FIFO must not hang us
  switch (mode) {
  case FileStream::Mode::Read: return common | O_RDONLY;
  // O_TRUNC is left out because opening would empty the file before open() has checked it;
  // ftruncate does so afterwards, and a refused file keeps its contents.
  case FileStream::Mode::Truncate: return common | O_WRONLY | O_CREAT;
  case FileStream::Mode::Append: return common | O_WRONLY | O_CREAT | O_APPEND;
  }
  return common | O_RDONLY;
}

bool isWriting(FileStream::Mode mode) { return mode != FileStream::Mode::Read; }

void closeQuietly(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

} // namespace

// Bytes still waiting travel with the buffer and descriptor. The source is left with fd_ at -1, so
// its destructor neither flushes nor closes what it gave away.
FileStream::FileStream(FileStream &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_), buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)), end_(std::exchange(other.end_, 0)) {}

FileStream &FileStream::operator=(FileStream &&other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced: it flushes this stream's waiting bytes to its own
    // file.
    close();
    fd_ = std::exchange(other.fd_, -1);
    mode_ = other.mode_;
    buffer_ = std::move(other.buffer_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

FileStream::~FileStream() { close(); }

bool FileStream::open(const std::string &path, Mode mode) {
  close();
  auto resolved = resolvePathBeneath(path);
  if (!resolved) {
    SetLastError(win32CodeOf(resolved.code()));
    return false;
  }
  // close() keeps the buffer, so a reopened stream uses it again. A moved-from stream has none and
  // gets a new one here.
  if (!buffer_)
    buffer_.reset(new (std::nothrow) char[kBufferSize]);
  if (!buffer_) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  int fd = openResolved(*resolved, openFlags(mode), 0600);
  if (fd < 0) {
    platform::setLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    platform::setLastErrorFromErrno(errno);
    closeQuietly(fd);
    return false;
  }
  // The checks use fstat on the open descriptor, so they describe the very file that will be used,
  // even if the name is changed meanwhile. Reading accepts a file with several links.
  if (!S_ISREG(st.st_mode) || (isWriting(mode) && st.st_nlink != 1)) {
    closeQuietly(fd);
    SetLastError(S_ISDIR(st.st_mode) ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    return false;
  }
  // Non-blocking mode was wanted only for the opening. Clearing just that bit keeps O_APPEND.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (mode == Mode::Truncate && ::ftruncate(fd, 0) != 0)) {
    platform::setLastErrorFromErrno(errno);
    closeQuietly(fd);
    return false;
  }
  // The members are set only after every step has succeeded, so a failed open leaves the stream
  // closed.
  fd_ = fd;
  mode_ = mode;
  begin_ = end_ = 0;
  return true;
}

bool FileStream::isOpen() const { return fd_ >= 0; }

// One ::write may take only part of the data, so the loop goes on from where it stopped: if 8192
// of 10000 bytes were taken, the next call offers 1808.
bool FileStream::writeAll(const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      platform::setLastErrorFromErrno(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FileStream::write(const void *data, size_t size) {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!isWriting(mode_)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const char *bytes = static_cast<const char *>(data);
  // An exact fit stays in the buffer: with 8000 bytes waiting, 192 more are only copied, while 193
  // cause a flush first.
  if (end_ + size <= kBufferSize) {
    std::memcpy(buffer_.get() + end_, bytes, size);
    end_ += size;
    return true;
  }
  if (!flush())
    return false;
  // The flush above has sent the older bytes, so writing past the buffer keeps the order.
  if (size >= kBufferSize)
    return writeAll(bytes, size);
  std::memcpy(buffer_.get(), bytes, size);
  end_ = size;
  return true;
}

bool FileStream::write(std::string_view text) { return write(text.data(), text.size()); }

bool FileStream::flush() {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // In a reading stream end_ marks data read from the file, which must not be written back.
  if (!isWriting(mode_) || end_ == 0)
    return true;
  size_t pending = std::exchange(end_, 0); // on failure the bytes are dropped, not retried
  return writeAll(buffer_.get(), pending);
}

// Callers come here only when begin_ equals end_, so resetting both loses no unread data. False
// means end of file or an error; the last error tells which, ERROR_HANDLE_EOF being the end.
bool FileStream::fill() {
  begin_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      platform::setLastErrorFromErrno(errno);
      return false;
    }
    end_ = static_cast<size_t>(n);
    if (n == 0)
      SetLastError(ERROR_HANDLE_EOF);
    return n > 0;
  }
}

size_t FileStream::read(void *buffer, size_t size) {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (isWriting(mode_)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  char *out = static_cast<char *>(buffer);
  size_t done = 0;
  // With 5000 bytes buffered and 10000 wanted, the first pass copies 5000, fill() may bring 8192,
  // and the second pass takes 5000 and leaves 3192 for later. An error midway still returns the
  // bytes copied so far.
  while (done < size) {
    if (begin_ == end_ && !fill())
      break;
    size_t chunk = std::min(size - done, end_ - begin_);
    std::memcpy(out + done, buffer_.get() + begin_, chunk);
    begin_ += chunk;
    done += chunk;
  }
  return done;
}

bool FileStream::readLine(std::string &line, size_t maxChars) {
  line.clear();
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (isWriting(mode_)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  while (line.size() < maxChars) {
    if (begin_ == end_ && !fill())
      break;
    size_t room = std::min(maxChars - line.size(), end_ - begin_);
    const char *start = buffer_.get() + begin_;
    const void *newline = std::memchr(start, '\n', room);
    // The added 1 takes in the newline: for "ab\ncd" take is 3, and "cd" stays buffered for the
    // next call.
    size_t take =
        newline ? static_cast<size_t>(static_cast<const char *>(newline) - start) + 1 : room;
    line.append(start, take);
    begin_ += take;
    if (newline)
      break;
  }
  // A last line without a newline still counts as read; the call after it returns false.
  return !line.empty();
}

void FileStream::close() {
  if (fd_ < 0)
    return;
  // Needs fd_ still open, so it comes before ::close.
  flush();
  // EINTR is neither reported nor retried: Linux has already freed the descriptor, and a second
  // close could hit one newly opened by another thread.
  if (::close(fd_) != 0 && errno != EINTR)
    platform::setLastErrorFromErrno(errno);
  fd_ = -1;
  begin_ = end_ = 0;
}

} // namespace platform::win
