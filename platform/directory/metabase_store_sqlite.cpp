// platform/directory/metabase_store_sqlite.cpp - a machine's metabase kept in one SQLite file
//
// Two tables: mb_nodes (id, parent, name, fold, class), where a node below the machine
// node has parent 0, and mb_properties (node, name, fold, type, data). `fold` is the
// ASCII-lowered name that lookups and the unique constraints use. Ids come from
// AUTOINCREMENT and are never reused. Children list in id order, which is creation order.
// Beneath: libsqlite3 through platform/sqlite, in WAL mode with a busy time-out; a write
//   outside an explicit transaction is one IMMEDIATE transaction of its own, so writers in
//   several processes queue instead of failing, and a reader sees a write whole or not at
//   all. Only parameterised statements; one connection per store object, used under mutex_.
//   The file is made 0640 (SQLite gives its WAL and shared-memory files the same mode).
//   Resolved paths and read properties are kept while the change count stays (a look at
//   the file's shared write count, "metabase.db-writes" beside it, instead of a read
//   transaction per statement); any change, here or by another connection, forgets them
//   all.
// Failures: the mapped HRESULT; each SQLite failure is written once as a diagnostic
//   "metabase: <database>: <step>: <sqlite message>".

#include "platform/directory/metabase_store_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::directory {
namespace {

using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteOpenStep;
using platform::sqlite::SqliteStatement;
using platform::sqlite::SqliteTransaction;

constexpr int kBusyTimeoutMs = 15000;
// Nodes are looked up at random: a metabase of 100,000 nodes fits, so pages are not read again.
constexpr std::int64_t kCacheKibibytes = 32 << 10;
constexpr int kSchemaVersion = 1;
constexpr unsigned kFileMode = 0640;
constexpr unsigned kFolderMode = 0750;
// Entries each of the kept tables holds at most; past it the table starts afresh.
constexpr size_t kMaxKeptEntries = 4096;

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

class SqliteMetabaseStore final : public MetabaseStore {
public:
  explicit SqliteMetabaseStore(std::string path) : db_("metabase", std::move(path)) {}

  HRESULT open();

  HRESULT findNode(const std::vector<std::string>& path, MetabaseNodeInfo* out) override;
  HRESULT children(MetabaseNodeId parent, std::vector<MetabaseNodeInfo>* out) override;
  HRESULT readNode(const std::vector<std::string>& path, MetabaseNodeInfo* node,
                   std::vector<MetabaseProperty>* properties) override;
  HRESULT createNode(MetabaseNodeId parent, std::string_view name, std::string_view className,
                     const std::vector<MetabaseProperty>& properties,
                     MetabaseNodeId* out) override;
  HRESULT writeProperties(MetabaseNodeId node,
                          const std::vector<MetabaseProperty>& properties) override;
  HRESULT deleteNode(MetabaseNodeId node) override;
  HRESULT changeCount(ULONGLONG* out) override;
  HRESULT begin() override;
  HRESULT commit() override;
  HRESULT rollback() override;

private:
  // A write outside an explicit transaction gets one of its own; inside, nothing.
  class WriteScope {
  public:
    explicit WriteScope(SqliteMetabaseStore& store) : store_(store) {
      if (store_.db_.isReadOnly()) {
        begun_ = E_ACCESSDENIED;
        return;
      }
      if (store_.explicit_)
        return;
      own_.emplace(store_.db_, SqliteTransaction::Mode::Immediate);
      if (int rc = own_->begun(); rc != SQLITE_OK)
        begun_ = store_.failure("begin", rc);
    }
    HRESULT begun() const { return begun_; }
    HRESULT commit() {
      if (!own_)
        return S_OK;
      int rc = own_->commit();
      return rc == SQLITE_OK ? S_OK : store_.failure("commit", rc);
    }

  private:
    SqliteMetabaseStore& store_;
    std::optional<SqliteTransaction> own_;
    HRESULT begun_ = S_OK;
  };

  HRESULT failure(const char* step, int rc);
  HRESULT exec(const char* step, const char* sql);
  HRESULT nodeExists(MetabaseNodeId node);
  HRESULT putProperties(MetabaseNodeId node, const std::vector<MetabaseProperty>& properties);
  HRESULT createSchema();
  // A read-only connection's check that the file has the schema this program knows.
  HRESULT checkSchema();
  // A read outside an explicit transaction that goes to SQLite runs in one of its own;
  // ended (a read has nothing to keep) at scope end.
  class ReadScope {
  public:
    HRESULT begin(SqliteMetabaseStore& store, bool needed);

  private:
    std::optional<SqliteTransaction> own_;
  };

  static std::string pathKey(const std::vector<std::string>& path);
  // Whether the node at `key` (and with `withProperties` its properties) is kept.
  bool isKeptLocked(const std::string& key, bool withProperties) const;
  HRESULT findNodeLocked(const std::vector<std::string>& path, std::string key,
                         MetabaseNodeInfo* out);
  HRESULT readPropertiesLocked(MetabaseNodeId node, std::vector<MetabaseProperty>* out);
  // Brings changes_ up to date, forgetting what was kept when it moved. mutex_ held.
  HRESULT refreshLocked();
  void forgetLocked();

  std::mutex mutex_; // guards everything below; a leaf lock
  SqliteDatabase db_;
  std::optional<SqliteTransaction> explicit_; // rolled back, if still open, before db_ closes
  platform::sqlite::SqliteChangeCount changes_;
  std::unordered_map<std::string, MetabaseNodeInfo> nodes_; // by folded path
  std::unordered_map<MetabaseNodeId, std::vector<MetabaseProperty>> properties_;
};

HRESULT SqliteMetabaseStore::refreshLocked() {
  bool moved = false;
  if (int rc = changes_.refresh(db_, &moved); rc != SQLITE_OK)
    return failure("data version", rc);
  if (moved)
    forgetLocked();
  return S_OK;
}

void SqliteMetabaseStore::forgetLocked() {
  nodes_.clear();
  properties_.clear();
}

HRESULT SqliteMetabaseStore::changeCount(ULONGLONG* out) {
  std::lock_guard lock(mutex_);
  if (HRESULT hr = refreshLocked(); FAILED(hr))
    return hr;
  *out = changes_.value();
  return S_OK;
}

HRESULT SqliteMetabaseStore::failure(const char* step, int rc) {
  return metabaseErrorFromSqlite(db_.report(step, rc));
}

HRESULT SqliteMetabaseStore::exec(const char* step, const char* sql) {
  int rc = db_.exec(sql);
  return rc == SQLITE_OK ? S_OK : failure(step, rc);
}

HRESULT SqliteMetabaseStore::open() {
  // The file is made before SQLite opens it, so that it is 0640 whatever the umask.
  platform::sqlite::SqliteOpenOptions options;
  options.folderMode = kFolderMode;
  options.fileMode = kFileMode;
  options.busyTimeoutMs = kBusyTimeoutMs;
  options.shareWriteCount = true;
  options.cacheKibibytes = kCacheKibibytes;
  // An account given the file to read (the web-mail service reading a front end's web
  // site) gets a read-only connection; writers keep the WAL's files for it.
  options.access = platform::sqlite::SqliteAccess::AsPermitted;
  options.keepWal = true;
  if (int rc = db_.open(options); rc != SQLITE_OK) {
    int err = db_.osFailure().error;
    switch (db_.osFailure().step) {
    case SqliteOpenStep::None: return metabaseErrorFromSqlite(rc);
    case SqliteOpenStep::Folder:
      return err == EACCES || err == EPERM || err == EROFS ? E_ACCESSDENIED
                                                           : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
    case SqliteOpenStep::File:
      return err == EACCES || err == EPERM ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
    }
  }
  if (db_.isReadOnly())
    return checkSchema();
  if (HRESULT hr = exec("synchronous", "PRAGMA synchronous=NORMAL"); FAILED(hr))
    return hr;
  return createSchema();
}

HRESULT SqliteMetabaseStore::checkSchema() {
  std::lock_guard lock(mutex_);
  SqliteStatement version(db_, "PRAGMA user_version");
  if (int rc = version.step(); rc != SQLITE_ROW)
    return failure("schema version", rc);
  if (version.integer(0) != kSchemaVersion) {
    diagnostic("metabase: " + db_.path() + ": schema: version " +
               std::to_string(version.integer(0)) + " is not the one this program knows");
    return HRESULT_FROM_WIN32(ERROR_BADDB);
  }
  return S_OK;
}

HRESULT SqliteMetabaseStore::createSchema() {
  std::lock_guard lock(mutex_);
  WriteScope scope(*this);
  if (FAILED(scope.begun()))
    return scope.begun();
  SqliteStatement version(db_, "PRAGMA user_version");
  if (int rc = version.step(); rc != SQLITE_ROW)
    return failure("schema version", rc);
  if (version.integer(0) > kSchemaVersion) {
    diagnostic("metabase: " + db_.path() + ": schema: version " +
               std::to_string(version.integer(0)) + " is newer than this program knows");
    return HRESULT_FROM_WIN32(ERROR_BADDB);
  }
  if (HRESULT hr = exec("schema", kSchema); FAILED(hr))
    return hr;
  if (HRESULT hr = exec("schema version", "PRAGMA user_version=1"); FAILED(hr))
    return hr;
  return scope.commit();
}

std::string SqliteMetabaseStore::pathKey(const std::vector<std::string>& path) {
  std::string key;
  for (const std::string& name : path)
    key += "/" + toLowerAscii(name); // a name holds no separator
  return key;
}

bool SqliteMetabaseStore::isKeptLocked(const std::string& key, bool withProperties) const {
  auto node = nodes_.find(key);
  return node != nodes_.end() && (!withProperties || properties_.count(node->second.id) != 0);
}

HRESULT SqliteMetabaseStore::ReadScope::begin(SqliteMetabaseStore& store, bool needed) {
  if (!needed || store.explicit_)
    return S_OK;
  own_.emplace(store.db_, SqliteTransaction::Mode::Deferred);
  int rc = own_->begun();
  return rc == SQLITE_OK ? S_OK : store.failure("begin", rc);
}

HRESULT SqliteMetabaseStore::findNode(const std::vector<std::string>& path,
                                      MetabaseNodeInfo* out) {
  std::lock_guard lock(mutex_);
  if (HRESULT hr = refreshLocked(); FAILED(hr))
    return hr;
  std::string key = pathKey(path);
  ReadScope scope;
  if (HRESULT hr = scope.begin(*this, !isKeptLocked(key, false)); FAILED(hr))
    return hr;
  return findNodeLocked(path, std::move(key), out);
}

HRESULT SqliteMetabaseStore::readNode(const std::vector<std::string>& path,
                                      MetabaseNodeInfo* node,
                                      std::vector<MetabaseProperty>* properties) {
  std::lock_guard lock(mutex_);
  properties->clear();
  if (HRESULT hr = refreshLocked(); FAILED(hr))
    return hr;
  std::string key = pathKey(path);
  // One read transaction for every statement of the look-up, not one each.
  ReadScope scope;
  if (HRESULT hr = scope.begin(*this, !isKeptLocked(key, true)); FAILED(hr))
    return hr;
  if (HRESULT hr = findNodeLocked(path, std::move(key), node); FAILED(hr))
    return hr;
  return readPropertiesLocked(node->id, properties);
}

HRESULT SqliteMetabaseStore::findNodeLocked(const std::vector<std::string>& path, std::string key,
                                            MetabaseNodeInfo* out) {
  if (auto kept = nodes_.find(key); kept != nodes_.end()) {
    *out = kept->second;
    return S_OK;
  }
  MetabaseNodeInfo node;
  for (const std::string& name : path) {
    SqliteStatement find(db_,
                         "SELECT id, name, class FROM mb_nodes WHERE parent = ?1 AND fold = ?2");
    if (find.prepared() != SQLITE_OK)
      return failure("find node", find.prepared());
    find.bind(1, node.id);
    find.bindText(2, toLowerAscii(name));
    int rc = find.step();
    if (rc == SQLITE_DONE)
      return kPathNotFound;
    if (rc != SQLITE_ROW)
      return failure("find node", rc);
    node = MetabaseNodeInfo{find.integer(0), find.text(1), find.text(2)};
  }
  if (nodes_.size() >= kMaxKeptEntries)
    nodes_.clear();
  nodes_.emplace(std::move(key), node);
  *out = std::move(node);
  return S_OK;
}

HRESULT SqliteMetabaseStore::nodeExists(MetabaseNodeId node) {
  if (node == kMachineNode)
    return S_OK;
  SqliteStatement find(db_, "SELECT 1 FROM mb_nodes WHERE id = ?1");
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
  SqliteStatement list(db_, "SELECT id, name, class FROM mb_nodes WHERE parent = ?1 ORDER BY id");
  if (list.prepared() != SQLITE_OK)
    return failure("children", list.prepared());
  list.bind(1, parent);
  int rc;
  while ((rc = list.step()) == SQLITE_ROW)
    out->push_back(MetabaseNodeInfo{list.integer(0), list.text(1), list.text(2)});
  return rc == SQLITE_DONE ? S_OK : failure("children", rc);
}

HRESULT SqliteMetabaseStore::readPropertiesLocked(MetabaseNodeId node,
                                                  std::vector<MetabaseProperty>* out) {
  if (auto kept = properties_.find(node); kept != properties_.end()) {
    *out = kept->second;
    return S_OK;
  }
  // No look for the node itself: readNode found it at this change count.
  SqliteStatement list(db_,
                       "SELECT name, type, data FROM mb_properties WHERE node = ?1 ORDER BY rowid");
  if (list.prepared() != SQLITE_OK)
    return failure("read properties", list.prepared());
  list.bind(1, node);
  int rc;
  while ((rc = list.step()) == SQLITE_ROW)
    out->push_back(MetabaseProperty{list.text(0), static_cast<unsigned short>(list.integer(1)),
                                    list.text(2)});
  if (rc != SQLITE_DONE)
    return failure("read properties", rc);
  if (properties_.size() >= kMaxKeptEntries)
    properties_.clear();
  properties_.emplace(node, *out);
  return S_OK;
}

HRESULT SqliteMetabaseStore::putProperties(MetabaseNodeId node,
                                           const std::vector<MetabaseProperty>& properties) {
  for (const MetabaseProperty& p : properties) {
    SqliteStatement put(db_, "INSERT INTO mb_properties(node, name, fold, type, data) "
                             "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(node, fold) DO UPDATE SET "
                             "type = excluded.type, data = excluded.data");
    if (put.prepared() != SQLITE_OK)
      return failure("write property", put.prepared());
    put.bind(1, node);
    put.bindText(2, p.name);
    put.bindText(3, toLowerAscii(p.name));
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
  SqliteStatement insert(db_,
                         "INSERT INTO mb_nodes(parent, name, fold, class) VALUES(?1, ?2, ?3, ?4)");
  if (insert.prepared() != SQLITE_OK)
    return failure("create node", insert.prepared());
  insert.bind(1, parent);
  insert.bindText(2, name);
  insert.bindText(3, toLowerAscii(name));
  insert.bindText(4, className);
  int rc = insert.step();
  if ((rc & 0xFF) == SQLITE_CONSTRAINT)
    return kAlreadyExists;
  if (rc != SQLITE_DONE)
    return failure("create node", rc);
  MetabaseNodeId id = db_.lastInsertRowid();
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
    SqliteStatement remove(db_, std::string(kSubtree) + "DELETE FROM " + table + " IN sub");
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
  explicit_.emplace(db_, SqliteTransaction::Mode::Immediate);
  if (int rc = explicit_->begun(); rc != SQLITE_OK) {
    explicit_.reset();
    return failure("begin", rc);
  }
  return S_OK;
}

HRESULT SqliteMetabaseStore::commit() {
  std::lock_guard lock(mutex_);
  if (!explicit_)
    return E_UNEXPECTED;
  if (int rc = explicit_->commit(); rc != SQLITE_OK)
    return failure("commit", rc);
  explicit_.reset();
  return S_OK;
}

HRESULT SqliteMetabaseStore::rollback() {
  std::lock_guard lock(mutex_);
  if (!explicit_)
    return E_UNEXPECTED;
  int rc = explicit_->rollback();
  explicit_.reset();
  changes_.bump(); // what was kept may hold writes that are gone now
  forgetLocked();
  return rc == SQLITE_OK ? S_OK : failure("rollback", rc);
}

} // namespace

HRESULT metabaseErrorFromSqlite(int sqliteCode) {
  switch (sqliteCode & 0xFF) {
  case SQLITE_CONSTRAINT: return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  case SQLITE_TOOBIG: return E_INVALIDARG;
  default: return platform::sqlite::hresultFromSqlite(sqliteCode);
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
