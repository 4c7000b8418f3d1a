// platform/com/stream.cpp - memory and file streams behind one IStream implementation
//
// A stream object is a seek pointer over a shared store (memory bytes or an open
// file); Clone makes another pointer over the same store. The store's mutex guards its
// bytes and size; a stream object's position is guarded by the same mutex, so clones
// used on several threads stay consistent. CopyTo never holds the mutex while it
// writes to the target, which may be a clone of the source.
// Beneath: open/pread/pwrite/ftruncate/fstat/unlink for file stores.

#include "platform/com/stream.h"

#include "platform/base/clock.h"
#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"
#include "platform/win/path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::com {
namespace {

// Memory streams hold at most what a 32-bit size can say, as HGLOBAL streams do.
constexpr std::uint64_t kMaxMemoryStreamBytes = 0xFFFFFFFFull;
constexpr ULONG kCopyChunk = 64 * 1024;

// Turns errno from a failed file call into the nearest storage code; the caller's `fallback`
// covers the rest, such as STG_E_READFAULT after pread. ELOOP is in the access-denied group
// because opening with O_NOFOLLOW gives it when the final component is a symbolic link.
HRESULT storageErrorFromErrno(int err, HRESULT fallback) {
  switch (err) {
  case ENOENT: return STG_E_FILENOTFOUND;
  case ENOTDIR: return STG_E_PATHNOTFOUND;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
  case ELOOP: return STG_E_ACCESSDENIED;
  case EEXIST: return STG_E_FILEALREADYEXISTS;
  case EMFILE:
  case ENFILE: return STG_E_TOOMANYOPENFILES;
  case ENOSPC:
  case EFBIG:
  case EDQUOT: return STG_E_MEDIUMFULL;
  case ENOMEM: return E_OUTOFMEMORY;
  default: return fallback;
  }
}

// Callers copy errno into a local before coming here, since building and writing the line may
// change it before it is mapped to an HRESULT.
void reportFailure(const std::string &path, const char *call, int err) {
  std::string line = "com: stream: " + path + ": " + call + " failed: " + std::strerror(err);
  diagnostic(line);
}

// Counts in 100-nanosecond ticks from the FILETIME epoch, then splits the 64-bit sum into two
// 32-bit halves. A time of 1.5 s after the Unix epoch adds 10,000,000 + 5,000,000 = 15,000,000
// ticks to the epoch offset.
FILETIME fileTimeOf(const timespec &when) {
  std::uint64_t value = platform::kFileTimeUnixEpoch + std::uint64_t(when.tv_sec) * 10000000ull +
                        std::uint64_t(when.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// The shared half of a stream: data and size, but no seek pointer. Implementations take no lock
// themselves; StreamObject locks `mutex` around each call. On failure, `*read` or `*written` still
// tells how many bytes moved before the error, and StreamObject advances its position by that
// number.
class StreamStore {
public:
  virtual ~StreamStore() = default;
  // Each runs with `mutex` held by the caller.
  virtual HRESULT readAt(std::uint64_t offset, void *buffer, ULONG count, ULONG *read) = 0;
  virtual HRESULT writeAt(std::uint64_t offset, const void *buffer, ULONG count,
                          ULONG *written) = 0;
  virtual HRESULT size(std::uint64_t *size) = 0;
  virtual HRESULT resize(std::uint64_t size) = 0;
  virtual HRESULT stat(STATSTG *stat, DWORD flags) = 0;
  virtual bool writable() const = 0;

  std::mutex mutex; // guards the store's data and every position over it
};

class MemoryStore final : public StreamStore {
public:
  explicit MemoryStore(std::span<const BYTE> initial) : bytes_(initial.begin(), initial.end()) {}

  HRESULT readAt(std::uint64_t offset, void *buffer, ULONG count, ULONG *read) override {
    *read = 0;
    // Seeking past the end is allowed, so the offset may lie beyond the data. Returning here also
    // keeps the unsigned subtraction below from wrapping: with 10 bytes held, offset 8 and count 5
    // copy 2 bytes, and offset 12 copies none.
    if (offset >= bytes_.size())
      return S_OK;
    auto n = static_cast<ULONG>(std::min<std::uint64_t>(count, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    *read = n;
    return S_OK;
  }
  HRESULT writeAt(std::uint64_t offset, const void *buffer, ULONG count, ULONG *written) override {
    *written = 0;
    std::uint64_t end = offset + count;
    if (end > kMaxMemoryStreamBytes)
      return STG_E_MEDIUMFULL;
    // Growing to `end` first fills any gap with zeros. With 4 bytes held, writing 2 at offset 10
    // resizes to 12, so bytes 4 to 9 read as zero. If growth fails, nothing is written and
    // `*written` stays 0.
    if (end > bytes_.size()) {
      HRESULT hr = resize(end);
      if (FAILED(hr))
        return hr;
    }
    if (count > 0)
      std::memcpy(bytes_.data() + offset, buffer, count);
    *written = count;
    return S_OK;
  }
  HRESULT size(std::uint64_t *size) override {
    *size = bytes_.size();
    return S_OK;
  }
  HRESULT resize(std::uint64_t size) override {
    if (size > kMaxMemoryStreamBytes)
      return STG_E_MEDIUMFULL;
    // The allocation failure is caught here so that it leaves as an HRESULT and does not cross the
    // COM interface as an exception. The vector's old contents survive a failed growth.
    try {
      bytes_.resize(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  // A memory stream has no name or times, so `pwcsName` stays null and the times stay zero,
  // whatever the flags.
  HRESULT stat(STATSTG *stat, DWORD) override {
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    stat->grfMode = STGM_READWRITE;
    return S_OK;
  }
  bool writable() const override { return true; }

private:
  std::vector<BYTE> bytes_;
};

class FileStore final : public StreamStore {
public:
  // Takes ownership of `fd`, which the destructor closes. `mode` is kept because later calls
  // decide from it whether reading and writing are allowed and whether the file goes at the end.
  FileStore(int fd, std::string path, DWORD mode) : fd_(fd), path_(std::move(path)), mode_(mode) {}
  // Runs when the last stream object sharing this store lets go, so STGM_DELETEONRELEASE waits for
  // every clone. The file is removed by path, and a failure can only be reported, as nobody is
  // left to receive a code.
  ~FileStore() override {
    ::close(fd_);
    if ((mode_ & STGM_DELETEONRELEASE) && ::unlink(path_.c_str()) != 0)
      reportFailure(path_, "unlink", errno);
  }

  HRESULT readAt(std::uint64_t offset, void *buffer, ULONG count, ULONG *read) override {
    *read = 0;
    if ((mode_ & 0x3) == STGM_WRITE)
      return STG_E_ACCESSDENIED;
    auto *out = static_cast<unsigned char *>(buffer);
    // pread may return fewer bytes than asked, so the loop goes on until the count is met or it
    // returns 0 at the end of the file. A call interrupted by a signal is repeated. The explicit
    // offset leaves the descriptor's own file position unused, so clones sharing it do not disturb
    // each other.
    while (*read < count) {
      ssize_t n = ::pread(fd_, out + *read, count - *read, static_cast<off_t>(offset + *read));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        int err = errno;
        reportFailure(path_, "pread", err);
        return storageErrorFromErrno(err, STG_E_READFAULT);
      }
      if (n == 0)
        break;
      *read += static_cast<ULONG>(n);
    }
    return S_OK;
  }
  HRESULT writeAt(std::uint64_t offset, const void *buffer, ULONG count, ULONG *written) override {
    *written = 0;
    if (!writable())
      return STG_E_ACCESSDENIED;
    const auto *in = static_cast<const unsigned char *>(buffer);
    while (*written < count) {
      ssize_t n =
          ::pwrite(fd_, in + *written, count - *written, static_cast<off_t>(offset + *written));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        // A pwrite that returns 0 sets no errno, so it is treated as a full medium. Ending here
        // also stops the loop from spinning without progress.
        int err = n < 0 ? errno : ENOSPC;
        reportFailure(path_, "pwrite", err);
        return storageErrorFromErrno(err, STG_E_WRITEFAULT);
      }
      *written += static_cast<ULONG>(n);
    }
    return S_OK;
  }
  HRESULT size(std::uint64_t *size) override {
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
      int err = errno;
      reportFailure(path_, "fstat", err);
      return storageErrorFromErrno(err, STG_E_READFAULT);
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return S_OK;
  }
  // Both growing and cutting go through ftruncate, which fills new space with zeros.
  HRESULT resize(std::uint64_t size) override {
    if (!writable())
      return STG_E_ACCESSDENIED;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      int err = errno;
      reportFailure(path_, "ftruncate", err);
      return storageErrorFromErrno(err, STG_E_WRITEFAULT);
    }
    return S_OK;
  }
  HRESULT stat(STATSTG *stat, DWORD flags) override {
    struct stat info;
    if (::fstat(fd_, &info) != 0) {
      int err = errno;
      reportFailure(path_, "fstat", err);
      return storageErrorFromErrno(err, STG_E_READFAULT);
    }
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = static_cast<ULONGLONG>(info.st_size);
    stat->mtime = fileTimeOf(info.st_mtim);
    stat->ctime = fileTimeOf(info.st_ctim);
    stat->atime = fileTimeOf(info.st_atim);
    // STGM_CREATE describes how the file was opened and not the state of the stream, so it is left
    // out of the reported mode.
    stat->grfMode = mode_ & ~STGM_CREATE;
    if (!(flags & STATFLAG_NONAME)) {
      // Only the last path component is reported: "/tmp/a.txt" gives "a.txt". With no slash,
      // find_last_of returns npos, and npos + 1 wraps to 0, which takes the whole path.
      std::string name = path_.substr(path_.find_last_of('/') + 1);
      std::u16string wide = utf8ToWide(name);
      // The name is allocated with CoTaskMemAlloc because the caller frees it. The extra element
      // holds the terminating zero.
      auto *text = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
      if (!text)
        return E_OUTOFMEMORY;
      std::copy(wide.begin(), wide.end(), text);
      text[wide.size()] = 0;
      stat->pwcsName = text;
    }
    return S_OK;
  }
  bool writable() const override { return (mode_ & (STGM_WRITE | STGM_READWRITE)) != 0; }

private:
  int fd_;
  std::string path_;
  DWORD mode_;
};

// One seek pointer over a store that may be shared. The shared_ptr keeps the store alive while any
// clone exists, and each method that touches the position or the data locks the store's mutex, not
// one of its own.
class StreamObject final : public ComObject<StreamObject, IStream> {
public:
  StreamObject(std::shared_ptr<StreamStore> store, std::uint64_t position)
      : store_(std::move(store)), position_(position) {}

  STDMETHODIMP Read(void *buffer, ULONG count, ULONG *read) override {
    if (read)
      *read = 0;
    if (!buffer && count > 0)
      return STG_E_INVALIDPOINTER;
    std::lock_guard lock(store_->mutex);
    ULONG got = 0;
    HRESULT hr = count ? store_->readAt(position_, buffer, count, &got) : S_OK;
    // The position advances even when readAt failed partway, so it matches the bytes already
    // placed in the buffer and reported through `read`.
    position_ += got;
    if (read)
      *read = got;
    return hr;
  }
  STDMETHODIMP Write(const void *buffer, ULONG count, ULONG *written) override {
    if (written)
      *written = 0;
    if (!buffer && count > 0)
      return STG_E_INVALIDPOINTER;
    std::lock_guard lock(store_->mutex);
    if (!store_->writable())
      return STG_E_ACCESSDENIED;
    ULONG put = 0;
    HRESULT hr = S_OK;
    if (count > 0) {
      hr = store_->writeAt(position_, buffer, count, &put);
    } else {
      // A write of nothing past the end still extends the stream, as Windows does.
      std::uint64_t size = 0;
      // With size 10 and position 25, an empty write resizes the store to 25 and leaves the
      // position at 25. At or before the end it changes nothing.
      hr = store_->size(&size);
      if (SUCCEEDED(hr) && position_ > size)
        hr = store_->resize(position_);
    }
    position_ += put;
    if (written)
      *written = put;
    return hr;
  }
  // Works out the target in signed 64-bit arithmetic and stores it only once it is known to be
  // valid, so a failed seek leaves the position alone. With size 10 and STREAM_SEEK_END, a move of
  // -4 gives 6, while -11 gives -1 and is refused. There is no upper check against the size.
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) override {
    std::lock_guard lock(store_->mutex);
    std::int64_t base = 0;
    switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(position_); break;
    case STREAM_SEEK_END: {
      std::uint64_t size = 0;
      HRESULT hr = store_->size(&size);
      if (FAILED(hr))
        return hr;
      base = static_cast<std::int64_t>(size);
      break;
    }
    default: return STG_E_INVALIDFUNCTION;
    }
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
      return STG_E_INVALIDFUNCTION;
    position_ = static_cast<std::uint64_t>(target);
    if (newPosition)
      newPosition->QuadPart = position_;
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER newSize) override {
    std::lock_guard lock(store_->mutex);
    if (!store_->writable())
      return STG_E_ACCESSDENIED;
    // Sizes reach ftruncate as a signed off_t, and Seek computes with signed 64-bit values, so a
    // larger size could not be represented there.
    if (newSize.QuadPart > static_cast<ULONGLONG>(INT64_MAX))
      return STG_E_INVALIDFUNCTION;
    return store_->resize(newSize.QuadPart);
  }
  STDMETHODIMP CopyTo(IStream *target, ULARGE_INTEGER count, ULARGE_INTEGER *read,
                      ULARGE_INTEGER *written) override {
    if (read)
      read->QuadPart = 0;
    if (written)
      written->QuadPart = 0;
    if (!target)
      return STG_E_INVALIDPOINTER;
    std::vector<BYTE> chunk(kCopyChunk);
    std::uint64_t left = count.QuadPart;
    std::uint64_t totalRead = 0;
    std::uint64_t totalWritten = 0;
    HRESULT hr = S_OK;
    // Copies in pieces of at most 64 KiB until `count` is used up or the source ends; an early end
    // is success, with the totals showing how much moved. The source position moves by what was
    // read, so after a short or failed write it stands past the bytes the target accepted.
    while (left > 0) {
      auto want = static_cast<ULONG>(std::min<std::uint64_t>(left, kCopyChunk));
      ULONG got = 0;
      {
        // The lock covers the read alone. The mutex is not recursive, so holding it during
        // target->Write would deadlock when the target is a clone, whose Write locks the same
        // mutex.
        std::lock_guard lock(store_->mutex);
        hr = store_->readAt(position_, chunk.data(), want, &got);
        position_ += got;
      }
      totalRead += got;
      if (FAILED(hr) || got == 0)
        break;
      ULONG put = 0;
      hr = target->Write(chunk.data(), got, &put);
      totalWritten += put;
      if (FAILED(hr))
        break;
      if (put < got) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
      left -= got;
    }
    if (read)
      read->QuadPart = totalRead;
    if (written)
      written->QuadPart = totalWritten;
    return hr;
  }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return S_OK; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  STDMETHODIMP Stat(STATSTG *stat, DWORD flags) override {
    if (!stat)
      return STG_E_INVALIDPOINTER;
    std::lock_guard lock(store_->mutex);
    return store_->stat(stat, flags);
  }
  STDMETHODIMP Clone(IStream **clone) override {
    if (!clone)
      return STG_E_INVALIDPOINTER;
    *clone = nullptr;
    std::uint64_t position;
    {
      // The position is copied under the lock because another thread may be moving it. From then
      // on the two objects share data but move independently.
      std::lock_guard lock(store_->mutex);
      position = position_;
    }
    return createObject<StreamObject>(IID_IStream, reinterpret_cast<void **>(clone), store_,
                                      position);
  }

private:
  std::shared_ptr<StreamStore> store_;
  std::uint64_t position_; // guarded by store_->mutex
};

// Tells a missing folder from a missing file after open gave ENOENT for either. For "/x" the
// parent is "/", and a name without a slash counts as having one.
bool parentExists(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return true;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  return ::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Checks the arguments, resolves the name, opens the descriptor and wraps it in a store and a
// stream object. `*stream` is null on each failure after the pointer check. Until a FileStore
// exists this function must close `fd` itself; afterwards the store's destructor does.
HRESULT openFileStream(const std::string &name, DWORD mode, IStream **stream) {
  if (!stream)
    return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  if (name.empty())
    return STG_E_INVALIDNAME;
  auto resolved = platform::win::resolvePath(name);
  if (!resolved)
    return STG_E_PATHNOTFOUND;
  const std::string &path = *resolved;
  DWORD access = mode & 0x3;
  if (access == 0x3)
    return STG_E_INVALIDFLAG;
  int flags = O_CLOEXEC;
  flags |= access == STGM_READWRITE ? O_RDWR : access == STGM_WRITE ? O_WRONLY : O_RDONLY;
  if (mode & STGM_CREATE) {
    // Creating also truncates, which needs write access, so a read-only create is refused before
    // the file is touched.
    if (access == STGM_READ)
      return STG_E_INVALIDFLAG;
    flags |= O_CREAT | O_TRUNC | O_NOFOLLOW;
  }
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    int err = errno;
    reportFailure(path, "open", err);
    if (err == ENOENT && !parentExists(path))
      return STG_E_PATHNOTFOUND; // Windows tells a missing folder from a missing file
    return storageErrorFromErrno(err, STG_E_ACCESSDENIED);
  }
  struct stat info;
  // open succeeds on a directory when only reading is asked, so directories are turned away here.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return STG_E_ACCESSDENIED;
  }
  std::shared_ptr<StreamStore> store;
  try {
    store = std::make_shared<FileStore>(fd, path, mode);
  } catch (const std::bad_alloc &) {
    ::close(fd);
    return E_OUTOFMEMORY;
  }
  return createObject<StreamObject>(IID_IStream, reinterpret_cast<void **>(stream), store,
                                    std::uint64_t{0});
}

} // namespace

// Returns a null pointer when the store cannot be allocated, so callers must test the result
// before use.
ComPtr<IStream> createMemoryStream(std::span<const BYTE> initial) {
  ComPtr<IStream> stream;
  std::shared_ptr<StreamStore> store;
  try {
    store = std::make_shared<MemoryStore>(initial);
  } catch (const std::bad_alloc &) {
    return stream;
  }
  createObject<StreamObject>(IID_IStream, stream.putVoid(), store, std::uint64_t{0});
  return stream;
}

Result<ComPtr<IStream>> createFileStream(const std::string &path, DWORD mode) {
  ComPtr<IStream> stream;
  HRESULT hr = openFileStream(path, mode, stream.put());
  if (FAILED(hr))
    return fail(hr, "stream: " + path + ": cannot open");
  return stream;
}

// A short read does not end the loop; only a read of 0 bytes does. If a later read fails, the
// bytes gathered so far are dropped, though the stream's position has already moved.
Result<std::vector<BYTE>> readToEnd(IStream *stream) {
  if (!stream)
    return fail(E_POINTER, "stream: none");
  std::vector<BYTE> out;
  BYTE chunk[kCopyChunk];
  for (;;) {
    ULONG got = 0;
    HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
    if (FAILED(hr))
      return fail(hr, "stream: read failed");
    if (got == 0)
      return out;
    out.insert(out.end(), chunk, chunk + got);
  }
}

HRESULT writeAll(ISequentialStream *stream, std::span<const BYTE> bytes) {
  if (!stream)
    return E_POINTER;
  size_t done = 0;
  while (done < bytes.size()) {
    // The cap of 1 GiB keeps each request within a 32-bit ULONG. Without it, exactly 4 GiB left
    // would be cast to 0. With it, 3 GiB goes out in three writes if each one is accepted whole.
    auto want = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 0x40000000));
    ULONG put = 0;
    HRESULT hr = stream->Write(bytes.data() + done, want, &put);
    if (FAILED(hr))
      return hr;
    if (put == 0)
      return STG_E_MEDIUMFULL;
    done += put;
  }
  return S_OK;
}

// A move of 0 from STREAM_SEEK_CUR reads the position without changing it.
Result<ULONGLONG> seekStream(IStream *stream, LONGLONG move, DWORD origin) {
  if (!stream)
    return fail(E_POINTER, "stream: none");
  LARGE_INTEGER distance;
  distance.QuadPart = move;
  ULARGE_INTEGER position;
  position.QuadPart = 0;
  HRESULT hr = stream->Seek(distance, origin, &position);
  if (FAILED(hr))
    return fail(hr, "stream: seek failed");
  return position.QuadPart;
}

} // namespace platform::com

HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL, IStream **stream) {
  if (!stream)
    return E_INVALIDARG;
  *stream = nullptr;
  if (memory)
    return E_INVALIDARG;
  // A null result is the only sign of failure here, hence the single error code. detach then hands
  // the reference to the caller, who must release it.
  platform::com::ComPtr<IStream> made = platform::com::createMemoryStream();
  if (!made)
    return E_OUTOFMEMORY;
  *stream = made.detach();
  return S_OK;
}

HRESULT SHCreateStreamOnFileA(LPCSTR file, DWORD grfMode, IStream **stream) {
  if (!file)
    return STG_E_INVALIDPOINTER;
  return platform::com::openFileStream(file, grfMode, stream);
}

HRESULT SHCreateStreamOnFileW(LPCWSTR file, DWORD grfMode, IStream **stream) {
  if (!file)
    return STG_E_INVALIDPOINTER;
  return platform::com::openFileStream(platform::com::wideToUtf8(file), grfMode, stream);
}
