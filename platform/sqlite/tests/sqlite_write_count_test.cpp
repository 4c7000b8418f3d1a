// platform/sqlite/tests/sqlite_write_count_test.cpp - the shared write count and the change count over it
//
// Every way a write commits (a transaction, a statement or exec outside one, another
// connection, a forked process) moves a reader's change count and a read or a rollback
// does not; a reader without the file falls back to the data version; a file in the
// count's place that is not a plain file of the right size stops a writer, not a reader;
// the file takes the database's mode and owner, so the database's account can bump it.

#include "platform/sqlite/sqlite_database.h"

#include "platform/base/entry_guard.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::sqlite::SqliteAccess;
using platform::sqlite::SqliteChangeCount;
using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteOpenOptions;
using platform::sqlite::SqliteStatement;
using platform::sqlite::SqliteTransaction;
using platform::sqlite::SqliteWriteCount;

// Both sides ask for the shared count; the tests' readers differ from writers only by `access`.
SqliteOpenOptions counted(SqliteAccess access = SqliteAccess::ReadWrite) {
  SqliteOpenOptions options;
  options.shareWriteCount = true;
  options.access = access;
  return options;
}

// The exit code of `body` run in a forked child, or -1.
int inChild(const std::function<int()>& body) {
  // The child leaves through _exit, so it never runs the fixture's TearDown, which would delete
  // the folder under the parent.
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(body());
  int status = 0;
  // A failed fork or a child ended by a signal gives -1, which no exit status can equal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// path_ is only a name at first; each test decides which connection creates the database and
// whether a count file comes with it.
class SqliteWriteCountTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plim-sqlite-count.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    top_ = pattern;
    path_ = top_ + "/data.db";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
  }

  std::string top_;
  std::string path_;
};

TEST_F(SqliteWriteCountTest, EveryCommitMovesTheCountAndNothingElseDoes) {
  SqliteDatabase writer("test", path_);
  ASSERT_EQ(writer.open(counted()), SQLITE_OK);
  ASSERT_EQ(writer.exec("CREATE TABLE t(v NOT NULL)"), SQLITE_OK);
  // Opened after the writer, which has made the count file by then.
  SqliteDatabase reader("test", path_);
  ASSERT_EQ(reader.open(counted()), SQLITE_OK);
  ASSERT_TRUE(reader.writeCount().isMapped());
  ASSERT_TRUE(writer.writeCount().isWritable());
  SqliteChangeCount changes;
  bool moved = false;
  // The first refresh only sets the starting point, so what it says in `moved` is not checked.
  ASSERT_EQ(changes.refresh(reader, &moved), SQLITE_OK);

  // A failed insert skips the commit, and the transaction's destructor then rolls back. `insert`
  // is destroyed before `txn`, but it has already run to SQLITE_DONE, so it does not stand in the
  // way of the COMMIT.
  auto insertIn = [](SqliteDatabase& db) {
    SqliteTransaction txn(db, SqliteTransaction::Mode::Immediate);
    SqliteStatement insert(db, "INSERT INTO t VALUES(1)");
    return insert.step() == SQLITE_DONE && txn.commit() == SQLITE_OK;
  };
  struct Case {
    const char* what;
    std::function<bool()> act;
    bool moves;
  };
  const Case cases[] = {
      {"a read", [&] { SqliteStatement s(writer, "SELECT COUNT(*) FROM t");
                       return s.step() == SQLITE_ROW; }, false},
      {"another connection's transaction", [&] { return insertIn(writer); }, true},
      {"a statement outside a transaction", [&] {
         SqliteStatement s(writer, "INSERT INTO t VALUES(2)");
         return s.step() == SQLITE_DONE; }, true},
      {"exec outside a transaction", [&] { return writer.exec("DELETE FROM t") == SQLITE_OK; },
       true},
      {"a rolled-back transaction", [&] {
         // Nothing commits here: the insert succeeds, then the transaction ends with the lambda's
         // scope.
         SqliteTransaction txn(writer, SqliteTransaction::Mode::Immediate);
         SqliteStatement s(writer, "INSERT INTO t VALUES(3)");
         return s.step() == SQLITE_DONE; }, false},
      {"a read transaction's commit", [&] {
         // This one does reach a successful commit, but with nothing written, so a COMMIT alone
         // must not move the count.
         SqliteTransaction txn(writer, SqliteTransaction::Mode::Deferred);
         SqliteStatement s(writer, "SELECT COUNT(*) FROM t");
         return s.step() == SQLITE_ROW && txn.commit() == SQLITE_OK; }, false},
      {"the reader's own transaction", [&] { return insertIn(reader); }, true},
      {"a forked process's transaction", [&] {
         // The child opens its own connection, since a SQLite connection must not be used across a
         // fork. The parent can see its commit only through what the processes share.
         return inChild([&] {
                  SqliteDatabase child("test", path_);
                  return child.open(counted()) == SQLITE_OK && insertIn(child) ? 0 : 1;
                }) == 0; }, true},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so a case is judged by its own action and not by those before it.
    std::uint64_t before = changes.value();
    ASSERT_TRUE(c.act()) << c.what;
    ASSERT_EQ(changes.refresh(reader, &moved), SQLITE_OK) << c.what;
    EXPECT_EQ(moved, c.moves) << c.what;
    // Compared for a difference and not for one more, since a transaction's commit adds one before
    // its COMMIT and one after.
    EXPECT_EQ(changes.value() != before, c.moves) << c.what;
  }
}

TEST_F(SqliteWriteCountTest, AReaderWithoutTheFileFallsBackToTheDataVersion) {
  SqliteDatabase writer("test", path_);
  ASSERT_EQ(writer.open({}), SQLITE_OK); // a writer of old, which keeps no count
  ASSERT_EQ(writer.exec("CREATE TABLE t(v NOT NULL)"), SQLITE_OK);
  SqliteDatabase reader("test", path_);
  // The reader asks for the count, finds no file and must still open.
  ASSERT_EQ(reader.open(counted(SqliteAccess::ReadOnly)), SQLITE_OK);
  EXPECT_FALSE(reader.writeCount().isMapped());
  EXPECT_FALSE(std::filesystem::exists(SqliteWriteCount::pathFor(path_)))
      << "a reader made the file";
  SqliteChangeCount changes;
  bool moved = false;
  // The first call sets the starting point; the second, with no write between them, is the one
  // that must report no move.
  ASSERT_EQ(changes.refresh(reader, &moved), SQLITE_OK);
  ASSERT_EQ(changes.refresh(reader, &moved), SQLITE_OK);
  EXPECT_FALSE(moved) << "nothing changed";
  // This writer bumps nothing, so only SQLite's data version can tell the reader of the commit.
  ASSERT_EQ(writer.exec("INSERT INTO t VALUES(1)"), SQLITE_OK);
  ASSERT_EQ(changes.refresh(reader, &moved), SQLITE_OK);
  EXPECT_TRUE(moved) << "another connection's commit went unseen";
}

TEST_F(SqliteWriteCountTest, AnUnusableCountFileStopsAWriterButNotAReader) {
  std::string count = SqliteWriteCount::pathFor(path_);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool writerOpens;
    bool readerMaps;
  };
  // A folder is not a regular file and a link is refused by O_NOFOLLOW, so both stop the writer.
  // The empty file is 0 bytes long where the count needs 8: too short for a reader, but a writer
  // brings it to size, and readers that open later can map it.
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directory(count); }, false, false},
      {"a link", [&] { std::filesystem::create_symlink(top_ + "/elsewhere", count); }, false,
       false},
      {"an empty file", [&] { ::close(::open(count.c_str(), O_CREAT | O_WRONLY, 0644)); }, true,
       true},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder, so the object put in the count's place by the last
    // case is gone.
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
    std::filesystem::create_directories(top_);
    {
      // Opened without the shared count, so that the path is still free when c.make() puts its
      // object there.
      SqliteDatabase make("test", path_);
      ASSERT_EQ(make.open({}), SQLITE_OK) << c.what;
      ASSERT_EQ(make.exec("CREATE TABLE t(v NOT NULL)"), SQLITE_OK) << c.what;
    }
    c.make();
    SqliteDatabase reader("test", path_);
    ASSERT_EQ(reader.open(counted(SqliteAccess::ReadOnly)), SQLITE_OK) << c.what;
    EXPECT_FALSE(reader.writeCount().isMapped()) << c.what << ": mapped before any writer";
    // Swallows what the refused opens report, as those failures are expected; the sink is taken
    // off again right after the open.
    platform::setDiagnosticSink([](std::string_view) noexcept {});
    SqliteDatabase writer("test", path_);
    int rc = writer.open(counted());
    platform::setDiagnosticSink(nullptr);
    EXPECT_EQ(rc == SQLITE_OK, c.writerOpens) << c.what << ": got " << rc;
    // A new connection is needed to see the writer's effect, because the file is mapped when a
    // connection opens and `reader` opened too early.
    SqliteDatabase later("test", path_);
    ASSERT_EQ(later.open(counted(SqliteAccess::ReadOnly)), SQLITE_OK) << c.what;
    EXPECT_EQ(later.writeCount().isMapped(), c.readerMaps) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(top_ + "/elsewhere")) << "the link was followed";
}

TEST_F(SqliteWriteCountTest, TheFileTakesTheDatabasesModeAndOwnerSoItsAccountCanBumpIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to make a file for another account";
  constexpr uid_t kNobody = 65534;
  // The folder from mkdtemp is 0700; the other account must be able to pass through it to reach
  // the files.
  ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
  {
    SqliteDatabase make("test", path_);
    SqliteOpenOptions options;
    options.fileMode = 0640;
    ASSERT_EQ(make.open(options), SQLITE_OK);
    ASSERT_EQ(make.exec("CREATE TABLE t(v NOT NULL)"), SQLITE_OK);
  }
  // Done after `make` has closed and before any count file exists, so root's open below has to
  // take the owner from the database and not from itself.
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  // This mask would cut a count file created with 0640 down to 0600, so the check below shows that
  // the mode is set in spite of it.
  mode_t saved = ::umask(077);
  // Stays open while the child runs. The account cannot create files in this folder, so it needs
  // the -wal and -shm files to be there already.
  SqliteDatabase root("test", path_);
  int rc = root.open(counted());
  ::umask(saved);
  ASSERT_EQ(rc, SQLITE_OK);
  struct stat info {};
  ASSERT_EQ(::stat(SqliteWriteCount::pathFor(path_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "got the count's mode, want the database's";
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNobody);
  std::uint64_t before = root.writeCount().value();
  int child = inChild([&] {
    // Groups and gid go first, while the process is still root. 126 tells a failed switch apart
    // from a failed open (1) and a failed insert (2).
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      return 126;
    SqliteDatabase db("test", path_);
    if (db.open(counted()) != SQLITE_OK || !db.writeCount().isWritable())
      return 1;
    return db.exec("INSERT INTO t VALUES(1)") == SQLITE_OK ? 0 : 2;
  });
  EXPECT_EQ(child, 0);
  // Read through the mapping root already holds, so the child's bump must have reached the same
  // file.
  EXPECT_GT(root.writeCount().value(), before) << "the account's write did not move the count";
}

} // namespace
