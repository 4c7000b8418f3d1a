// platform/sqlite/sqlite_database.cpp - one SQLite connection, its statements and transactions
//
// Beneath: libsqlite3; mkdir(2) for missing folders and open(2) with O_EXCL|O_NOFOLLOW
//   for a file that must have a fixed mode.
// Failures: see sqlite_database.h.

#include "platform/sqlite/sqlite_database.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sqlite {

HRESULT hresultFromSqlite(int code) {
  switch (code & 0xFF) {
  case SQLITE_OK:
  case SQLITE_ROW:
  case SQLITE_DONE: return S_OK;
  case SQLITE_BUSY:
  case SQLITE_LOCKED: return HRESULT_FROM_WIN32(ERROR_BUSY);
  case SQLITE_NOMEM: return E_OUTOFMEMORY;
  case SQLITE_PERM:
  case SQLITE_READONLY:
  case SQLITE_AUTH: return E_ACCESSDENIED;
  case SQLITE_FULL: return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  case SQLITE_CANTOPEN: return HRESULT_FROM_WIN32(ERROR_CANTOPEN);
  case SQLITE_NOTADB:
  case SQLITE_CORRUPT: return HRESULT_FROM_WIN32(ERROR_BADDB);
  case SQLITE_IOERR: return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  default: return E_FAIL;
  }
}
namespace {

// Makes `dir` and its missing parents; the errno of the first mkdir that failed.
int makeFolders(const std::string& dir, mode_t folderMode, mode_t parentMode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), pos == dir.size() ? folderMode : parentMode) != 0 && errno != EEXIST)
      return errno;
  }
  return 0;
}

// Makes the file with exactly `mode` (the umask would narrow it); an existing one is
// left as it is. 0 or the errno.
int makeFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return errno == EEXIST ? 0 : errno;
  (void)::fchmod(fd, mode);
  ::close(fd);
  return 0;
}

} // namespace

SqliteDatabase::SqliteDatabase(std::string area, std::string path)
    : area_(std::move(area)), path_(std::move(path)) {}

SqliteDatabase::~SqliteDatabase() { sqlite3_close_v2(db_); }

int SqliteDatabase::open(const SqliteOpenOptions& options) {
  size_t slash = path_.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : path_.substr(0, slash);
  if (!folder.empty()) {
    if (int err = makeFolders(folder, options.folderMode, options.parentMode)) {
      diagnostic(area_ + ": " + folder + ": mkdir: " + std::strerror(err));
      osFailure_ = {SqliteOpenStep::Folder, err};
      return SQLITE_CANTOPEN;
    }
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.fileMode != 0) {
    if (int err = makeFile(path_, options.fileMode)) {
      diagnostic(area_ + ": " + path_ + ": open: " + std::strerror(err));
      osFailure_ = {SqliteOpenStep::File, err};
      return SQLITE_CANTOPEN;
    }
    flags |= SQLITE_OPEN_NOFOLLOW;
  } else {
    flags |= SQLITE_OPEN_CREATE;
  }
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK)
    return report("open", rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busyTimeoutMs);
  if (options.keepWalFiles) {
    int keep = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  }
  SqliteStatement wal(*this, "PRAGMA journal_mode=WAL");
  if (rc = wal.step(); rc != SQLITE_ROW)
    return report("journal mode", rc);
  return SQLITE_OK;
}

bool SqliteDatabase::readOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

int SqliteDatabase::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int SqliteDatabase::report(std::string_view step, int rc) const {
  std::string line = area_ + ": " + path_ + ": ";
  line += step;
  line += ": ";
  line += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  diagnostic(line);
  return rc;
}

int SqliteDatabase::changes() const { return sqlite3_changes(db_); }

std::int64_t SqliteDatabase::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int SqliteDatabase::checkpoint() {
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) {
  rc_ = sqlite3_prepare_v2(db.db_, sql, -1, &stmt_, nullptr);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

SqliteStatement& SqliteStatement::bindText(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

int SqliteStatement::step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SqliteStatement::bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

std::string SqliteStatement::text(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, Mode mode) : db_(db) {
  begun_ = db_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SqliteTransaction::~SqliteTransaction() {
  if (begun_ == SQLITE_OK && !done_)
    db_.exec("ROLLBACK");
}

int SqliteTransaction::commit() {
  int rc = db_.exec("COMMIT");
  done_ = rc == SQLITE_OK;
  return rc;
}

int SqliteTransaction::rollback() {
  done_ = true;
  return db_.exec("ROLLBACK");
}

} // namespace platform::sqlite
