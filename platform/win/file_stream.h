// platform/win/file_stream.h - a buffered stream over one open file
//
// FileStream reads or writes one file with a small user-space buffer, for the trace
// log and the other writers of text files that need neither a HANDLE nor iostreams.
// Writes are collected and handed to the kernel on flush(), close(), or when the
// buffer fills; reads are buffered so readLine need not read byte by byte.
// Beneath: open(2) with O_CLOEXEC | O_NOFOLLOW, read(2), write(2).
// Failures: open/write/flush return false and readLine false, read 0; each sets the
//   last error (mapped from errno, or from resolvePath's code). Writing a stream opened
//   for reading, or reading one opened for writing, fails with ERROR_ACCESS_DENIED;
//   using a closed stream fails with ERROR_INVALID_HANDLE.
// Security: the final component is never followed if it is a symbolic link, and
//   only a regular file is accepted; a file opened for writing must have one link, so
//   a hard link planted in a shared folder cannot redirect a log. Created files get
//   mode 0600.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::win {

class FileStream { // RAII; move-only; one open file
public:
  enum class Mode { Read, Truncate, Append }; // Truncate/Append create the file if missing

  FileStream() = default;
  FileStream(const FileStream &) = delete;
  FileStream &operator=(const FileStream &) = delete;
  FileStream(FileStream &&other) noexcept;
  FileStream &operator=(FileStream &&other) noexcept;
  ~FileStream();

  // Opens `path` (resolved with resolvePath), closing any file open before. Created
  // files get mode 0600; the final component is never followed if it is a symbolic
  // link (O_NOFOLLOW); O_CLOEXEC. Truncate empties the file only after the checks.
  // On failure returns false and sets the last error. Allocates the buffer.
  bool open(const std::string &path, Mode mode);
  bool isOpen() const;

  bool write(const void *data, size_t size); // all or false (last error set)
  bool write(std::string_view text);
  bool flush(); // user-space buffer to the kernel

  // Up to `size` bytes, fewer only at the end of the file; 0 at end or error.
  size_t read(void *buffer, size_t size);
  // fgets-like: up to maxChars characters, keeping the '\n' that ends the line.
  // False when nothing could be read (end of file, error, maxChars 0).
  bool readLine(std::string &line, size_t maxChars);

  // Flushes and closes; a failed final flush sets the last error.
  void close();

private:
  static constexpr size_t kBufferSize = 8192;

  bool fill();
  bool writeAll(const char *data, size_t size);

  int fd_ = -1;
  Mode mode_ = Mode::Read;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0; // reading: next unread byte
  size_t end_ = 0;   // reading: end of valid data; writing: bytes waiting
};

} // namespace platform::win
