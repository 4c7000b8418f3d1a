// platform/sqlite/sqlite_database.h - one SQLite connection, its statements and transactions
//
// The stores of the platform (registry, metabase, event bindings, MAPI stores) keep their
// data in SQLite files opened the same way: folder made when missing, WAL journal, a busy
// time-out so that writers of several processes queue, extended result codes. A
// SqliteDatabase owns the connection, a SqliteStatement one prepared statement, a
// SqliteTransaction one BEGIN that is rolled back unless committed. Each store keeps its
// own schema, pragmas and table from SQLite codes to its own error codes.
// A connection keeps the statements its holders ran (SqliteStatementCache): a
// SqliteStatement of a text run before takes the kept one, reset and unbound, and gives
// it back at scope end, so the stores compile each of their statements once per
// connection. Like the connection, the cache is used by one thread at a time.
// A store whose readers keep what they read until the file changes opens with
// shareWriteCount: its commits bump the file's shared write count (SqliteWriteCount),
// which SqliteChangeCount then reads without a system call instead of the data version.
// A store that others may only read opens with SqliteAccess::AsPermitted (or ReadOnly):
// a caller who may not write the file gets a read-only connection that writes nothing,
// not even the journal mode. Such a reader of a WAL database needs the -wal and -shm
// files to exist (SQLite reads a -shm it may not write into private memory), so the
// writers of those stores keep them (keepWal) instead of removing them at close.
// Beneath: libsqlite3 (a connection without its own mutex: the store that owns it
//   serialises every use of it and of its statements); mkdir, chmod and open for the
//   folder and a file made with a fixed mode; fstat for the file's owner.
// Failures: SQLite result codes (primary or extended) as SQLite gives them. open() writes
//   its own failure as "<area>: <path>: <step>: <detail>"; for the rest the store names the
//   step and calls report(), so each failure is written once, where the store knows why.
#pragma once

#include "platform/base/hresult.h"
#include "platform/sqlite/sqlite_statement_cache.h"
#include "platform/sqlite/sqlite_write_count.h"

#include <cstdint>
#include <functional>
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

// Which connection open() asks for.
enum class SqliteAccess {
  ReadWrite,   // read-write, the file made when missing
  ReadOnly,    // read-only; nothing is made or written
  AsPermitted, // read-write when the caller may write the file, else read-only
};

struct SqliteOpenOptions {
  // Folders we make get exactly these modes, whatever the umask.
  unsigned folderMode = 0777; // the database's folder, when made
  unsigned parentMode = 0777; // the folders above it, when made
  // Non-zero: the file is made by us with exactly this mode whatever the umask (SQLite
  // gives its -wal and -shm files the same mode), and a link in its place is not
  // followed. Zero: SQLite makes the file under the umask.
  unsigned fileMode = 0;
  int busyTimeoutMs = 15000;
  SqliteAccess access = SqliteAccess::ReadWrite;
  // A read-write connection leaves the -wal and -shm files in place when it closes (the
  // log is cut back to empty), so that read-only connections can open the database.
  bool keepWal = false;
  // Prepared statements the connection keeps for reuse; zero keeps none.
  std::size_t statementCacheSize = 64;
  // Map the file's shared write count (a writer makes it like the file): every commit of
  // this connection bumps it, and SqliteChangeCount reads it. A writer that cannot map it
  // fails to open (step "write count"); a reader without it uses the data version.
  bool shareWriteCount = false;
  // Pages the connection may keep in memory, in KiB (zero: SQLite's default, 2 MiB). A
  // store read at random keeps its whole file so, rather than read most pages again.
  std::int64_t cacheKibibytes = 0;
  // How much of the file the connection reads through a memory map, in KiB (zero: none).
  // A page read so is not copied into the connection's cache first: for readers that
  // stream large values out.
  std::int64_t mapKibibytes = 0;
  // Each page committed to the WAL goes out in one write with its frame header, not two,
  // and pages read in order are read ahead (sqlite_frame_writes.h): for a store whose
  // writers commit many pages and whose readers read large values.
  bool batchedFileCalls = false;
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

  // Makes the folder and, with a file mode, the file; opens read-write with extended
  // result codes and the busy time-out; switches to WAL. SQLITE_OK or the failing code,
  // written once as a diagnostic (steps "mkdir", "open", "journal mode"). A failure to
  // make the folder or the file answers SQLITE_CANTOPEN and osFailure() says which errno.
  // A read-only open makes nothing: a missing file is SQLITE_CANTOPEN (step File, ENOENT).
  int open(const SqliteOpenOptions& options);
  SqliteOsFailure osFailure() const { return osFailure_; }
  // After a successful open: whether the connection is read-only, and the file's owner.
  bool isReadOnly() const { return readOnly_; }
  unsigned ownerUid() const { return ownerUid_; }

  // Runs one or more statements without results; the SQLite code. Like step() and
  // BEGIN, it may wait up to the busy time-out for another connection's lock. Rows it
  // writes outside a transaction bump the shared write count once, after.
  int exec(const char* sql);
  // Writes "<area>: <path>: <step>: <sqlite message>" and gives `rc` back.
  int report(std::string_view step, int rc) const;
  // Rows changed by the last INSERT, UPDATE or DELETE; rowid of the last INSERT.
  int changes() const;
  std::int64_t lastInsertRowid() const;
  // Copies what the WAL holds into the database file without waiting for readers.
  int checkpoint();
  // Called after every commit of this connection with the pages its WAL now holds,
  // instead of SQLite's automatic checkpoint: the connection then checkpoints only when
  // told to. An empty function gives the automatic checkpoint back.
  void setCommitHook(std::function<void(int walPages)> hook);
  // Forces what the connection has written to its WAL onto the disk (fsync), so that
  // commits made under synchronous=NORMAL survive a power cut from here on. SQLITE_OK
  // when there is no WAL open yet; the sync's code otherwise. Blocks on the disk.
  int syncJournal();
  // The database's data version: it moves when another connection commits a change
  // to the file (never for this connection's own changes). 0 when it cannot be read.
  std::int64_t dataVersion();
  // Rows this connection has inserted, changed or deleted since it opened.
  std::int64_t totalChanges() const;
  // The shared write count, when the connection opened with one (isMapped()).
  const SqliteWriteCount& writeCount() const { return writeCount_; }

  const std::string& path() const { return path_; }
  // Statements kept for reuse, not counting those holders have out.
  std::size_t cachedStatements() const { return cache_.size(); }

private:
  friend class SqliteStatement;
  friend class SqliteTransaction;

  // Maps the shared write count when asked to; a writer's failure is its failure.
  int openWriteCount(const SqliteOpenOptions& options);
  // Whether the connection is outside any transaction, and whether its transaction writes.
  bool isAutocommit() const;
  bool isWriting() const;

  const std::string area_;
  const std::string path_;
  sqlite3* db_ = nullptr;
  SqliteOsFailure osFailure_;
  bool readOnly_ = false;
  unsigned ownerUid_ = 0;
  SqliteStatementCache cache_{SqliteOpenOptions{}.statementCacheSize};
  SqliteWriteCount writeCount_;
  std::function<void(int)> commitHook_;
};

// One prepared statement: the connection's kept one for the same text when there is
// one, else freshly prepared; at scope end it goes back to the connection's cache (a
// text holding more than one statement is finalised instead). It must not outlive its
// connection. A statement that did not prepare answers its prepare code from every
// step(). Bound text and blobs are copied.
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
  // As bindBlob, without a copy: `bytes` must stay as they are until this statement
  // object is gone (the cache takes a statement back with its bindings cleared).
  SqliteStatement& bindBlobInPlace(int index, std::string_view bytes);
  SqliteStatement& bindNull(int index);

  // SQLITE_ROW, SQLITE_DONE or the failure.
  int step();
  // Back to the start with no bindings, for the next row of a batch.
  void reset();

  std::int64_t integer(int column) const;
  bool isNull(int column) const;
  // The column's bytes (a NULL gives an empty string).
  std::string bytes(int column) const;
  // The same without a copy, valid until the next step() or reset().
  std::string_view bytesView(int column) const;
  std::string text(int column) const;

private:
  SqliteDatabase& db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = 0;
  bool keep_ = false;
};

// A count that moves whenever anything in a database file changes, as one connection
// sees it: the file's shared write count, or without one its data version (other
// connections' commits), and the connection's own changed rows. Each count starts far from every other's, so a reader that kept a
// count of a connection since closed never mistakes a new connection's for it. No lock
// of its own: used under whatever serialises its connection.
class SqliteChangeCount {
public:
  SqliteChangeCount();
  // Looks at the connection again; sets *moved when the count moved. With a shared
  // write count it makes no system call and takes no lock. SQLITE_ERROR when the data
  // version cannot be read.
  int refresh(SqliteDatabase& db, bool* moved);
  // Moves the count without a look (a rollback took back what was read).
  void bump() { ++count_; }
  std::uint64_t value() const { return count_; }

private:
  std::uint64_t count_;
  std::int64_t seenVersion_ = 0;
  std::int64_t seenChanges_ = 0;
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
