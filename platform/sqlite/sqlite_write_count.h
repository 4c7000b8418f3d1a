// platform/sqlite/sqlite_write_count.h - a count of one database file's commits, shared by every process
//
// Telling whether another connection changed a WAL database costs SQLite a read
// transaction, two locking calls on the shared-memory file, which under load cost as much
// as the read a cache would save. So the writers of a store also keep a count in a small
// file beside the database ("<database>-writes", one 64-bit number) that every
// connection maps: a writer adds one after each commit, and a reader looks at the number
// without a system call. A reader that loads the count and then reads sees every write
// that had committed before the load, and any write that commits later moves the count
// past what it loaded, so a value kept with the count it was read at is stale only once
// the count moved. A transaction's commit also adds one just before its COMMIT, so that
// a writer killed between its COMMIT and the bump after it still moved the count.
// The file gets the database's mode and, when root makes it, the database's owner (as
// SQLite does for its -wal and -shm files), so the accounts that write the database can
// bump it. A connection that may only read maps it read-only, or does without it when it
// is missing or unusable; a writer that cannot map it for writing fails to open, since
// its writes would go unseen by the readers that rely on it.
// Beneath: open(2) with O_NOFOLLOW, fstat(2), ftruncate(2), fchmod(2), fchown(2) and a shared
//   mmap(2).
// Failures: open() gives 0 or the errno; nothing else fails.
// Security: the file is trusted as much as the database beside it (both are writable by
//   the same accounts): a link or anything but a regular file in its place is refused.
#pragma once

#include <cstdint>
#include <string>

namespace platform::sqlite {

class SqliteWriteCount {
public:
  SqliteWriteCount() = default;
  ~SqliteWriteCount();
  SqliteWriteCount(const SqliteWriteCount&) = delete;
  SqliteWriteCount& operator=(const SqliteWriteCount&) = delete;

  // Maps "<databasePath>-writes" (once; a second call does nothing). A writer makes it
  // when missing with the mode of `databasePath` and, as root, its owner. 0 or the errno
  // of the failing step (ENOENT for a reader whose file is missing; EINVAL for a file too
  // short or not regular). Blocks only on the file system.
  int open(const std::string& databasePath, bool writer);

  bool isMapped() const { return count_ != nullptr; }
  bool isWritable() const { return writable_; }
  // The count now (0 when not mapped). No lock, no system call.
  std::uint64_t value() const;
  // Adds one when mapped for writing; otherwise nothing.
  void bump();

  static std::string pathFor(const std::string& databasePath) { return databasePath + "-writes"; }

private:
  std::uint64_t* count_ = nullptr; // in a shared mapping of the file
  bool writable_ = false;
};

} // namespace platform::sqlite
