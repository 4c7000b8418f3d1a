// platform/smtp/mail_spool.cpp - a message's bytes in a private temp file
//
// See mail_spool.h.

#include "platform/smtp/mail_spool.h"

#include "platform/base/hresult.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/path.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::smtp {
namespace {

// Keeps a message's bytes in a temp file that is unnamed where the file system allows it, and
// otherwise named inside a private folder. Reads and writes give explicit offsets and so do not
// depend on a file position. size_ records the length: writeAt and resize maintain it, readAt and
// copy stop by it, and refreshSize takes it anew from the file. System call failures become
// Failure values that carry the path and the call's name.
constexpr char kSpoolPrefix[] = "spool.";
constexpr char kSpoolName[] = "/content";
constexpr char kUnnamedSpool[] = "/(unnamed spool)";

// Takes errno as an argument, so the calls made while building the message cannot change it first.
Failure spoolFailure(const std::string& path, const char* call, int err) {
  return fail(HRESULT_FROM_WIN32(win32ErrorFromErrno(err)),
              "smtp: " + path + ": " + call + ": " + std::strerror(err));
}

// `parent` resolved, or the machine's temp folder; without a trailing separator.
Result<std::string> folderOf(std::string_view parent) {
  if (!parent.empty())
    return platform::win::resolvePath(parent);
  DWORD needed = GetTempPathA(0, nullptr);
  // The first call returns the size with the NUL, the second the length without it. A length not
  // below `needed` means the path no longer fits the buffer.
  std::string folder(needed, '\0');
  DWORD length = needed ? GetTempPathA(needed, folder.data()) : 0;
  if (length == 0 || length >= needed)
    return fail(HRESULT_FROM_WIN32(GetLastError()), "smtp: no temp folder");
  folder.resize(length);
  // Stops at one character so that the root "/" survives.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

} // namespace

Result<SpoolFile> SpoolFile::create(std::string_view parent) {
  auto folder = folderOf(parent);
  if (!folder)
    return folder.failure();
  SpoolFile spool;
  // Kept as it was passed, so that copy() creates its file under the same parent.
  spool.parent_ = std::string(parent);
  // A file without a name: nobody can open it by path, and it goes with its descriptor,
  // with no folder to make and remove (each of those a metadata write on a busy disk).
  spool.fd_.reset(::open(folder->c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (spool.valid()) {
    spool.path_ = *folder + kUnnamedSpool;
    return spool;
  }
  // These two codes mean that the file system or kernel lacks O_TMPFILE; other errors, such as a
  // full disk or denied access, would not be cured by a named file.
  if (errno != EOPNOTSUPP && errno != EISDIR)
    return spoolFailure(*folder, "open(O_TMPFILE)", errno);
  // A file system without unnamed files: a named one in a private folder of its own.
  auto own = platform::win::TempDirectory::create(parent, kSpoolPrefix);
  if (!own)
    return own.failure();
  spool.path_ = own->path() + kSpoolName;
  spool.folder_ = std::move(own).value();
  spool.fd_.reset(
      ::open(spool.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!spool.valid())
    return spoolFailure(spool.path_, "open", errno);
  return spool;
}

// Copies between the descriptors inside the kernel, with no buffer here. The call may move less
// than asked, so it repeats and lets the kernel advance both offsets.
Result<SpoolFile> SpoolFile::copy() const {
  auto made = create(parent_);
  if (!made)
    return made.failure();
  loff_t from = 0, to = 0;
  while (static_cast<std::uint64_t>(from) < size_) {
    ssize_t moved = ::copy_file_range(fd_.get(), &from, made->fd_.get(), &to,
                                      static_cast<size_t>(size_ - from), 0);
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved < 0)
      return spoolFailure(path_, "copy_file_range", errno);
    if (moved == 0)
      break; // the file is shorter than recorded: it was cut behind our back
  }
  // Records what was really copied, which is less than size_ if the source ended early.
  made->size_ = static_cast<std::uint64_t>(to);
  return made;
}

// Repeats after partial writes and interruptions until all bytes are in.
Result<void> SpoolFile::writeAt(std::uint64_t offset, std::span<const BYTE> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR)
      continue;
    if (put < 0)
      return spoolFailure(path_, "pwrite", errno);
    done += static_cast<size_t>(put);
  }
  // Only a write past the end raises the size: with size 10, 4 bytes at offset 8 make it 12, while
  // 4 bytes at offset 2 leave it at 10.
  if (offset + bytes.size() > size_)
    size_ = offset + bytes.size();
  return {};
}

// Fills `into` as far as the file allows, so a short count means the end was reached, not an
// interrupted read. An offset at or past size_ gives 0.
Result<size_t> SpoolFile::readAt(std::uint64_t offset, std::span<BYTE> into) const {
  size_t done = 0;
  while (done < into.size() && offset + done < size_) {
    ssize_t got = ::pread(fd_.get(), into.data() + done, into.size() - done,
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return spoolFailure(path_, "pread", errno);
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<void> SpoolFile::resize(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0)
    return spoolFailure(path_, "ftruncate", errno);
  // Updated only after ftruncate succeeds, so a failure leaves the recorded size as it was.
  size_ = size;
  return {};
}

// Needed after the file's length has changed by some way other than writeAt or resize, which size_
// would not reflect.
Result<void> SpoolFile::refreshSize() {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0)
    return spoolFailure(path_, "fstat", errno);
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

// Compares sizes first, then one block of each file at a time, so memory use does not grow with
// the message.
Result<bool> SpoolFile::sameBytes(const SpoolFile& other) const {
  if (size_ != other.size_)
    return false;
  std::vector<BYTE> mine(kBlock), theirs(kBlock);
  for (std::uint64_t at = 0; at < size_; at += kBlock) {
    auto a = readAt(at, mine);
    if (!a)
      return a.failure();
    auto b = other.readAt(at, theirs);
    if (!b)
      return b.failure();
    // Only the first *a bytes are compared, since the rest of the buffers may hold bytes of the
    // block before.
    if (*a != *b || std::memcmp(mine.data(), theirs.data(), *a) != 0)
      return false;
    if (*a == 0)
      break;
  }
  return true;
}

} // namespace platform::smtp
