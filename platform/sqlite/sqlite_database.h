// platform/sqlite/sqlite_database.h - one SQLite connection, its statements and transactions
//
// The stores of the platform (registry, metabase, event bindings, MAPI stores) keep their
// data in SQLite files opened the same way: folder made when missing, WAL journal, a busy
// time-out so that writers of several processes queue, extended result codes. A
// SqliteDatabase owns the connection, a SqliteStatement one prepared statement, a
// SqliteTransaction one BEGIN that is rolled back unless committed. Each store keeps its
// own schema, pragmas and table from SQLite codes to its own error codes.
// Beneath: libsqlite3 (a connection without its own mutex: the store that owns it
//   serialises every use of it and of its statements); mkdir and open for the folder and
//   a file made with a fixed mode.
// Failures: SQLite result codes (primary or extended) as SQLite gives them. open() writes
//   its own failure as "<area>: <path>: <step>: <detail>"; for the rest the store names the
//   step and calls report(), so each failure is written once, where the store knows why.
#pragma once

#include "platform/base/hresult.h"

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// The HRESULT that the COM-facing stores give for a SQLite result code: busy and locked
// as ERROR_BUSY, permission as E_ACCESSDENIED, a full disk, a file that cannot be opened,
// a damaged file and I/O errors as their Win32 codes, anything else E_FAIL. A store with
// codes of its own maps those first.
HRESULT hresultFromSqlite(int code);

struct SqliteOpenOptions {
  unsigned folderMode = 0777; // the database's folder, when made
  unsigned parentMode = 0777; // the folders above it, when made
  // Non-zero: the file is made by us with exactly this mode whatever the umask (SQLite
  // gives its -wal and -shm files the same mode), and a link in its place is not
  // followed. Zero: SQLite makes the file under the umask.
  unsigned fileMode = 0;
  int busyTimeoutMs = 15000;
  // A WAL database opens for a reader that may write neither the file nor its folder
  // only while its -wal and -shm files exist; true keeps them when this connection,
  // the last one, closes. Stores that accounts other than their owner read set it.
  bool keepWalFiles = false;
};

// Where open() failed before SQLite had the file, with the errno of that step.
enum class SqliteOpenStep { None, Folder, File };
struct SqliteOsFailure {
  SqliteOpenStep step = SqliteOpenStep::None;
  int error = 0;
};

class SqliteDatabase {
public:
  // `area` starts every diagnostic line ("registry"); `path` is the database file.
  SqliteDatabase(std::string area, std::string path);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Makes the folder and, with a file mode, the file; opens read-write (read-only when
  // the caller may not write the file) with extended result codes and the busy
  // time-out; switches to WAL. SQLITE_OK or the failing code,
  // written once as a diagnostic (steps "mkdir", "open", "journal mode"). A failure to
  // make the folder or the file answers SQLITE_CANTOPEN and osFailure() says which errno.
  int open(const SqliteOpenOptions& options);
  SqliteOsFailure osFailure() const { return osFailure_; }
  // Whether open() could only read: the caller may not write the file. A store then
  // leaves its schema as it found it.
  bool readOnly() const;

  // Runs one or more statements without results; the SQLite code. Like step() and
  // BEGIN, it may wait up to the busy time-out for another connection's lock.
  int exec(const char* sql);
  // Writes "<area>: <path>: <step>: <sqlite message>" and gives `rc` back.
  int report(std::string_view step, int rc) const;
  // Rows changed by the last INSERT, UPDATE or DELETE; rowid of the last INSERT.
  int changes() const;
  std::int64_t lastInsertRowid() const;
  // Copies what the WAL holds into the database file without waiting for readers.
  int checkpoint();

  const std::string& path() const { return path_; }

private:
  friend class SqliteStatement;

  const std::string area_;
  const std::string path_;
  sqlite3* db_ = nullptr;
  SqliteOsFailure osFailure_;
};

// One prepared statement, finalised at scope end. A statement that did not prepare
// answers its prepare code from every step(). Bound text and blobs are copied.
class SqliteStatement {
public:
  SqliteStatement(SqliteDatabase& db, const char* sql);
  SqliteStatement(SqliteDatabase& db, const std::string& sql) : SqliteStatement(db, sql.c_str()) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  int prepared() const { return rc_; }
  SqliteStatement& bind(int index, std::int64_t value);
  // Empty text or bytes still bind a zero-length value, never NULL (columns are NOT NULL).
  SqliteStatement& bindText(int index, std::string_view text);
  SqliteStatement& bindBlob(int index, std::string_view bytes);
  SqliteStatement& bindNull(int index);

  // SQLITE_ROW, SQLITE_DONE or the failure.
  int step();
  // Back to the start with no bindings, for the next row of a batch.
  void reset();

  std::int64_t integer(int column) const;
  bool isNull(int column) const;
  // The column's bytes (a NULL gives an empty string).
  std::string bytes(int column) const;
  std::string text(int column) const;

private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = 0;
};

// BEGIN at construction; ROLLBACK at scope end unless commit() or rollback() ran. A
// writer begins Immediate, so the busy time-out applies to taking the write lock rather
// than to an upgrade half-way, which SQLite cannot wait for.
class SqliteTransaction {
public:
  enum class Mode { Deferred, Immediate };
  SqliteTransaction(SqliteDatabase& db, Mode mode);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  // The code of BEGIN: SQLITE_OK, or SQLITE_BUSY once the time-out ran out.
  int begun() const { return begun_; }
  // COMMIT's code; after a failed commit the scope end still rolls back.
  int commit();
  int rollback();

private:
  SqliteDatabase& db_;
  int begun_;
  bool done_ = false;
};

} // namespace platform::sqlite
