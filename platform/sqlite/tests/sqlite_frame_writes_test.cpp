// platform/sqlite/tests/sqlite_frame_writes_test.cpp - a commit's WAL frames in one write
//
// Through the frame-writing VFS a commit costs a write system call per 128 KiB of its pages
// instead of two per page, and its WAL is the one SQLite writes: a copy of the files taken right after the
// commit (as a killed process leaves them, nothing checkpointed) recovers every row, and
// another connection on the system's VFS reads them while the writer goes on. A large
// value's pages, read in order, cost a read system call per 64 KiB, and a transaction
// never gets a page another transaction read ahead once another connection changed it.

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

// Read or write system calls this process has made so far.
long long ioCalls(const char *which) {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == which)
      return value;
  }
  return -1;
}
long long writeCalls() { return ioCalls("syscw:"); }
long long readCalls() { return ioCalls("syscr:"); }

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

// The value of the table's one row, read on `db`.
std::string readValue(sqlite3 *db) {
  std::string value;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    value.assign(static_cast<const char *>(sqlite3_column_blob(s, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(s, 0)));
  sqlite3_finalize(s);
  return value;
}

TEST(FrameWrites, PagesReadInOrderComeFromOneReadAndNoLaterTransactionSeesThemStale) {
  ASSERT_NE(platform::sqlite::frameWritesVfsName(), nullptr);
  if (readCalls() < 0)
    GTEST_SKIP() << "no read counts in /proc/self/io here";
  std::random_device seed;
  const fs::path dir = fs::temp_directory_path() / ("read-ahead-" + std::to_string(seed()));
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string path = (dir / "ahead.db").string();
  constexpr int kValueBytes = 1 << 20;
  std::mt19937 random(seed());
  auto randomBytes = [&] {
    std::string bytes(kValueBytes, '\0');
    for (char &c : bytes)
      c = static_cast<char>(random());
    return bytes;
  };
  const std::string first = randomBytes();
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB)");
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(x) VALUES(?)", -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(insert, 1, first.data(), kValueBytes, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
  }
  // The value's 256 pages, read from the file, not the WAL.
  struct Case {
    const char *label;
    const char *vfs;
    long long fewestReads, mostReads;
  } cases[] = {
      {"system VFS", nullptr, 250, 400},
      {"frame writes", platform::sqlite::frameWritesVfsName(), 16, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, c.vfs), SQLITE_OK);
    const long long before = readCalls();
    EXPECT_EQ(readValue(db), first);
    const long long reads = readCalls() - before;
    EXPECT_GE(reads, c.fewestReads);
    EXPECT_LE(reads, c.mostReads);
    sqlite3_close(db);
  }
  // Another connection changes a page the reader read ahead (a second table's, right
  // behind the value's pages) and copies it into the file; the reader's next transaction
  // reads that page first, out of order, and must get it as it is now. Values of a range
  // of sizes put that page at every place in what was read ahead.
  int checked = 0;
  for (int valueBytes = 100 << 10; valueBytes < (100 << 10) + 16 * 4096; valueBytes += 3000) {
    SCOPED_TRACE(valueBytes);
    const std::string small = (dir / ("small-" + std::to_string(valueBytes) + ".db")).string();
    const std::string value = randomBytes().substr(0, static_cast<size_t>(valueBytes));
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(small.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    exec(writer, "PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB)");
    sqlite3_stmt *insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer, "INSERT INTO t(x) VALUES(?)", -1, &insert, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(insert, 1, value.data(), valueBytes, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    exec(writer, "CREATE TABLE u(y TEXT); INSERT INTO u(y) VALUES('before');"
                 "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3 *reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(small.c_str(), &reader, SQLITE_OPEN_READWRITE,
                              platform::sqlite::frameWritesVfsName()),
              SQLITE_OK);
    EXPECT_EQ(readValue(reader), value);
    exec(writer, "UPDATE u SET y='after'; PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_stmt *select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT y FROM u", -1, &select, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(select, 0)), "after");
    sqlite3_finalize(select);
    EXPECT_EQ(readValue(reader), value);
    sqlite3_close(reader);
    sqlite3_close(writer);
    ++checked;
  }
  EXPECT_GT(checked, 16);
  fs::remove_all(dir);
}

} // namespace
