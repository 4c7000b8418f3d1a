// platform/smtp/mail_spool.h - a message's bytes in a private temp file
//
// SpoolFile keeps a message (or any large byte block) on disk instead of in memory:
// an unnamed file (O_TMPFILE, 0600) in the temp path, gone when the holder closes it;
// where the file system has no unnamed files, a named one in a folder of its own
// (mkdtemp, 0700), both removed when the holder dies. path() names the file for
// diagnostics only. Reads and writes go to an offset; nothing is buffered. The
// mail path spools each message once and then reads, copies and sends it from here,
// so a message costs the process little more than a fixed block whatever its size.
// Not thread-safe: one owner at a time, or the owner's lock around each call.
// Beneath: open(O_TMPFILE | O_EXCL, 0600), else TempDirectory (mkdtemp) and
//   open(O_EXCL | O_NOFOLLOW, 0600); pread, pwrite,
//   ftruncate, copy_file_range.
// Failures: HRESULT_FROM_WIN32 of the errno's Win32 code, with the call and path in
//   the detail; a read past the end reads nothing.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"
#include "platform/base/unique_fd.h"
#include "platform/win/temp.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform::smtp {

class SpoolFile {
public:
  // The size of the blocks the spool's users read and write at a time.
  static constexpr size_t kBlock = 64 * 1024;

  SpoolFile() = default;
  SpoolFile(SpoolFile&&) noexcept = default;
  SpoolFile& operator=(SpoolFile&&) noexcept = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // A new empty spool below `parent` (empty: the temp path).
  static Result<SpoolFile> create(std::string_view parent = {});
  // A new spool below the same parent holding this one's bytes (copied by the kernel).
  Result<SpoolFile> copy() const;

  bool valid() const { return fd_.get() >= 0; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // For the platform's own senders and parsers; stays owned by the spool.
  int descriptor() const { return fd_.get(); }

  Result<void> append(std::span<const BYTE> bytes) { return writeAt(size_, bytes); }
  // Writes at `offset`, growing the file (a gap reads as zeros).
  Result<void> writeAt(std::uint64_t offset, std::span<const BYTE> bytes);
  // Fills as much of `into` as the file holds from `offset`; returns the count.
  Result<size_t> readAt(std::uint64_t offset, std::span<BYTE> into) const;
  Result<void> resize(std::uint64_t size);
  // Takes the file's size anew after bytes were written through the descriptor.
  Result<void> refreshSize();
  // Whether both hold the same bytes (compared a block at a time).
  Result<bool> sameBytes(const SpoolFile& other) const;

private:
  platform::win::TempDirectory folder_;
  std::string parent_;
  std::string path_;
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

} // namespace platform::smtp
