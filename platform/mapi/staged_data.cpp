// platform/mapi/staged_data.cpp - written-aside property data in memory or an unnamed file

#include "platform/mapi/staged_data_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/com_error.h"
#include "platform/win/machine_root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::mapi {
namespace {

#ifndef STG_E_MEDIUMFULL
// Keeps a growable run of bytes in a string until it would pass the memory limit, then in an
// unnamed file. A negative fd_ means memory; once spill has set it, the object stays on the file
// even if it shrinks. Public calls take the mutex first, and writes and resizes update size_ last,
// so a failed call leaves the recorded size as it was.
#define STG_E_MEDIUMFULL (static_cast<HRESULT>(0x80030070L))
#endif
#ifndef STG_E_WRITEFAULT
#define STG_E_WRITEFAULT (static_cast<HRESULT>(0x8003001DL))
#endif
#ifndef STG_E_READFAULT
#define STG_E_READFAULT (static_cast<HRESULT>(0x8003001EL))
#endif

// The error number comes in as an argument because writing the diagnostic may change errno. A full
// disk, an exceeded quota and a file size limit all count as a full medium.
HRESULT fileFailure(const char* call, int err) {
  diagnostic(std::string("mapi: staged data: ") + call + ": " + std::strerror(err));
  if (err == ENOSPC || err == EDQUOT || err == EFBIG)
    return STG_E_MEDIUMFULL;
  return STG_E_WRITEFAULT;
}

// An unnamed read/write file in the machine's temp folder (or the system's).
int openUnnamedFile() {
  // The folders are tried in order, so /tmp serves only when no file can be made in the first.
  std::vector<std::string> folders{win::machinePath("temp"), "/tmp"};
  for (const std::string& folder : folders) {
    ::mkdir(folder.c_str(), 0700);
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
      return fd;
#endif
    // mkostemp writes the chosen name into this string, and the unlink needs that name.
    std::string pattern = folder + "/mapi-staged-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(pattern.c_str());
      return fd;
    }
  }
  return -1;
}

} // namespace

StagedData::~StagedData() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Copies memory_ to a new file and switches over only when all of it is written. On failure the
// file is closed, and memory_ and fd_ are unchanged, so the data is still readable.
HRESULT StagedData::spill() {
  int fd = openUnnamedFile();
  if (fd < 0)
    return fileFailure("open", errno);
  size_t done = 0;
  while (done < memory_.size()) {
    ssize_t n = ::pwrite(fd, memory_.data() + done, memory_.size() - done,
                         static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    // A write that makes no progress is treated as a full disk; otherwise the loop could spin
    // forever.
    if (n <= 0) {
      HRESULT hr = fileFailure("pwrite", n < 0 ? errno : ENOSPC);
      ::close(fd);
      return hr;
    }
    done += static_cast<size_t>(n);
  }
  fd_ = fd;
  // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
  std::string().swap(memory_);
  return S_OK;
}

HRESULT StagedData::write(std::uint64_t offset, const void* data, size_t size) {
  std::lock_guard lock(mutex_);
  std::uint64_t end = offset + size;
  // The end of the write decides, not its size: 10 bytes at 1048570 end at 1048580, past 1048576,
  // and cause the move. Ending exactly at the limit stays in memory.
  if (fd_ < 0 && end > kMemoryLimit)
    if (HRESULT hr = spill(); FAILED(hr))
      return hr;
  if (fd_ < 0) {
    try {
      // Written at the end (a stream's writes one after another): appended, not first
      // zeroed and then copied over.
      if (offset == memory_.size()) {
        if (size)
          memory_.append(static_cast<const char*>(data), size);
      } else {
        // With 4 bytes held, writing 3 at offset 10 grows the string to 13 and leaves bytes 4 to 9
        // zero.
        if (memory_.size() < end)
          memory_.resize(static_cast<size_t>(end), '\0');
        if (size)
          std::memcpy(memory_.data() + offset, data, size);
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  } else {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return fileFailure("pwrite", n < 0 ? errno : ENOSPC);
      done += static_cast<size_t>(n);
    }
  }
  // Overwriting inside the data keeps the size. A zero-length write past the end still raises it.
  size_ = std::max(size_, end);
  return S_OK;
}

HRESULT StagedData::read(std::uint64_t offset, void* data, size_t size, size_t* done) const {
  std::lock_guard lock(mutex_);
  *done = 0;
  // Reading at or past the end succeeds with a count of zero.
  if (offset >= size_)
    return S_OK;
  // With 100 bytes held, asking for 50 at offset 90 yields 10.
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(size, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(data, memory_.data() + offset, want);
    *done = want;
    return S_OK;
  }
  char* p = static_cast<char*>(data);
  while (*done < want) {
    ssize_t n = ::pread(fd_, p + *done, want - *done, static_cast<off_t>(offset + *done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      diagnostic(std::string("mapi: staged data: pread: ") + std::strerror(errno));
      return STG_E_READFAULT;
    }
    if (n == 0) {
      // The file is never shorter than size_ (it is extended by every write/resize).
      std::memset(p + *done, 0, want - *done);
      *done = want;
      break;
    }
    *done += static_cast<size_t>(n);
  }
  return S_OK;
}

// Cuts the data or extends it with zeros, in memory or in the file. Growing past the limit spills
// first, so ftruncate then sets the new length.
HRESULT StagedData::resize(std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 && size > kMemoryLimit)
    if (HRESULT hr = spill(); FAILED(hr))
      return hr;
  if (fd_ < 0) {
    try {
      memory_.resize(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  } else if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return fileFailure("ftruncate", errno);
  }
  size_ = size;
  return S_OK;
}

std::uint64_t StagedData::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

} // namespace platform::mapi
