// platform/mapi/staged_data_impl.h - property data written aside until its object is saved
//
// A stream opened for writing on a property collects its bytes here; when the stream is
// committed the data becomes the property's pending value, and the message's save
// copies it into the store database. Small data stays in memory; past 1 MB it moves to
// an unnamed file in the machine's temp folder, so memory stays flat for large
// attachments and nothing is left behind if the process dies.
// Beneath: open(O_TMPFILE) (mkstemp and unlink where the file system lacks it), pread,
//   pwrite, ftruncate.
// Failures: STG_E_MEDIUMFULL, STG_E_WRITEFAULT, STG_E_READFAULT, E_OUTOFMEMORY; the
//   failing call is written once as a diagnostic.
// Locking: each object serialises its own calls with its mutex (a leaf lock).
#pragma once

#include "platform/base/types.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::mapi {

class StagedData {
public:
  StagedData() = default;
  StagedData(const StagedData &) = delete;
  StagedData &operator=(const StagedData &) = delete;
  ~StagedData();

  // Writes at `offset`, filling a gap before it with zeros.
  HRESULT write(std::uint64_t offset, const void *data, size_t size);
  // Reads up to `size` bytes at `offset`; fewer at the end.
  HRESULT read(std::uint64_t offset, void *data, size_t size, size_t *done) const;
  HRESULT resize(std::uint64_t size);
  std::uint64_t size() const;

  // The memory threshold past which data moves to a file.
  static constexpr size_t kMemoryLimit = 1 << 20;

private:
  HRESULT spill(); // called with mutex_ held

  mutable std::mutex mutex_;
  std::string memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

} // namespace platform::mapi
