// platform/sqlite/tests/sqlite_database_test.cpp - the shared SQLite holders
//
// The file's mode whatever the umask, a link in its place, a folder that cannot be
// made, transactions ended by commit, rollback and scope end, a writer waiting for
// another connection's write lock (and giving up with a zero time-out), empty values
// bound as values, the one diagnostic line of a failed step, and an account that may
// only read a database its owner closed.

#include "platform/sqlite/sqlite_database.h"

#include "platform/base/entry_guard.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteOpenOptions;
using platform::sqlite::SqliteOpenStep;
using platform::sqlite::SqliteStatement;
using platform::sqlite::SqliteTransaction;

using Mode = SqliteTransaction::Mode;

// Each test gets a new folder of its own, so no database, log or link from one test can meet
// another's.
class Sqlite : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-sqlite.XXXXXX").string();
    // mkdtemp writes the real name over the six X's in the string's own buffer, so `pattern` is
    // the path afterwards. If it fails, top_ stays empty, the test body is skipped, and TearDown
    // has nothing to remove.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    top_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
  }

  // lstat looks at a link itself, not its target. A missing path gives 0, which matches none of
  // the modes the tests expect; the mask drops the file type and set-id bits.
  static unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      return 0;
    return info.st_mode & 0777;
  }

  // A database at `path` with one table t(v) ready.
  static void makeTable(SqliteDatabase& db) {
    // A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(db.open({}), SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE IF NOT EXISTS t(v NOT NULL)"), SQLITE_OK);
  }

  // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot stand in a
  // function that gives one.
  static std::int64_t rowCount(SqliteDatabase& db) {
    SqliteStatement count(db, "SELECT COUNT(*) FROM t");
    EXPECT_EQ(count.step(), SQLITE_ROW);
    return count.integer(0);
  }

  std::string top_;
};

TEST_F(Sqlite, AFileModeHoldsWhateverTheUmask) {
  std::string path = top_ + "/store/parts/data.db";
  // Under this mask a plain create with 0640 would end as 0600 (0640 & ~077). The mask belongs to
  // the whole process, so it is put back before the first ASSERT can leave the test.
  mode_t saved = ::umask(077);
  {
    SqliteDatabase db("test", path);
    SqliteOpenOptions options;
    options.fileMode = 0640;
    int rc = db.open(options);
    ::umask(saved);
    ASSERT_EQ(rc, SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE t(v)"), SQLITE_OK);
    EXPECT_EQ(modeOf(path), 0640u) << "got the file's mode, want 0640";
    // Looked at while `db` is still open, because the last connection to close normally removes
    // the log.
    EXPECT_EQ(modeOf(path + "-wal"), 0640u) << "got the log's mode, want the file's";
  }
  // An existing file keeps the mode it has.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  SqliteDatabase again("test", path);
  SqliteOpenOptions options;
  options.fileMode = 0640;
  ASSERT_EQ(again.open(options), SQLITE_OK);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(Sqlite, ALinkInTheFilesPlaceIsNotFollowed) {
  std::string target = top_ + "/elsewhere.db";
  std::string path = top_ + "/data.db";
  // The target does not exist, so following the link would create it; that is what the last check
  // looks for.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  SqliteDatabase db("test", path);
  SqliteOpenOptions options;
  options.fileMode = 0640;
  // O_EXCL takes the link for an existing file; SQLite then refuses to follow it.
  int rc = db.open(options);
  // SQLite may give an extended code, whose low byte is the primary one: 1550 (14 + 6 * 256) masks
  // to 14, SQLITE_CANTOPEN.
  EXPECT_EQ(rc & 0xFF, SQLITE_CANTOPEN) << "got " << rc;
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link's target was made";
}

TEST_F(Sqlite, AFolderThatCannotBeMadeIsSaidSo) {
  // The temporary stream closes at the end of this statement, which leaves a regular file where
  // the database path needs a folder.
  std::ofstream(top_ + "/plain") << "not a folder";
  SqliteDatabase db("test", top_ + "/plain/sub/data.db");
  EXPECT_EQ(db.open({}), SQLITE_CANTOPEN);
  // SQLITE_CANTOPEN alone could come from the folder or from the file; the recorded step tells
  // which.
  EXPECT_EQ(db.osFailure().step, SqliteOpenStep::Folder);
  EXPECT_EQ(db.osFailure().error, ENOTDIR) << "got errno " << db.osFailure().error;
}

TEST_F(Sqlite, FoldersAreMadeWithTheirModes) {
  // With no mask the folders show exactly the modes asked for: folderMode for the one that holds
  // the file (b), parentMode for the one above it (a).
  mode_t saved = ::umask(0);
  SqliteDatabase db("test", top_ + "/a/b/data.db");
  SqliteOpenOptions options;
  options.folderMode = 0750;
  options.parentMode = 0711;
  int rc = db.open(options);
  ::umask(saved);
  ASSERT_EQ(rc, SQLITE_OK);
  EXPECT_EQ(modeOf(top_ + "/a"), 0711u);
  EXPECT_EQ(modeOf(top_ + "/a/b"), 0750u);
}

TEST_F(Sqlite, ATransactionKeepsItsRowsOnlyWhenCommitted) {
  enum class End { Commit, Rollback, ScopeEnd };
  struct Case {
    const char* name;
    End end;
    std::int64_t rows;
  } cases[] = {
      {"commit", End::Commit, 1},
      {"rollback", End::Rollback, 0},
      {"scope end", End::ScopeEnd, 0},
  };
  SqliteDatabase db("test", top_ + "/data.db");
  makeTable(db);
  for (const Case& c : cases) {
    // The row committed by the first case would otherwise be counted in the next ones, which want
    // 0.
    ASSERT_EQ(db.exec("DELETE FROM t"), SQLITE_OK);
    {
      SqliteTransaction txn(db, Mode::Immediate);
      ASSERT_EQ(txn.begun(), SQLITE_OK) << c.name;
      ASSERT_EQ(db.exec("INSERT INTO t VALUES(1)"), SQLITE_OK) << c.name;
      // ScopeEnd takes neither branch, so the transaction is left to its destructor at the end of
      // the block. The rows are counted after that block for this reason.
      if (c.end == End::Commit) {
        EXPECT_EQ(txn.commit(), SQLITE_OK) << c.name;
      } else if (c.end == End::Rollback) {
        EXPECT_EQ(txn.rollback(), SQLITE_OK) << c.name;
      }
    }
    EXPECT_EQ(rowCount(db), c.rows) << c.name << ": got rows, want " << c.rows;
    // No transaction is left open behind the holder.
    EXPECT_EQ(db.exec("BEGIN; COMMIT"), SQLITE_OK) << c.name;
  }
}

TEST_F(Sqlite, AWriterWaitsForAnotherConnectionsLock) {
  std::string path = top_ + "/data.db";
  SqliteDatabase first("test", path);
  makeTable(first);
  // Immediate takes the write lock at BEGIN, so the others are shut out even before the INSERT
  // below.
  SqliteTransaction held(first, Mode::Immediate);
  ASSERT_EQ(held.begun(), SQLITE_OK);
  ASSERT_EQ(first.exec("INSERT INTO t VALUES('first')"), SQLITE_OK);

  // Without a time-out the second writer is turned away at once.
  SqliteDatabase impatient("test", path);
  SqliteOpenOptions noWait;
  noWait.busyTimeoutMs = 0;
  ASSERT_EQ(impatient.open(noWait), SQLITE_OK);
  {
    SqliteTransaction refused(impatient, Mode::Immediate);
    EXPECT_EQ(refused.begun() & 0xFF, SQLITE_BUSY) << "got " << refused.begun();
  }

  // With one it waits until the first commits, then writes after it.
  SqliteDatabase patient("test", path);
  SqliteOpenOptions wait;
  // Far longer than the lock is held here, so a slow machine does not turn the wait into
  // SQLITE_BUSY.
  wait.busyTimeoutMs = 20000;
  ASSERT_EQ(patient.open(wait), SQLITE_OK);
  // Only `starting` is read while both threads run, so only it is atomic. `begun` and `committed`
  // are read after join(), which orders them; -1 means that step was never reached.
  std::atomic<bool> starting{false};
  int begun = -1;
  int committed = -1;
  std::thread second([&] {
    starting = true;
    SqliteTransaction txn(patient, Mode::Immediate);
    begun = txn.begun();
    if (begun != SQLITE_OK)
      return;
    patient.exec("INSERT INTO t VALUES('second')");
    committed = txn.commit();
  });
  // The wait is bounded at 2000 sleeps of 1 ms, so a thread that never starts cannot hang the
  // loop.
  for (int i = 0; i < 2000 && !starting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the second writer time to meet the lock; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // EXPECT, not ASSERT: returning while `second` is still joinable would end the process through
  // std::terminate.
  EXPECT_EQ(held.commit(), SQLITE_OK);
  second.join();
  EXPECT_EQ(begun, SQLITE_OK);
  EXPECT_EQ(committed, SQLITE_OK);
  // Rowids grow with each insert here, so this order shows which writer came first.
  SqliteStatement order(first, "SELECT v FROM t ORDER BY rowid");
  std::vector<std::string> got;
  for (int i = 0; i < 10 && order.step() == SQLITE_ROW; ++i)
    got.push_back(order.text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

TEST_F(Sqlite, EmptyTextAndBytesBindAsValues) {
  SqliteDatabase db("test", top_ + "/data.db");
  makeTable(db);
  // A default string_view has a null data pointer, which SQLite's own bind calls take as NULL.
  // Column v is NOT NULL, so such a binding would fail the step.
  SqliteStatement insert(db, "INSERT INTO t VALUES(?1)");
  for (int i = 0; i < 2; ++i) {
    // SQLite refuses new bindings on a statement that was stepped and not reset; on the first pass
    // this changes nothing.
    insert.reset();
    if (i == 0)
      insert.bindText(1, std::string_view());
    else
      insert.bindBlob(1, std::string_view());
    EXPECT_EQ(insert.step(), SQLITE_DONE) << "an empty value was bound as NULL";
  }
  SqliteStatement types(db, "SELECT typeof(v), length(v) FROM t ORDER BY rowid");
  std::vector<std::string> got;
  // Two rows are due; the limit of four lets an extra one show and still ends the loop.
  while (got.size() < 4 && types.step() == SQLITE_ROW)
    got.push_back(types.text(0) + "/" + std::to_string(types.integer(1)));
  EXPECT_EQ(got, (std::vector<std::string>{"text/0", "blob/0"}));
}

// Runs `body` in a child process as uid/gid 65534; its exit status, or -1.
template <typename Body> int asNobody(Body&& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. Exit code 100 lies outside the caller's outcomes 0 to 4.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST_F(Sqlite, AnAccountThatMayOnlyReadOpensTheDatabaseWhenItsWalFilesAreKept) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to read as another account";
  // The values travel as the child's exit status, which carries eight bits.
  enum Outcome { Read = 0, NotOpened = 1, NotReadOnly = 2, NoRow = 3, Written = 4 };
  struct Case {
    bool keepWalFiles;
    // The reader's account cannot create files in a 0755 folder owned by root, so it depends on
    // the -wal and -shm files the owner left. Without them the open is expected to fail.
    int want;
  } cases[] = {{true, Read}, {false, NotOpened}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keepWalFiles ? "WAL files kept" : "WAL files not kept");
    std::string folder = top_ + (c.keepWalFiles ? "/kept" : "/dropped");
    std::string path = folder + "/data.db";
    SqliteOpenOptions options;
    options.folderMode = 0755;
    options.parentMode = 0755;
    options.fileMode = 0644;
    options.keepWalFiles = c.keepWalFiles;
    // mkdtemp makes the folder 0700, which the other account could not pass through.
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    {
      // The block closes the owner before the fork, so the child meets the files as the last close
      // left them and inherits no open connection.
      SqliteDatabase owner("test", path);
      ASSERT_EQ(owner.open(options), SQLITE_OK);
      ASSERT_FALSE(owner.readOnly());
      ASSERT_EQ(owner.exec("CREATE TABLE t(v NOT NULL); INSERT INTO t(v) VALUES(1)"), SQLITE_OK);
    }
    int got = asNobody([&] {
      SqliteDatabase reader("test", path);
      if (reader.open(options) != SQLITE_OK)
        return NotOpened;
      // The same options gave the owner a writable connection, so this state must come from what
      // the account may do.
      if (!reader.readOnly())
        return NotReadOnly;
      SqliteStatement count(reader, "SELECT COUNT(*) FROM t");
      if (count.step() != SQLITE_ROW || count.integer(0) != 1)
        return NoRow;
      // A refused insert is the good outcome; one that succeeds gives Written and fails the test.
      return reader.exec("INSERT INTO t(v) VALUES(2)") == SQLITE_OK ? Written : Read;
    });
    EXPECT_EQ(got, c.want);
  }
}

std::mutex linesMutex;
std::vector<std::string>& lines() {
  static std::vector<std::string> all;
  return all;
}
// The sink gets only a view, so the text is copied into a string that outlives the call.
void keepLine(std::string_view line) noexcept {
  std::lock_guard lock(linesMutex);
  lines().emplace_back(line);
}

TEST_F(Sqlite, AFailedStatementGivesItsCodeAndOneLine) {
  std::string path = top_ + "/data.db";
  SqliteDatabase db("test", path);
  makeTable(db);
  SqliteStatement bad(db, "SELECT v FROM nowhere");
  EXPECT_NE(bad.prepared(), SQLITE_OK);
  // The failed prepare is remembered: step() gives its code again instead of running anything.
  int rc = bad.step();
  EXPECT_EQ(rc, bad.prepared()) << "a statement that did not prepare must not step";
  lines().clear();
  platform::setDiagnosticSink(keepLine);
  EXPECT_EQ(db.report("lookup", rc), rc);
  platform::setDiagnosticSink(nullptr);
  // The line is built from the holder's label, the path, the name given to report() and SQLite's
  // own message.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"test: " + path + ": lookup: no such table: nowhere"}));
}

} // namespace
