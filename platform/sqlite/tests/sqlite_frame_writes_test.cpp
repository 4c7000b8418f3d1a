// platform/sqlite/tests/sqlite_frame_writes_test.cpp - a commit's WAL frames in one write
//
// Through the frame-writing VFS a commit costs a write system call per 128 KiB of its pages
// instead of two per page, and its WAL is the one SQLite writes: a copy of the files taken right after the
// commit (as a killed process leaves them, nothing checkpointed) recovers every row, and
// another connection on the system's VFS reads them while the writer goes on.

#include "platform/sqlite/sqlite_frame_writes.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Write system calls this process has made so far.
long long writeCalls() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == "syscw:")
      return value;
  }
  return -1;
}

void exec(sqlite3 *db, const char *sql) {
  char *error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

long long countRows(const std::string &path, const char *vfs) {
  sqlite3 *db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs) == SQLITE_OK) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM t WHERE length(x)=3000 AND "
                           "(SELECT integrity_check FROM pragma_integrity_check)='ok'",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      rows = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

TEST(FrameWrites, ACommitWritesItsPagesTogetherAndItsLogRecoversWhole) {
  ASSERT_NE(platform::sqlite::frameWritesVfsName(), nullptr);
  if (writeCalls() < 0)
    GTEST_SKIP() << "no write counts in /proc/self/io here";
  std::random_device seed;
  const fs::path dir = fs::temp_directory_path() / ("frame-writes-" + std::to_string(seed()));
  ASSERT_TRUE(fs::create_directory(dir));
  constexpr int kRows = 300; // a page each, and more: 1.2 MB of frames a commit
  struct Case {
    const char *label;
    const char *vfs;
    double mostWritesPerRow, leastWritesPerRow;
  } cases[] = {
      {"system VFS", nullptr, 10, 1.9},
      {"frame writes", platform::sqlite::frameWritesVfsName(), 0.1, 0.02},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = (dir / (std::string(c.vfs ? "frames" : "system") + ".db")).string();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, c.vfs),
              SQLITE_OK);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
             "CREATE TABLE t(x BLOB)");
    // Two commits: the second writes behind the first in the same log.
    for (int commit = 0; commit < 2; ++commit) {
      exec(db, "BEGIN");
      sqlite3_stmt *insert = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(x) VALUES(randomblob(3000))", -1, &insert,
                                   nullptr),
                SQLITE_OK);
      for (int i = 0; i < kRows; ++i) {
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      const long long before = writeCalls();
      exec(db, "COMMIT");
      const long long writes = writeCalls() - before;
      EXPECT_LE(writes, kRows * c.mostWritesPerRow);
      EXPECT_GE(writes, kRows * c.leastWritesPerRow);
    }
    // What a killed writer leaves: the file and its log as they are, nothing checkpointed.
    const std::string copy = path + ".copy";
    fs::copy_file(path, copy);
    fs::copy_file(path + "-wal", copy + "-wal");
    EXPECT_EQ(countRows(copy, nullptr), 2 * kRows);
    // A reader on the system's VFS beside the writer.
    EXPECT_EQ(countRows(path, nullptr), 2 * kRows);
    sqlite3_close(db);
    EXPECT_EQ(countRows(path, c.vfs), 2 * kRows);
  }
  fs::remove_all(dir);
}

} // namespace
