// platform/sqlite/sqlite_database.cpp - one SQLite connection, its statements and transactions
//
// Beneath: libsqlite3 (and the shared write count of sqlite_write_count.h); mkdir(2) and
//   chmod(2) for missing folders, open(2) with
//   O_EXCL|O_NOFOLLOW for a file that must have a fixed mode, lstat(2) and faccessat(2)
//   to learn whether this caller may write the file and who owns it.
// Failures: see sqlite_database.h.

#include "platform/sqlite/sqlite_database.h"

#include "platform/sqlite/sqlite_frame_writes.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"

#include <sqlite3.h>

#include <atomic>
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

// Makes `dir` and its missing parents with exactly their modes (mkdir's is narrowed by
// the umask); the errno of the first mkdir that failed.
int makeFolders(const std::string& dir, mode_t folderMode, mode_t parentMode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    std::string part = dir.substr(0, pos);
    mode_t mode = pos == dir.size() ? folderMode : parentMode;
    if (::mkdir(part.c_str(), mode) == 0) {
      if (::chmod(part.c_str(), mode) != 0)
        return errno;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return 0;
}

bool isDeniedWrite(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// What the file says about this caller: whether it may be written (else, when allowed,
// it is opened read-only), that it is a regular file and not a link, and its owner.
// Only lstat and faccessat: a descriptor opened and closed here would drop the POSIX
// locks that SQLite holds on the same file through another connection of this process.
// 0 or the errno.
int probeFile(const std::string& path, SqliteAccess access, bool* readOnly, unsigned* owner) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno;
  if (!S_ISREG(info.st_mode))
    return S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
  *owner = info.st_uid;
  int mode = access == SqliteAccess::ReadOnly ? R_OK : R_OK | W_OK;
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) {
    *readOnly = access == SqliteAccess::ReadOnly;
    return 0;
  }
  int err = errno;
  if (access != SqliteAccess::AsPermitted || !isDeniedWrite(err))
    return err;
  *readOnly = true;
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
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

SqliteDatabase::~SqliteDatabase() {
  // Kept statements would leave the connection open as a zombie, its WAL in place.
  cache_.clear();
  sqlite3_close_v2(db_);
}

int SqliteDatabase::open(const SqliteOpenOptions& options) {
  size_t slash = path_.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : path_.substr(0, slash);
  bool mayMake = options.access != SqliteAccess::ReadOnly;
  bool existed = ::access(path_.c_str(), F_OK) == 0;
  if (mayMake && !existed && !folder.empty()) {
    if (int err = makeFolders(folder, options.folderMode, options.parentMode)) {
      diagnostic(area_ + ": " + folder + ": mkdir: " + std::strerror(err));
      osFailure_ = {SqliteOpenStep::Folder, err};
      return SQLITE_CANTOPEN;
    }
  }
  if (mayMake && options.fileMode != 0) {
    if (int err = makeFile(path_, options.fileMode)) {
      diagnostic(area_ + ": " + path_ + ": open: " + std::strerror(err));
      osFailure_ = {SqliteOpenStep::File, err};
      return SQLITE_CANTOPEN;
    }
  }
  // Without a file mode SQLite makes a missing file itself; its owner is read afterwards.
  bool sqliteMakes = mayMake && options.fileMode == 0 && ::access(path_.c_str(), F_OK) != 0;
  if (!sqliteMakes) {
    if (int err = probeFile(path_, options.access, &readOnly_, &ownerUid_)) {
      diagnostic(area_ + ": " + path_ + ": open: " + std::strerror(err));
      osFailure_ = {SqliteOpenStep::File, err};
      return SQLITE_CANTOPEN;
    }
  }
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  flags |= readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqliteMakes)
    flags = (flags & ~SQLITE_OPEN_NOFOLLOW) | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags,
                           options.batchedFileCalls ? frameWritesVfsName() : nullptr);
  if (rc != SQLITE_OK)
    return report("open", rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options.busyTimeoutMs);
  cache_.setCapacity(options.statementCacheSize);
  if (options.cacheKibibytes > 0) {
    std::string size = "PRAGMA cache_size=-" + std::to_string(options.cacheKibibytes);
    if (rc = exec(size.c_str()); rc != SQLITE_OK)
      return report("cache size", rc);
  }
  if (options.mapKibibytes > 0) {
    std::string size = "PRAGMA mmap_size=" + std::to_string(options.mapKibibytes * 1024);
    if (rc = exec(size.c_str()); rc != SQLITE_OK)
      return report("map size", rc);
  }
  if (sqliteMakes) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0)
      ownerUid_ = info.st_uid;
  }
  if (readOnly_)
    return openWriteCount(options); // the journal mode is the file's; a reader writes nothing
  if (options.keepWal) {
    int keep = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    if (rc = exec("PRAGMA journal_size_limit=1048576"); rc != SQLITE_OK)
      return report("journal size limit", rc);
  }
  SqliteStatement wal(*this, "PRAGMA journal_mode=WAL");
  if (rc = wal.step(); rc != SQLITE_ROW)
    return report("journal mode", rc);
  return openWriteCount(options);
}

int SqliteDatabase::openWriteCount(const SqliteOpenOptions& options) {
  if (!options.shareWriteCount)
    return SQLITE_OK;
  int err = writeCount_.open(path_, !readOnly_);
  if (err == 0 || readOnly_)
    return SQLITE_OK;
  diagnostic(area_ + ": " + SqliteWriteCount::pathFor(path_) + ": write count: " +
             std::strerror(err));
  return SQLITE_CANTOPEN;
}

int SqliteDatabase::exec(const char* sql) {
  // Rows written outside a transaction commit within the call: readers must see that.
  bool alone = writeCount_.isWritable() && isAutocommit();
  std::int64_t before = alone ? totalChanges() : 0;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (alone && totalChanges() != before)
    writeCount_.bump();
  return rc;
}

bool SqliteDatabase::isAutocommit() const { return sqlite3_get_autocommit(db_) != 0; }

bool SqliteDatabase::isWriting() const {
  return sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE;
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

namespace {
// SQLite's own automatic checkpoint threshold.
constexpr int kAutoCheckpointPages = 1000;
} // namespace

void SqliteDatabase::setCommitHook(std::function<void(int walPages)> hook) {
  commitHook_ = std::move(hook);
  if (!commitHook_) {
    sqlite3_wal_autocheckpoint(db_, kAutoCheckpointPages);
    return;
  }
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<SqliteDatabase*>(self)->commitHook_(pages);
        return SQLITE_OK;
      },
      this);
}

int SqliteDatabase::syncJournal() {
  sqlite3_file* journal = nullptr;
  if (int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal);
      rc != SQLITE_OK)
    return rc;
  if (!journal || !journal->pMethods)
    return SQLITE_OK; // nothing written through a WAL yet
  return journal->pMethods->xSync(journal, SQLITE_SYNC_NORMAL);
}

std::int64_t SqliteDatabase::dataVersion() {
  SqliteStatement version(*this, "PRAGMA data_version");
  return version.step() == SQLITE_ROW ? version.integer(0) : 0;
}

std::int64_t SqliteDatabase::totalChanges() const { return sqlite3_total_changes64(db_); }

namespace {
std::atomic<std::uint64_t> gNextChangeCount{1};
} // namespace

SqliteChangeCount::SqliteChangeCount() : count_(gNextChangeCount.fetch_add(std::uint64_t{1} << 40)) {}

int SqliteChangeCount::refresh(SqliteDatabase& db, bool* moved) {
  *moved = false;
  std::int64_t version = 0;
  if (db.writeCount().isMapped()) {
    version = static_cast<std::int64_t>(db.writeCount().value());
  } else if (version = db.dataVersion(); version == 0) {
    return SQLITE_ERROR;
  }
  std::int64_t changed = db.totalChanges();
  if (version != seenVersion_ || changed != seenChanges_) {
    seenVersion_ = version;
    seenChanges_ = changed;
    ++count_;
    *moved = true;
  }
  return SQLITE_OK;
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
  stmt_ = db.cache_.take(sql);
  if (stmt_) {
    keep_ = true;
    return;
  }
  const char* tail = nullptr;
  rc_ = sqlite3_prepare_v3(db.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
  // Kept only when the text is this one statement: the cache finds it by its whole text.
  keep_ = rc_ == SQLITE_OK && stmt_ && tail && *tail == '\0';
}

SqliteStatement::~SqliteStatement() {
  if (keep_)
    db_.cache_.give(stmt_);
  else
    sqlite3_finalize(stmt_);
}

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

SqliteStatement& SqliteStatement::bindBlobInPlace(int index, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_STATIC);
  return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

int SqliteStatement::step() {
  if (rc_ != SQLITE_OK)
    return rc_;
  // A write outside a transaction commits within this step; a BEGIN (which SQLite does
  // not count as read-only either) leaves the connection in a transaction instead.
  bool alone = db_.writeCount_.isWritable() && db_.isAutocommit() && !sqlite3_stmt_readonly(stmt_);
  int rc = sqlite3_step(stmt_);
  if (alone && db_.isAutocommit())
    db_.writeCount_.bump();
  return rc;
}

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

std::string_view SqliteStatement::bytesView(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string_view();
}

std::string SqliteStatement::text(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

namespace {

// One statement without results through the connection's kept statements (BEGIN and
// COMMIT run for every read and write of the stores); SQLITE_OK or the failure.
int runKept(SqliteDatabase& db, const char* sql) {
  SqliteStatement statement(db, sql);
  int rc = statement.step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

} // namespace

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, Mode mode) : db_(db) {
  begun_ = runKept(db_, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SqliteTransaction::~SqliteTransaction() {
  if (begun_ == SQLITE_OK && !done_)
    runKept(db_, "ROLLBACK");
}

int SqliteTransaction::commit() {
  // Before: a reader that loads the count from here on and reads the old rows still sees
  // the count move after. After: the rows are there for whoever sees the new count.
  bool writes = db_.writeCount_.isWritable() && db_.isWriting();
  if (writes)
    db_.writeCount_.bump();
  int rc = runKept(db_, "COMMIT");
  if (writes)
    db_.writeCount_.bump();
  done_ = rc == SQLITE_OK;
  return rc;
}

int SqliteTransaction::rollback() {
  done_ = true;
  return runKept(db_, "ROLLBACK");
}

} // namespace platform::sqlite
