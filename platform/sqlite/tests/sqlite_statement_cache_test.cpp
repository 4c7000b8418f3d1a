// platform/sqlite/tests/sqlite_statement_cache_test.cpp - statements a connection keeps
//
// A kept statement comes back from the start with no bindings and no read snapshot of
// its last use; two holders of one text at once get two statements; the cache stays
// within its bound and keeps what was used last; a kept statement follows a schema
// change; a text of several statements is not kept; closing finalises what is kept
// (else the connection would stay open and leave its WAL behind).

#include "platform/sqlite/sqlite_database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteOpenOptions;
using platform::sqlite::SqliteStatement;

class StatementCache : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-stmt.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    top_ = pattern;
    path_ = top_ + "/data.db";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
  }

  // Opens `db` with rows 1..3 in t(v).
  static void fill(SqliteDatabase& db, const SqliteOpenOptions& options = {}) {
    ASSERT_EQ(db.open(options), SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE IF NOT EXISTS t(v);"
                      "DELETE FROM t; INSERT INTO t VALUES(1),(2),(3)"),
              SQLITE_OK);
  }

  static std::int64_t count(SqliteDatabase& db) {
    SqliteStatement s(db, "SELECT COUNT(*) FROM t");
    EXPECT_EQ(s.step(), SQLITE_ROW);
    return s.integer(0);
  }

  std::string top_;
  std::string path_;
};

TEST_F(StatementCache, AKeptStatementStartsAgainWithoutItsBindings) {
  SqliteDatabase db("test", path_);
  fill(db);
  const std::size_t base = db.cachedStatements(); // what opening ran
  const char* sql = "SELECT v, ?1 IS NULL FROM t WHERE v >= COALESCE(?1, 0) ORDER BY v";
  {
    SqliteStatement first(db, sql);
    first.bind(1, 2);
    ASSERT_EQ(first.step(), SQLITE_ROW);
    EXPECT_EQ(first.integer(0), 2);
    // Left half-read: the next holder must not go on from here.
  }
  ASSERT_EQ(db.cachedStatements(), base + 1);
  SqliteStatement again(db, sql);
  EXPECT_EQ(db.cachedStatements(), base) << "the holder has the kept statement";
  ASSERT_EQ(again.step(), SQLITE_ROW);
  EXPECT_EQ(again.integer(0), 1) << "got a statement still at its last row";
  EXPECT_EQ(again.integer(1), 1) << "the last holder's binding is still there";
}

TEST_F(StatementCache, AStatementGivenBackHalfReadHoldsNoSnapshot) {
  SqliteDatabase reader("test", path_);
  fill(reader);
  {
    SqliteStatement rows(reader, "SELECT v FROM t");
    ASSERT_EQ(rows.step(), SQLITE_ROW);
  }
  SqliteDatabase writer("test", path_);
  ASSERT_EQ(writer.open({}), SQLITE_OK);
  ASSERT_EQ(writer.exec("INSERT INTO t VALUES(4)"), SQLITE_OK);
  // A statement still running would keep the reader's old snapshot open.
  EXPECT_EQ(count(reader), 4);
}

TEST_F(StatementCache, TwoHoldersOfOneTextGetTwoStatements) {
  SqliteDatabase db("test", path_);
  fill(db);
  const std::size_t base = db.cachedStatements();
  const char* sql = "SELECT v FROM t ORDER BY v";
  std::string pairs;
  {
    SqliteStatement outer(db, sql);
    while (outer.step() == SQLITE_ROW) {
      SqliteStatement inner(db, sql);
      while (inner.step() == SQLITE_ROW)
        pairs += std::to_string(outer.integer(0)) + std::to_string(inner.integer(0)) + " ";
    }
  }
  EXPECT_EQ(pairs, "11 12 13 21 22 23 31 32 33 ");
  EXPECT_EQ(db.cachedStatements(), base + 2);
}

TEST_F(StatementCache, TheCacheKeepsTheStatementsUsedLastWithinItsBound) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t kept; // of the six texts run below
  };
  const Case cases[] = {{"no cache", 0, 0}, {"bound of three", 3, 3}, {"roomy", 64, 6}};
  for (const Case& c : cases) {
    SqliteDatabase db("test", path_);
    SqliteOpenOptions options;
    options.statementCacheSize = c.capacity;
    fill(db, options);
    // Opening ran a statement too; a small cache has let it go by the end.
    const std::size_t base = c.capacity > 6 ? db.cachedStatements() : 0;
    for (int n = 1; n <= 6; ++n) {
      SqliteStatement s(db, "SELECT " + std::to_string(n));
      ASSERT_EQ(s.step(), SQLITE_ROW) << c.name;
      EXPECT_EQ(s.integer(0), n) << c.name;
    }
    EXPECT_EQ(db.cachedStatements(), base + c.kept) << c.name;
    // The last text run is kept (a hit leaves the cache one smaller while held).
    if (c.kept > 0) {
      SqliteStatement last(db, "SELECT 6");
      EXPECT_EQ(db.cachedStatements(), base + c.kept - 1) << c.name << ": the last one was evicted";
      ASSERT_EQ(last.step(), SQLITE_ROW);
      EXPECT_EQ(last.integer(0), 6) << c.name;
    }
  }
}

TEST_F(StatementCache, AKeptStatementFollowsASchemaChange) {
  SqliteDatabase db("test", path_);
  fill(db);
  { SqliteStatement s(db, "SELECT * FROM t"); ASSERT_EQ(s.step(), SQLITE_ROW); }
  ASSERT_EQ(db.exec("ALTER TABLE t ADD COLUMN w DEFAULT 7"), SQLITE_OK);
  SqliteStatement s(db, "SELECT * FROM t");
  ASSERT_EQ(s.step(), SQLITE_ROW);
  EXPECT_EQ(s.integer(1), 7) << "the statement still has the old column list";
}

TEST_F(StatementCache, OnlyAWholeSingleStatementIsKept) {
  SqliteDatabase db("test", path_);
  fill(db);
  const std::size_t base = db.cachedStatements();
  { SqliteStatement s(db, "SELECT 1; SELECT 2"); ASSERT_EQ(s.step(), SQLITE_ROW); }
  { SqliteStatement s(db, "SELECT nonsense FROM nowhere"); EXPECT_NE(s.step(), SQLITE_ROW); }
  EXPECT_EQ(db.cachedStatements(), base);
}

TEST_F(StatementCache, ClosingFinalisesWhatIsKept) {
  {
    SqliteDatabase db("test", path_);
    fill(db);
    EXPECT_EQ(count(db), 3);
    ASSERT_GT(db.cachedStatements(), 0u);
    ASSERT_TRUE(std::filesystem::exists(path_ + "-wal"));
  }
  // The last connection to close removes the WAL; one left open by a kept statement does not.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
}

TEST_F(StatementCache, TheDataVersionMovesForOtherConnectionsCommits) {
  SqliteDatabase db("test", path_);
  fill(db);
  SqliteDatabase other("test", path_);
  ASSERT_EQ(other.open({}), SQLITE_OK);
  std::int64_t before = db.dataVersion();
  ASSERT_NE(before, 0);
  ASSERT_EQ(db.exec("INSERT INTO t VALUES(9)"), SQLITE_OK);
  EXPECT_EQ(db.dataVersion(), before) << "its own commit";
  ASSERT_EQ(other.exec("INSERT INTO t VALUES(10)"), SQLITE_OK);
  EXPECT_NE(db.dataVersion(), before) << "another connection's commit";
}

} // namespace
