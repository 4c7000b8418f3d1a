// platform/directory/metabase_store_sqlite.cpp - a machine's metabase kept in one SQLite file
//
// Two tables: mb_nodes (id, parent, name, fold, class), where a node below the machine
// node has parent 0, and mb_properties (node, name, fold, type, data). `fold` is the
// ASCII-lowered name that lookups and the unique constraints use. Ids come from
// AUTOINCREMENT and are never reused. Children list in id order, which is creation order.
// Beneath: libsqlite3 in WAL mode with a busy time-out; a write outside an explicit
//   transaction is one IMMEDIATE transaction of its own, so writers in several processes
//   queue instead of failing, and a reader sees a write whole or not at all. Only
//   parameterised statements; one connection per store object, used under mutex_.
//   The file is made 0640 (SQLite gives its WAL and shared-memory files the same mode).
// Failures: the mapped HRESULT; each SQLite failure is written once as a diagnostic
//   "metabase: <database>: <step>: <sqlite message>".

#include "platform/directory/metabase_store_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::directory {
namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kSchemaVersion = 1;
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS mb_nodes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  class TEXT NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS mb_properties(
  node INTEGER NOT NULL,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(node, fold));
)sql";

// Every node id below `?1`, itself included.
constexpr const char* kSubtree = "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
                                 "SELECT n.id FROM mb_nodes n JOIN sub ON n.parent = sub.id) ";

const HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
const HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

class Statement {
public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  int prepared() const { return rc_; }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, std::string_view text) {
    sqlite3_bind_text(stmt_, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void bindBlob(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(stmt_); }
  std::int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
                : std::string();
  }

private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

int makeFolder(const std::string& dir, mode_t mode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/')
      continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), pos == dir.size() ? mode : 0777) != 0 && errno != EEXIST)
      return errno;
  }
  return 0;
}

class SqliteMetabaseStore final : public MetabaseStore {
public:
  explicit SqliteMetabaseStore(std::string path) : path_(std::move(path)) {}
  ~SqliteMetabaseStore() override {
    if (explicit_)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }

  HRESULT open();

  HRESULT findNode(const std::vector<std::string>& path, MetabaseNodeInfo* out) override;
  HRESULT children(MetabaseNodeId parent, std::vector<MetabaseNodeInfo>* out) override;
  HRESULT readProperties(MetabaseNodeId node, std::vector<MetabaseProperty>* out) override;
  HRESULT createNode(MetabaseNodeId parent, std::string_view name, std::string_view className,
                     const std::vector<MetabaseProperty>& properties,
                     MetabaseNodeId* out) override;
  HRESULT writeProperties(MetabaseNodeId node,
                          const std::vector<MetabaseProperty>& properties) override;
  HRESULT deleteNode(MetabaseNodeId node) override;
  HRESULT begin() override;
  HRESULT commit() override;
  HRESULT rollback() override;

private:
  // A write outside an explicit transaction gets one of its own; inside, nothing.
  class WriteScope {
  public:
    explicit WriteScope(SqliteMetabaseStore& store) : store_(store), own_(!store.explicit_) {
      if (own_)
        begun_ = store_.exec("begin", "BEGIN IMMEDIATE");
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    ~WriteScope() {
      if (own_ && SUCCEEDED(begun_) && !done_)
        sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    HRESULT begun() const { return begun_; }
    HRESULT commit() {
      if (!own_)
        return S_OK;
      HRESULT hr = store_.exec("commit", "COMMIT");
      done_ = SUCCEEDED(hr);
      return hr;
    }

  private:
    SqliteMetabaseStore& store_;
    const bool own_;
    HRESULT begun_ = S_OK;
    bool done_ = false;
  };

  HRESULT failure(const char* step, int rc);
  HRESULT exec(const char* step, const char* sql);
  HRESULT nodeExists(MetabaseNodeId node);
  HRESULT putProperties(MetabaseNodeId node, const std::vector<MetabaseProperty>& properties);
  HRESULT createSchema();

  const std::string path_;
  std::mutex mutex_; // guards db_, explicit_ and every statement on db_; a leaf lock
  sqlite3* db_ = nullptr;
  bool explicit_ = false;
};

HRESULT SqliteMetabaseStore::failure(const char* step, int rc) {
  std::string line = "metabase: " + path_ + ": " + step + ": ";
  line += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  diagnostic(line);
  return metabaseErrorFromSqlite(rc);
}

HRESULT SqliteMetabaseStore::exec(const char* step, const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? S_OK : failure(step, rc);
}

HRESULT SqliteMetabaseStore::open() {
  std::string folder = path_.substr(0, path_.find_last_of('/'));
  if (int err = makeFolder(folder, kFolderMode)) {
    diagnostic("metabase: " + folder + ": mkdir: " + std::strerror(err));
    return err == EACCES || err == EPERM || err == EROFS ? E_ACCESSDENIED
                                                         : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
  }
  // The file is made here, not by SQLite, so that it is 0640 whatever the umask.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kFileMode);
    ::close(fd);
  } else if (errno != EEXIST) {
    int err = errno;
    diagnostic("metabase: " + path_ + ": open: " + std::strerror(err));
    return err == EACCES || err == EPERM ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
  }
  int rc = sqlite3_open_v2(path_.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK)
    return failure("open", rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  {
    Statement wal(db_, "PRAGMA journal_mode=WAL");
    if (wal.prepared() != SQLITE_OK)
      return failure("journal mode", wal.prepared());
    if (int step = wal.step(); step != SQLITE_ROW)
      return failure("journal mode", step);
  }
  if (HRESULT hr = exec("synchronous", "PRAGMA synchronous=NORMAL"); FAILED(hr))
    return hr;
  return createSchema();
}

HRESULT SqliteMetabaseStore::createSchema() {
  std::lock_guard lock(mutex_);
  WriteScope scope(*this);
  if (FAILED(scope.begun()))
    return scope.begun();
  Statement version(db_, "PRAGMA user_version");
  if (version.prepared() != SQLITE_OK || version.step() != SQLITE_ROW)
    return failure("schema version", sqlite3_errcode(db_));
  if (version.integer(0) > kSchemaVersion) {
    diagnostic("metabase: " + path_ + ": schema: version " + std::to_string(version.integer(0)) +
               " is newer than this program knows");
    return HRESULT_FROM_WIN32(ERROR_BADDB);
  }
  if (HRESULT hr = exec("schema", kSchema); FAILED(hr))
    return hr;
  if (HRESULT hr = exec("schema version", "PRAGMA user_version=1"); FAILED(hr))
    return hr;
  return scope.commit();
}

HRESULT SqliteMetabaseStore::findNode(const std::vector<std::string>& path,
                                      MetabaseNodeInfo* out) {
  std::lock_guard lock(mutex_);
  MetabaseNodeInfo node;
  for (const std::string& name : path) {
    Statement find(db_, "SELECT id, name, class FROM mb_nodes WHERE parent = ?1 AND fold = ?2");
    if (find.prepared() != SQLITE_OK)
      return failure("find node", find.prepared());
    find.bind(1, node.id);
    find.bind(2, toLowerAscii(name));
    int rc = find.step();
    if (rc == SQLITE_DONE)
      return kPathNotFound;
    if (rc != SQLITE_ROW)
      return failure("find node", rc);
    node = MetabaseNodeInfo{find.integer(0), find.text(1), find.text(2)};
  }
  *out = std::move(node);
  return S_OK;
}

HRESULT SqliteMetabaseStore::nodeExists(MetabaseNodeId node) {
  if (node == kMachineNode)
    return S_OK;
  Statement find(db_, "SELECT 1 FROM mb_nodes WHERE id = ?1");
  if (find.prepared() != SQLITE_OK)
    return failure("find node", find.prepared());
  find.bind(1, node);
  int rc = find.step();
  if (rc == SQLITE_ROW)
    return S_OK;
  return rc == SQLITE_DONE ? kPathNotFound : failure("find node", rc);
}

HRESULT SqliteMetabaseStore::children(MetabaseNodeId parent, std::vector<MetabaseNodeInfo>* out) {
  std::lock_guard lock(mutex_);
  out->clear();
  if (HRESULT hr = nodeExists(parent); FAILED(hr))
    return hr;
  Statement list(db_, "SELECT id, name, class FROM mb_nodes WHERE parent = ?1 ORDER BY id");
  if (list.prepared() != SQLITE_OK)
    return failure("children", list.prepared());
  list.bind(1, parent);
  int rc;
  while ((rc = list.step()) == SQLITE_ROW)
    out->push_back(MetabaseNodeInfo{list.integer(0), list.text(1), list.text(2)});
  return rc == SQLITE_DONE ? S_OK : failure("children", rc);
}

HRESULT SqliteMetabaseStore::readProperties(MetabaseNodeId node,
                                            std::vector<MetabaseProperty>* out) {
  std::lock_guard lock(mutex_);
  out->clear();
  if (HRESULT hr = nodeExists(node); FAILED(hr))
    return hr;
  Statement list(db_, "SELECT name, type, data FROM mb_properties WHERE node = ?1 ORDER BY rowid");
  if (list.prepared() != SQLITE_OK)
    return failure("read properties", list.prepared());
  list.bind(1, node);
  int rc;
  while ((rc = list.step()) == SQLITE_ROW)
    out->push_back(MetabaseProperty{list.text(0), static_cast<unsigned short>(list.integer(1)),
                                    list.text(2)});
  return rc == SQLITE_DONE ? S_OK : failure("read properties", rc);
}

HRESULT SqliteMetabaseStore::putProperties(MetabaseNodeId node,
                                           const std::vector<MetabaseProperty>& properties) {
  for (const MetabaseProperty& p : properties) {
    Statement put(db_, "INSERT INTO mb_properties(node, name, fold, type, data) "
                       "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(node, fold) DO UPDATE SET "
                       "type = excluded.type, data = excluded.data");
    if (put.prepared() != SQLITE_OK)
      return failure("write property", put.prepared());
    put.bind(1, node);
    put.bind(2, p.name);
    put.bind(3, toLowerAscii(p.name));
    put.bind(4, static_cast<std::int64_t>(p.type));
    put.bindBlob(5, p.data);
    if (int rc = put.step(); rc != SQLITE_DONE)
      return failure("write property", rc);
  }
  return S_OK;
}

HRESULT SqliteMetabaseStore::createNode(MetabaseNodeId parent, std::string_view name,
                                        std::string_view className,
                                        const std::vector<MetabaseProperty>& properties,
                                        MetabaseNodeId* out) {
  std::lock_guard lock(mutex_);
  WriteScope scope(*this);
  if (FAILED(scope.begun()))
    return scope.begun();
  if (HRESULT hr = nodeExists(parent); FAILED(hr))
    return hr;
  Statement insert(db_, "INSERT INTO mb_nodes(parent, name, fold, class) VALUES(?1, ?2, ?3, ?4)");
  if (insert.prepared() != SQLITE_OK)
    return failure("create node", insert.prepared());
  insert.bind(1, parent);
  insert.bind(2, name);
  insert.bind(3, toLowerAscii(name));
  insert.bind(4, className);
  int rc = insert.step();
  if ((rc & 0xFF) == SQLITE_CONSTRAINT)
    return kAlreadyExists;
  if (rc != SQLITE_DONE)
    return failure("create node", rc);
  MetabaseNodeId id = sqlite3_last_insert_rowid(db_);
  if (HRESULT hr = putProperties(id, properties); FAILED(hr))
    return hr;
  if (HRESULT hr = scope.commit(); FAILED(hr))
    return hr;
  *out = id;
  return S_OK;
}

HRESULT SqliteMetabaseStore::writeProperties(MetabaseNodeId node,
                                             const std::vector<MetabaseProperty>& properties) {
  std::lock_guard lock(mutex_);
  WriteScope scope(*this);
  if (FAILED(scope.begun()))
    return scope.begun();
  if (HRESULT hr = nodeExists(node); FAILED(hr))
    return hr;
  if (HRESULT hr = putProperties(node, properties); FAILED(hr))
    return hr;
  return scope.commit();
}

HRESULT SqliteMetabaseStore::deleteNode(MetabaseNodeId node) {
  if (node == kMachineNode)
    return E_ACCESSDENIED; // the machine node is not ours to delete
  std::lock_guard lock(mutex_);
  WriteScope scope(*this);
  if (FAILED(scope.begun()))
    return scope.begun();
  if (HRESULT hr = nodeExists(node); FAILED(hr))
    return hr;
  for (const char* table : {"mb_properties WHERE node", "mb_nodes WHERE id"}) {
    Statement remove(db_, std::string(kSubtree) + "DELETE FROM " + table + " IN sub");
    if (remove.prepared() != SQLITE_OK)
      return failure("delete node", remove.prepared());
    remove.bind(1, node);
    if (int rc = remove.step(); rc != SQLITE_DONE)
      return failure("delete node", rc);
  }
  return scope.commit();
}

HRESULT SqliteMetabaseStore::begin() {
  std::lock_guard lock(mutex_);
  if (explicit_)
    return E_UNEXPECTED;
  HRESULT hr = exec("begin", "BEGIN IMMEDIATE");
  explicit_ = SUCCEEDED(hr);
  return hr;
}

HRESULT SqliteMetabaseStore::commit() {
  std::lock_guard lock(mutex_);
  if (!explicit_)
    return E_UNEXPECTED;
  HRESULT hr = exec("commit", "COMMIT");
  if (SUCCEEDED(hr))
    explicit_ = false;
  return hr;
}

HRESULT SqliteMetabaseStore::rollback() {
  std::lock_guard lock(mutex_);
  if (!explicit_)
    return E_UNEXPECTED;
  explicit_ = false;
  return exec("rollback", "ROLLBACK");
}

} // namespace

HRESULT metabaseErrorFromSqlite(int sqliteCode) {
  switch (sqliteCode & 0xFF) {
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
  case SQLITE_CONSTRAINT: return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  case SQLITE_TOOBIG: return E_INVALIDARG;
  case SQLITE_IOERR: return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  default: return E_FAIL;
  }
}

HRESULT openSqliteMetabaseStore(const std::string& machineRoot,
                                std::shared_ptr<MetabaseStore>* out) {
  auto store = std::make_shared<SqliteMetabaseStore>(machineRoot + "/" + kMetabaseFolder + "/" +
                                                     kMetabaseFile);
  if (HRESULT hr = store->open(); FAILED(hr))
    return hr;
  *out = std::move(store);
  return S_OK;
}

} // namespace platform::directory
