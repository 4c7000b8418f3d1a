// platform/win/registry_store_sqlite.cpp - a machine's registry kept in one SQLite file
//
// Two tables: reg_keys (id, parent, name, fold, last_write), where a hive root has
// parent 0, and reg_values (id, key, name, fold, type, data). Names and data are BLOBs,
// so bytes come back exactly as written; `fold` is the case-folded name that lookups
// and the unique constraints use. Key ids come from AUTOINCREMENT and are never reused,
// so a handle on a deleted key can never reach a newer key that took its number.
// Values enumerate by id, which is creation order; an update keeps the row.
// A caller who may not write the file opens it read-only: no schema is written, and
// every change answers ERROR_ACCESS_DENIED before SQLite is asked, as Windows answers
// a user who writes HKEY_LOCAL_MACHINE. A writer keeps the -wal and -shm files, which
// such readers need. A hive that must belong to an account is refused when its file
// belongs to anyone else.
// The change count moves when the file's shared write count moved (a commit by any
// connection; "registry.db-writes" beside it, read without a system call) or, for a
// reader that has no such file, when SQLite's data version moved, or this connection
// changed rows since the last look.
// Opening a key keeps each level it resolved (parent id and folded name -> key id)
// while the change count stays, so a key opened again costs no SQL. Any change, by
// this connection or another, forgets them all: a key deleted, renamed or made again
// elsewhere is seen at the next open. A level is looked up alone, without a
// transaction around the walk: a key's name and parent never change, and a row found
// proves every key above it existed at that moment, so only a level not found needs
// the walk in one transaction that tells a deleted parent from a missing subkey. A
// value is read the same way: a value row proves its key exists, so only a value not
// found needs the transaction that tells a deleted key from a missing value.
// Beneath: libsqlite3 through platform/sqlite, in WAL mode with a busy time-out; every
// write is one IMMEDIATE transaction, so writers in several processes queue instead of
// failing. Only parameterised statements; one connection per process, used under mutex_.
// Failures: the mapped Win32 code; each SQLite failure is written once as a diagnostic
// "registry: <database>: <step>: <sqlite message>".

#include "platform/win/registry_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <unistd.h>

namespace platform::win {
namespace {

using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteOpenStep;
using platform::sqlite::SqliteStatement;
using platform::sqlite::SqliteTransaction;
using Mode = SqliteTransaction::Mode;

constexpr int kBusyTimeoutMs = 15000;
// Keys are looked up at random: a hive of 100,000 keys fits, so pages are not read again.
constexpr std::int64_t kCacheKibibytes = 32 << 10;
constexpr int kSchemaVersion = 1;
constexpr RegistryKeyId kNoParent = 0;
constexpr const char* kHiveNames[] = {"HKEY_LOCAL_MACHINE", "HKEY_USERS"};
// Resolved levels kept at most (some MiB); past it they are all forgotten and found again.
constexpr size_t kMaxResolvedLevels = 1 << 16;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  last_write INTEGER NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
)sql";

// FILETIME ticks (100 ns since 1601) of the present moment.
ULONGLONG nowFileTime() {
  constexpr ULONGLONG kEpochDifference = 116444736000000000ULL; // 1601 -> 1970
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
  return kEpochDifference + static_cast<ULONGLONG>(ticks);
}

// One level of a key path: the parent key and the folded name of the subkey below it.
struct ResolvedRegistryLevel {
  RegistryKeyId parent;
  std::string fold;
  bool operator==(const ResolvedRegistryLevel&) const = default;
};

struct ResolvedRegistryLevelHash {
  size_t operator()(const ResolvedRegistryLevel& level) const {
    return std::hash<std::string>()(level.fold) ^ std::hash<RegistryKeyId>()(level.parent) * 31;
  }
};

class SqliteRegistryStore final : public RegistryStore {
public:
  explicit SqliteRegistryStore(RegistryFile file)
      : file_(std::move(file)), db_("registry", file_.path) {}

  LONG open();
  bool isWritable() const override { return !readOnly_; }
  unsigned ownerUid() const override { return db_.ownerUid(); }

  LONG hiveKey(RegistryHive hive, RegistryKeyId* out) override;
  LONG openKey(RegistryKeyId parent, const std::vector<std::string>& path,
               RegistryKeyId* out) override;
  LONG createKey(RegistryKeyId parent, const std::vector<std::string>& path, RegistryKeyId* out,
                 bool* created) override;
  LONG deleteKey(RegistryKeyId key) override;
  LONG deleteTree(RegistryKeyId key) override;
  LONG setValue(RegistryKeyId key, std::string_view name, DWORD type,
                std::string_view data) override;
  LONG queryValue(RegistryKeyId key, std::string_view name, RegistryValue* out) override;
  LONG deleteValue(RegistryKeyId key, std::string_view name) override;
  LONG enumKey(RegistryKeyId key, DWORD index, std::string* name, ULONGLONG* lastWrite) override;
  LONG enumValue(RegistryKeyId key, DWORD index, std::string* name, RegistryValue* out) override;
  LONG queryInfo(RegistryKeyId key, RegistryKeyInfo* out) override;
  LONG flush() override;
  LONG changeCount(ULONGLONG* out) override;

private:
  LONG failure(const char* step, int rc);
  LONG exec(const char* step, const char* sql);
  LONG commit(SqliteTransaction& txn);
  // ERROR_SUCCESS when `key` exists, ERROR_KEY_DELETED when not.
  LONG requireKey(RegistryKeyId key, RegistryKeyId* parent = nullptr);
  // Looks up one level; *found = 0 when missing.
  LONG findChild(RegistryKeyId parent, const std::string& name, RegistryKeyId* found);
  // The same for a name already folded.
  LONG findFoldedChild(RegistryKeyId parent, const std::string& fold, RegistryKeyId* found);
  // openKey's walk in one read transaction, with the exact failure. mutex_ held.
  LONG openKeyInTransaction(RegistryKeyId parent, const std::vector<std::string>& path,
                            RegistryKeyId* out);
  // Forgets the resolved levels when the change count moved. mutex_ held.
  LONG refreshResolvedLocked();
  LONG touch(RegistryKeyId key);
  // The index-th row of `sql` (?1 the key, ?2 the index) handed to `read`, in one read
  // transaction; ERROR_NO_MORE_ITEMS past the end.
  LONG enumRow(RegistryKeyId key, DWORD index, const char* sql, const char* step,
               const std::function<void(const SqliteStatement&)>& read);
  LONG createSchema();
  LONG checkSchema();

  const RegistryFile file_;
  std::mutex mutex_; // guards db_ and every statement on it; a leaf lock
  SqliteDatabase db_;
  bool readOnly_ = false; // set by open()
  // The hive roots' ids once found (guarded by mutex_): no call deletes a hive root, and
  // ids are never reused, so every key lookup need not find them again.
  RegistryKeyId hiveIds_[2] = {0, 0};
  platform::sqlite::SqliteChangeCount changes_; // guarded by mutex_
  // Levels resolved since changes_ last moved (guarded by mutex_); see the file's top.
  std::unordered_map<ResolvedRegistryLevel, RegistryKeyId, ResolvedRegistryLevelHash> resolved_;
  std::uint64_t resolvedAt_ = 0; // changes_.value() that resolved_ is valid for
};

LONG SqliteRegistryStore::failure(const char* step, int rc) {
  return registryErrorFromSqlite(db_.report(step, rc));
}

LONG SqliteRegistryStore::exec(const char* step, const char* sql) {
  int rc = db_.exec(sql);
  return rc == SQLITE_OK ? ERROR_SUCCESS : failure(step, rc);
}

LONG SqliteRegistryStore::commit(SqliteTransaction& txn) {
  int rc = txn.commit();
  return rc == SQLITE_OK ? ERROR_SUCCESS : failure("commit", rc);
}

LONG SqliteRegistryStore::open() {
  platform::sqlite::SqliteOpenOptions options;
  options.busyTimeoutMs = kBusyTimeoutMs;
  options.fileMode = file_.fileMode;
  options.folderMode = file_.folderMode;
  options.parentMode = file_.folderMode;
  options.keepWal = true;
  options.access = platform::sqlite::SqliteAccess::AsPermitted;
  options.shareWriteCount = true;
  options.cacheKibibytes = kCacheKibibytes;
  if (!file_.mayCreate && ::access(file_.path.c_str(), F_OK) != 0)
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (int rc = db_.open(options); rc != SQLITE_OK) {
    if (db_.osFailure().step == SqliteOpenStep::None)
      return registryErrorFromSqlite(rc);
    int err = db_.osFailure().error;
    return err == EACCES || err == EPERM || err == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  }
  if (file_.requiredOwner >= 0 && db_.ownerUid() != static_cast<unsigned>(file_.requiredOwner)) {
    diagnostic("registry: " + file_.path + ": belongs to uid " + std::to_string(db_.ownerUid()) +
               ", not to uid " + std::to_string(file_.requiredOwner));
    return ERROR_ACCESS_DENIED;
  }
  readOnly_ = db_.isReadOnly();
  if (readOnly_)
    return checkSchema();
  if (LONG err = exec("synchronous", "PRAGMA synchronous=NORMAL"))
    return err;
  return createSchema();
}

LONG SqliteRegistryStore::checkSchema() {
  std::lock_guard lock(mutex_);
  SqliteStatement version(db_, "PRAGMA user_version");
  if (int rc = version.step(); rc != SQLITE_ROW)
    return failure("schema version", rc);
  if (version.integer(0) != kSchemaVersion) {
    diagnostic("registry: " + db_.path() + ": schema: version " +
               std::to_string(version.integer(0)) + " is not the one this program knows");
    return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::createSchema() {
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Immediate);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  SqliteStatement version(db_, "PRAGMA user_version");
  if (int rc = version.step(); rc != SQLITE_ROW)
    return failure("schema version", rc);
  RegistryKeyId found = version.integer(0);
  if (found > kSchemaVersion) {
    diagnostic("registry: " + db_.path() + ": schema: version " + std::to_string(found) +
               " is newer than this program knows");
    return ERROR_BADDB;
  }
  if (LONG err = exec("schema", kSchema))
    return err;
  for (const char* hive : kHiveNames) {
    SqliteStatement insert(db_, "INSERT OR IGNORE INTO reg_keys(parent, name, fold, last_write) "
                                "VALUES(0, ?1, ?2, ?3)");
    insert.bindBlob(1, hive);
    insert.bindBlob(2, registryFold(hive));
    insert.bind(3, static_cast<RegistryKeyId>(nowFileTime()));
    if (int rc = insert.step(); rc != SQLITE_DONE)
      return failure("schema hive", rc);
  }
  if (LONG err = exec("schema version", "PRAGMA user_version=1"))
    return err;
  return commit(txn);
}

LONG SqliteRegistryStore::requireKey(RegistryKeyId key, RegistryKeyId* parent) {
  SqliteStatement select(db_, "SELECT parent FROM reg_keys WHERE id=?1");
  select.bind(1, key);
  int rc = select.step();
  if (rc == SQLITE_DONE)
    return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW)
    return failure("key lookup", rc);
  if (parent)
    *parent = select.integer(0);
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::findChild(RegistryKeyId parent, const std::string& name,
                                    RegistryKeyId* found) {
  return findFoldedChild(parent, registryFold(name), found);
}

LONG SqliteRegistryStore::findFoldedChild(RegistryKeyId parent, const std::string& fold,
                                          RegistryKeyId* found) {
  SqliteStatement select(db_, "SELECT id FROM reg_keys WHERE parent=?1 AND fold=?2");
  select.bind(1, parent);
  select.bindBlob(2, fold);
  int rc = select.step();
  *found = 0;
  if (rc == SQLITE_ROW)
    *found = select.integer(0);
  else if (rc != SQLITE_DONE)
    return failure("subkey lookup", rc);
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::touch(RegistryKeyId key) {
  SqliteStatement update(db_, "UPDATE reg_keys SET last_write=?2 WHERE id=?1");
  update.bind(1, key);
  update.bind(2, static_cast<RegistryKeyId>(nowFileTime()));
  int rc = update.step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : failure("last write time", rc);
}

LONG SqliteRegistryStore::hiveKey(RegistryHive hive, RegistryKeyId* out) {
  std::lock_guard lock(mutex_);
  int index = hive == RegistryHive::LocalMachine ? 0 : 1;
  if (hiveIds_[index] != 0) {
    *out = hiveIds_[index];
    return ERROR_SUCCESS;
  }
  RegistryKeyId found = 0;
  const char* name = kHiveNames[index];
  if (LONG err = findChild(kNoParent, name, &found))
    return err;
  if (found == 0) {
    diagnostic("registry: " + db_.path() + ": hive: " + name + " is missing");
    return ERROR_BADDB;
  }
  hiveIds_[index] = found;
  *out = found;
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::refreshResolvedLocked() {
  // changeCount() looks too, so a move is told by the value, not by `moved`.
  bool moved = false;
  if (int rc = changes_.refresh(db_, &moved); rc != SQLITE_OK)
    return failure("data version", rc);
  if (changes_.value() != resolvedAt_) {
    resolved_.clear();
    resolvedAt_ = changes_.value();
  }
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::openKey(RegistryKeyId parent, const std::vector<std::string>& path,
                                  RegistryKeyId* out) {
  std::lock_guard lock(mutex_);
  // Only the shared write count tells without a read transaction that nothing changed.
  if (path.empty() || !db_.writeCount().isMapped())
    return openKeyInTransaction(parent, path, out);
  if (LONG err = refreshResolvedLocked())
    return err;
  RegistryKeyId at = parent;
  for (const std::string& name : path) {
    ResolvedRegistryLevel level{at, registryFold(name)};
    if (auto kept = resolved_.find(level); kept != resolved_.end()) {
      at = kept->second;
      continue;
    }
    if (LONG err = findFoldedChild(at, level.fold, &at))
      return err;
    if (at == 0)
      return openKeyInTransaction(parent, path, out);
    if (resolved_.size() >= kMaxResolvedLevels)
      resolved_.clear();
    resolved_.emplace(std::move(level), at);
  }
  *out = at;
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::openKeyInTransaction(RegistryKeyId parent,
                                               const std::vector<std::string>& path,
                                               RegistryKeyId* out) {
  SqliteTransaction txn(db_, Mode::Deferred);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(parent))
    return err;
  RegistryKeyId at = parent;
  for (const std::string& level : path) {
    if (LONG err = findChild(at, level, &at))
      return err;
    if (at == 0)
      return ERROR_FILE_NOT_FOUND;
  }
  *out = at;
  return commit(txn);
}

LONG SqliteRegistryStore::createKey(RegistryKeyId parent, const std::vector<std::string>& path,
                                    RegistryKeyId* out, bool* created) {
  // Most creates find the key there already: try without the write lock first.
  if (openKey(parent, path, out) == ERROR_SUCCESS) {
    *created = false;
    return ERROR_SUCCESS;
  }
  if (readOnly_)
    return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Immediate);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(parent))
    return err;
  RegistryKeyId at = parent;
  *created = false;
  for (const std::string& level : path) {
    RegistryKeyId child = 0;
    if (LONG err = findChild(at, level, &child))
      return err;
    if (child == 0) {
      SqliteStatement insert(db_, "INSERT INTO reg_keys(parent, name, fold, last_write) "
                                  "VALUES(?1, ?2, ?3, ?4)");
      insert.bind(1, at);
      insert.bindBlob(2, level);
      insert.bindBlob(3, registryFold(level));
      insert.bind(4, static_cast<RegistryKeyId>(nowFileTime()));
      if (int rc = insert.step(); rc != SQLITE_DONE)
        return failure("create key", rc);
      if (LONG err = touch(at))
        return err;
      child = db_.lastInsertRowid();
      *created = true;
    } else {
      *created = false;
    }
    at = child;
  }
  if (LONG err = commit(txn))
    return err;
  *out = at;
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::deleteKey(RegistryKeyId key) {
  if (readOnly_)
    return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Immediate);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  RegistryKeyId parent = 0;
  if (LONG err = requireKey(key, &parent))
    return err;
  if (parent == kNoParent)
    return ERROR_ACCESS_DENIED;
  SqliteStatement children(db_, "SELECT 1 FROM reg_keys WHERE parent=?1 LIMIT 1");
  children.bind(1, key);
  int rc = children.step();
  if (rc == SQLITE_ROW)
    return ERROR_ACCESS_DENIED;
  if (rc != SQLITE_DONE)
    return failure("subkey count", rc);
  SqliteStatement values(db_, "DELETE FROM reg_values WHERE key=?1");
  values.bind(1, key);
  if (rc = values.step(); rc != SQLITE_DONE)
    return failure("delete values", rc);
  SqliteStatement remove(db_, "DELETE FROM reg_keys WHERE id=?1");
  remove.bind(1, key);
  if (rc = remove.step(); rc != SQLITE_DONE)
    return failure("delete key", rc);
  if (LONG err = touch(parent))
    return err;
  return commit(txn);
}

LONG SqliteRegistryStore::deleteTree(RegistryKeyId key) {
  if (readOnly_)
    return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Immediate);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  RegistryKeyId parent = 0;
  if (LONG err = requireKey(key, &parent))
    return err;
  if (parent == kNoParent)
    return ERROR_ACCESS_DENIED;
  constexpr const char* kTree = "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
                                "SELECT k.id FROM reg_keys k JOIN tree ON k.parent=tree.id) ";
  SqliteStatement values(db_, std::string(kTree) + "DELETE FROM reg_values WHERE key IN tree");
  values.bind(1, key);
  if (int rc = values.step(); rc != SQLITE_DONE)
    return failure("delete tree values", rc);
  SqliteStatement keys(db_, std::string(kTree) + "DELETE FROM reg_keys WHERE id IN tree");
  keys.bind(1, key);
  if (int rc = keys.step(); rc != SQLITE_DONE)
    return failure("delete tree keys", rc);
  if (LONG err = touch(parent))
    return err;
  return commit(txn);
}

LONG SqliteRegistryStore::setValue(RegistryKeyId key, std::string_view name, DWORD type,
                                   std::string_view data) {
  if (readOnly_)
    return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Immediate);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(key))
    return err;
  std::string fold = registryFold(name);
  SqliteStatement update(db_, "UPDATE reg_values SET type=?3, data=?4 WHERE key=?1 AND fold=?2");
  update.bind(1, key);
  update.bindBlob(2, fold);
  update.bind(3, static_cast<RegistryKeyId>(type));
  update.bindBlob(4, data);
  if (int rc = update.step(); rc != SQLITE_DONE)
    return failure("update value", rc);
  if (db_.changes() == 0) {
    SqliteStatement insert(db_, "INSERT INTO reg_values(key, name, fold, type, data) "
                                "VALUES(?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, key);
    insert.bindBlob(2, name);
    insert.bindBlob(3, fold);
    insert.bind(4, static_cast<RegistryKeyId>(type));
    insert.bindBlob(5, data);
    if (int rc = insert.step(); rc != SQLITE_DONE)
      return failure("insert value", rc);
  }
  if (LONG err = touch(key))
    return err;
  return commit(txn);
}

LONG SqliteRegistryStore::queryValue(RegistryKeyId key, std::string_view name, RegistryValue* out) {
  std::lock_guard lock(mutex_);
  std::string fold = registryFold(name);
  // The value's row into *out: SQLITE_ROW when found, SQLITE_DONE when not.
  auto read = [&] {
    SqliteStatement select(db_, "SELECT type, data FROM reg_values WHERE key=?1 AND fold=?2");
    select.bind(1, key);
    select.bindBlob(2, fold);
    int rc = select.step();
    if (rc == SQLITE_ROW) {
      out->type = static_cast<DWORD>(select.integer(0));
      out->data = select.bytes(1);
    }
    return rc;
  };
  // A value found needs no more: its row goes with its key's.
  if (int rc = read(); rc != SQLITE_DONE)
    return rc == SQLITE_ROW ? ERROR_SUCCESS : failure("query value", rc);
  SqliteTransaction txn(db_, Mode::Deferred);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(key))
    return err;
  int rc = read();
  if (rc == SQLITE_DONE)
    return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW)
    return failure("query value", rc);
  return commit(txn);
}

LONG SqliteRegistryStore::deleteValue(RegistryKeyId key, std::string_view name) {
  if (readOnly_)
    return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Immediate);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(key))
    return err;
  SqliteStatement remove(db_, "DELETE FROM reg_values WHERE key=?1 AND fold=?2");
  remove.bind(1, key);
  remove.bindBlob(2, registryFold(name));
  if (int rc = remove.step(); rc != SQLITE_DONE)
    return failure("delete value", rc);
  if (db_.changes() == 0)
    return ERROR_FILE_NOT_FOUND;
  if (LONG err = touch(key))
    return err;
  return commit(txn);
}

LONG SqliteRegistryStore::enumRow(RegistryKeyId key, DWORD index, const char* sql,
                                  const char* step,
                                  const std::function<void(const SqliteStatement&)>& read) {
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Deferred);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(key))
    return err;
  SqliteStatement select(db_, sql);
  select.bind(1, key);
  select.bind(2, static_cast<RegistryKeyId>(index));
  int rc = select.step();
  if (rc == SQLITE_DONE)
    return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW)
    return failure(step, rc);
  read(select);
  return commit(txn);
}

LONG SqliteRegistryStore::enumKey(RegistryKeyId key, DWORD index, std::string* name,
                                  ULONGLONG* lastWrite) {
  return enumRow(key, index,
                 "SELECT name, last_write FROM reg_keys WHERE parent=?1 "
                 "ORDER BY fold LIMIT 1 OFFSET ?2",
                 "enumerate keys", [&](const SqliteStatement& row) {
                   *name = row.bytes(0);
                   if (lastWrite)
                     *lastWrite = static_cast<ULONGLONG>(row.integer(1));
                 });
}

LONG SqliteRegistryStore::enumValue(RegistryKeyId key, DWORD index, std::string* name,
                                    RegistryValue* out) {
  return enumRow(key, index,
                 "SELECT name, type, data FROM reg_values WHERE key=?1 "
                 "ORDER BY id LIMIT 1 OFFSET ?2",
                 "enumerate values", [&](const SqliteStatement& row) {
                   *name = row.bytes(0);
                   out->type = static_cast<DWORD>(row.integer(1));
                   out->data = row.bytes(2);
                 });
}

LONG SqliteRegistryStore::queryInfo(RegistryKeyId key, RegistryKeyInfo* out) {
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, Mode::Deferred);
  if (int rc = txn.begun(); rc != SQLITE_OK)
    return failure("begin", rc);
  if (LONG err = requireKey(key))
    return err;
  SqliteStatement keys(db_, "SELECT COUNT(*), COALESCE(MAX(LENGTH(name)), 0) FROM reg_keys "
                            "WHERE parent=?1");
  keys.bind(1, key);
  if (int rc = keys.step(); rc != SQLITE_ROW)
    return failure("key information", rc);
  SqliteStatement values(db_, "SELECT COUNT(*), COALESCE(MAX(LENGTH(name)), 0), "
                              "COALESCE(MAX(LENGTH(data)), 0) FROM reg_values WHERE key=?1");
  values.bind(1, key);
  if (int rc = values.step(); rc != SQLITE_ROW)
    return failure("value information", rc);
  SqliteStatement self(db_, "SELECT last_write FROM reg_keys WHERE id=?1");
  self.bind(1, key);
  if (int rc = self.step(); rc != SQLITE_ROW)
    return failure("last write time", rc);
  out->subKeys = static_cast<DWORD>(keys.integer(0));
  out->maxSubKeyLen = static_cast<DWORD>(keys.integer(1));
  out->values = static_cast<DWORD>(values.integer(0));
  out->maxValueNameLen = static_cast<DWORD>(values.integer(1));
  out->maxValueLen = static_cast<DWORD>(values.integer(2));
  out->lastWrite = static_cast<ULONGLONG>(self.integer(0));
  return commit(txn);
}

LONG SqliteRegistryStore::changeCount(ULONGLONG* out) {
  std::lock_guard guard(mutex_);
  bool moved = false;
  if (int rc = changes_.refresh(db_, &moved); rc != SQLITE_OK)
    return failure("data version", rc);
  *out = changes_.value();
  return ERROR_SUCCESS;
}

LONG SqliteRegistryStore::flush() {
  if (readOnly_)
    return ERROR_SUCCESS; // nothing of ours is in the log
  std::lock_guard lock(mutex_);
  int rc = db_.checkpoint();
  // A reader in another process may hold the log open; the rest is checkpointed later.
  if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY)
    return ERROR_SUCCESS;
  return failure("checkpoint", rc);
}

} // namespace

LONG registryErrorFromSqlite(int sqliteCode) {
  switch (sqliteCode & 0xff) {
  case SQLITE_OK:
  case SQLITE_ROW:
  case SQLITE_DONE: return ERROR_SUCCESS;
  case SQLITE_BUSY:
  case SQLITE_LOCKED: return ERROR_BUSY;
  case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
  case SQLITE_PERM:
  case SQLITE_READONLY:
  case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
  case SQLITE_FULL: return ERROR_DISK_FULL;
  case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
  case SQLITE_NOTADB: return ERROR_BADDB;
  case SQLITE_CORRUPT: return ERROR_REGISTRY_CORRUPT;
  case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
  case SQLITE_IOERR: return ERROR_REGISTRY_IO_FAILED;
  default: return ERROR_REGISTRY_IO_FAILED;
  }
}

LONG openSqliteRegistryStore(const std::string& databasePath, std::shared_ptr<RegistryStore>* out) {
  RegistryFile file;
  file.path = databasePath;
  return openSqliteRegistryStore(file, out);
}

LONG openSqliteRegistryStore(const RegistryFile& file, std::shared_ptr<RegistryStore>* out) {
  if (file.requiredOwner >= 0)
    if (LONG err = prepareUserHiveFolder(file))
      return err;
  auto store = std::make_shared<SqliteRegistryStore>(file);
  if (LONG err = store->open())
    return err;
  *out = std::move(store);
  return ERROR_SUCCESS;
}

} // namespace platform::win
