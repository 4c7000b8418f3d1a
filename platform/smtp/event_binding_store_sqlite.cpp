// platform/smtp/event_binding_store_sqlite.cpp - event bindings kept in one SQLite file
//
// Two tables: eb_bindings (seq, source_type, source, event_type, id, sink_class,
// display_name, enabled), one row per binding with `seq` giving the save order, and eb_properties
// (binding seq, kind 0 source / 1 sink, position, name, type, data).
// Beneath: libsqlite3 in WAL mode with a busy time-out; each save or removal is one
//   IMMEDIATE transaction, so a reader in another process sees a binding whole. Only
//   parameterised statements; one connection per store, used under mutex_. The file is
//   made 0640 before SQLite opens it.
// Failures: see event_binding_store.h.

#include "platform/smtp/event_binding_store.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::smtp {
namespace {

using platform::com::Variant;

constexpr int kBusyTimeoutMs = 15000;
constexpr mode_t kFileMode = 0640;
constexpr mode_t kFolderMode = 0750;
constexpr const char* kFolder = "event_bindings";
constexpr const char* kFile = "event_bindings.db";
constexpr int kSourceBag = 0;
constexpr int kSinkBag = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS eb_bindings(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  source_type TEXT NOT NULL,
  source TEXT NOT NULL,
  event_type TEXT NOT NULL,
  id TEXT NOT NULL,
  sink_class TEXT NOT NULL,
  display_name TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  UNIQUE(source, event_type, id));
CREATE TABLE IF NOT EXISTS eb_properties(
  binding INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(binding, kind, position));
)sql";

HRESULT errorFromSqlite(int code) {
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

class Statement {
public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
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

class SqliteEventBindingStore final : public EventBindingStore {
public:
  explicit SqliteEventBindingStore(std::string path) : path_(std::move(path)) {}
  ~SqliteEventBindingStore() override { sqlite3_close_v2(db_); }

  HRESULT open();
  HRESULT list(std::string_view source, std::string_view eventType,
               std::vector<EventBinding>* out) override;
  HRESULT find(std::string_view source, std::string_view eventType, std::string_view id,
               EventBinding* out) override;
  HRESULT save(const EventBinding& binding) override;
  HRESULT remove(std::string_view source, std::string_view eventType,
                 std::string_view id) override;

private:
  class Transaction {
  public:
    explicit Transaction(SqliteEventBindingStore& store) : store_(store) {
      begun_ = store_.exec("begin", "BEGIN IMMEDIATE");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
      if (SUCCEEDED(begun_) && !done_)
        sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    HRESULT begun() const { return begun_; }
    HRESULT commit() {
      HRESULT hr = store_.exec("commit", "COMMIT");
      done_ = SUCCEEDED(hr);
      return hr;
    }

  private:
    SqliteEventBindingStore& store_;
    HRESULT begun_;
    bool done_ = false;
  };

  HRESULT failure(const char* step, int rc) {
    diagnostic("event bindings: " + path_ + ": " + step + ": " +
               (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    return errorFromSqlite(rc);
  }
  HRESULT exec(const char* step, const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? S_OK : failure(step, rc);
  }
  HRESULT readBinding(Statement& row, EventBinding* out);
  HRESULT readBags(std::int64_t seq, EventBinding* out);

  const std::string path_;
  std::mutex mutex_; // guards db_ and every statement on it; a leaf lock
  sqlite3* db_ = nullptr;
};

HRESULT SqliteEventBindingStore::open() {
  std::string folder = path_.substr(0, path_.find_last_of('/'));
  std::string root = folder.substr(0, folder.find_last_of('/'));
  if (::mkdir(root.c_str(), 0777) != 0 && errno != EEXIST) {
    diagnostic("event bindings: " + root + ": mkdir: " + std::strerror(errno));
    return HRESULT_FROM_WIN32(ERROR_CANTOPEN);
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
    diagnostic("event bindings: " + folder + ": mkdir: " + std::strerror(errno));
    return errno == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
  }
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kFileMode);
    ::close(fd);
  } else if (errno != EEXIST) {
    diagnostic("event bindings: " + path_ + ": open: " + std::strerror(errno));
    return errno == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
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
    if (wal.prepared() != SQLITE_OK || wal.step() != SQLITE_ROW)
      return failure("journal mode", sqlite3_errcode(db_));
  }
  std::lock_guard lock(mutex_);
  Transaction txn(*this);
  if (FAILED(txn.begun()))
    return txn.begun();
  if (HRESULT hr = exec("schema", kSchema); FAILED(hr))
    return hr;
  return txn.commit();
}

HRESULT SqliteEventBindingStore::readBags(std::int64_t seq, EventBinding* out) {
  Statement bags(db_, "SELECT kind, name, type, data FROM eb_properties WHERE binding = ?1 "
                      "ORDER BY kind, position");
  if (bags.prepared() != SQLITE_OK)
    return failure("read properties", bags.prepared());
  bags.bind(1, seq);
  int rc;
  while ((rc = bags.step()) == SQLITE_ROW) {
    BindingProperty p{bags.text(1), static_cast<unsigned short>(bags.integer(2)), bags.text(3)};
    (bags.integer(0) == kSourceBag ? out->sourceProperties : out->sinkProperties)
        .push_back(std::move(p));
  }
  return rc == SQLITE_DONE ? S_OK : failure("read properties", rc);
}

HRESULT SqliteEventBindingStore::readBinding(Statement& row, EventBinding* out) {
  *out = EventBinding{};
  out->sourceType = row.text(1);
  out->source = row.text(2);
  out->eventType = row.text(3);
  out->id = row.text(4);
  out->sinkClass = row.text(5);
  out->displayName = row.text(6);
  out->enabled = row.integer(7) != 0;
  return readBags(row.integer(0), out);
}

constexpr const char* kSelectBinding =
    "SELECT seq, source_type, source, event_type, id, sink_class, display_name, enabled "
    "FROM eb_bindings ";

HRESULT SqliteEventBindingStore::list(std::string_view source, std::string_view eventType,
                                      std::vector<EventBinding>* out) {
  std::lock_guard lock(mutex_);
  out->clear();
  Statement rows(db_, (std::string(kSelectBinding) +
                       "WHERE source = ?1 AND event_type = ?2 ORDER BY seq").c_str());
  if (rows.prepared() != SQLITE_OK)
    return failure("list bindings", rows.prepared());
  rows.bind(1, toLowerAscii(source));
  rows.bind(2, toLowerAscii(eventType));
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    EventBinding binding;
    if (HRESULT hr = readBinding(rows, &binding); FAILED(hr))
      return hr;
    out->push_back(std::move(binding));
  }
  return rc == SQLITE_DONE ? S_OK : failure("list bindings", rc);
}

HRESULT SqliteEventBindingStore::find(std::string_view source, std::string_view eventType,
                                      std::string_view id, EventBinding* out) {
  std::lock_guard lock(mutex_);
  Statement row(db_, (std::string(kSelectBinding) +
                      "WHERE source = ?1 AND event_type = ?2 AND id = ?3").c_str());
  if (row.prepared() != SQLITE_OK)
    return failure("find binding", row.prepared());
  row.bind(1, toLowerAscii(source));
  row.bind(2, toLowerAscii(eventType));
  row.bind(3, toLowerAscii(id));
  int rc = row.step();
  if (rc == SQLITE_DONE)
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (rc != SQLITE_ROW)
    return failure("find binding", rc);
  return readBinding(row, out);
}

HRESULT SqliteEventBindingStore::save(const EventBinding& binding) {
  std::lock_guard lock(mutex_);
  Transaction txn(*this);
  if (FAILED(txn.begun()))
    return txn.begun();
  Statement upsert(db_, "INSERT INTO eb_bindings(source, event_type, id, sink_class, "
                        "display_name, enabled, source_type) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                        "ON CONFLICT(source, event_type, id) DO UPDATE SET "
                        "sink_class = excluded.sink_class, display_name = excluded.display_name, "
                        "enabled = excluded.enabled, source_type = excluded.source_type "
                        "RETURNING seq");
  if (upsert.prepared() != SQLITE_OK)
    return failure("save binding", upsert.prepared());
  upsert.bind(1, toLowerAscii(binding.source));
  upsert.bind(2, toLowerAscii(binding.eventType));
  upsert.bind(3, toLowerAscii(binding.id));
  upsert.bind(4, binding.sinkClass);
  upsert.bind(5, binding.displayName);
  upsert.bind(6, binding.enabled ? 1 : 0);
  upsert.bind(7, toLowerAscii(binding.sourceType));
  if (int rc = upsert.step(); rc != SQLITE_ROW)
    return failure("save binding", rc);
  std::int64_t seq = upsert.integer(0);
  if (int rc = upsert.step(); rc != SQLITE_DONE)
    return failure("save binding", rc);
  {
    Statement clear(db_, "DELETE FROM eb_properties WHERE binding = ?1");
    if (clear.prepared() != SQLITE_OK)
      return failure("save properties", clear.prepared());
    clear.bind(1, seq);
    if (int rc = clear.step(); rc != SQLITE_DONE)
      return failure("save properties", rc);
  }
  for (int kind : {kSourceBag, kSinkBag}) {
    const auto& bag = kind == kSourceBag ? binding.sourceProperties : binding.sinkProperties;
    for (size_t i = 0; i < bag.size(); ++i) {
      Statement put(db_, "INSERT INTO eb_properties(binding, kind, position, name, type, data) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      if (put.prepared() != SQLITE_OK)
        return failure("save properties", put.prepared());
      put.bind(1, seq);
      put.bind(2, kind);
      put.bind(3, static_cast<std::int64_t>(i));
      put.bind(4, bag[i].name);
      put.bind(5, static_cast<std::int64_t>(bag[i].type));
      put.bindBlob(6, bag[i].data);
      if (int rc = put.step(); rc != SQLITE_DONE)
        return failure("save properties", rc);
    }
  }
  return txn.commit();
}

HRESULT SqliteEventBindingStore::remove(std::string_view source, std::string_view eventType,
                                        std::string_view id) {
  std::lock_guard lock(mutex_);
  Transaction txn(*this);
  if (FAILED(txn.begun()))
    return txn.begun();
  Statement drop(db_, "DELETE FROM eb_bindings WHERE source = ?1 AND event_type = ?2 AND id = ?3 "
                      "RETURNING seq");
  if (drop.prepared() != SQLITE_OK)
    return failure("remove binding", drop.prepared());
  drop.bind(1, toLowerAscii(source));
  drop.bind(2, toLowerAscii(eventType));
  drop.bind(3, toLowerAscii(id));
  int rc = drop.step();
  if (rc == SQLITE_DONE)
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (rc != SQLITE_ROW)
    return failure("remove binding", rc);
  std::int64_t seq = drop.integer(0);
  if (rc = drop.step(); rc != SQLITE_DONE)
    return failure("remove binding", rc);
  Statement clear(db_, "DELETE FROM eb_properties WHERE binding = ?1");
  if (clear.prepared() != SQLITE_OK)
    return failure("remove properties", clear.prepared());
  clear.bind(1, seq);
  if (rc = clear.step(); rc != SQLITE_DONE)
    return failure("remove properties", rc);
  return txn.commit();
}

struct StoreCache {
  std::mutex mutex; // guards opener and stores
  EventBindingStoreOpener opener = nullptr;
  std::map<std::string, std::shared_ptr<EventBindingStore>> stores;
};

StoreCache& storeCache() {
  static StoreCache cache;
  return cache;
}

LONG priorityOf(const EventBinding& binding) {
  for (const BindingProperty& p : binding.sourceProperties)
    if (iequals(p.name, kPriorityProperty) && p.type == VT_I4)
      return static_cast<LONG>(std::strtol(p.data.c_str(), nullptr, 10));
  return kDefaultBindingPriority;
}

} // namespace

HRESULT openSqliteEventBindingStore(const std::string& machineRoot,
                                    std::shared_ptr<EventBindingStore>* out) {
  auto store = std::make_shared<SqliteEventBindingStore>(machineRoot + "/" + kFolder + "/" + kFile);
  if (HRESULT hr = store->open(); FAILED(hr))
    return hr;
  *out = std::move(store);
  return S_OK;
}

Result<std::shared_ptr<EventBindingStore>> eventBindingStoreOf(const std::string& machineRoot) {
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  auto found = cache.stores.find(machineRoot);
  if (found != cache.stores.end())
    return found->second;
  std::shared_ptr<EventBindingStore> store;
  EventBindingStoreOpener opener = cache.opener ? cache.opener : openSqliteEventBindingStore;
  if (HRESULT hr = opener(machineRoot, &store); FAILED(hr))
    return fail(hr, "event bindings: " + machineRoot + ": the store does not open");
  cache.stores.emplace(machineRoot, store);
  return store;
}

void setEventBindingStoreOpener(EventBindingStoreOpener opener) {
  StoreCache& cache = storeCache();
  std::lock_guard lock(cache.mutex);
  cache.opener = opener;
  cache.stores.clear();
}

Result<std::vector<EventBinding>> enabledBindings(const std::string& machineRoot,
                                                  std::string_view source,
                                                  std::string_view eventType) {
  auto store = eventBindingStoreOf(machineRoot);
  if (!store)
    return store.failure();
  std::vector<EventBinding> all;
  if (HRESULT hr = (*store)->list(source, eventType, &all); FAILED(hr))
    return fail(hr, "event bindings: " + machineRoot + ": listing failed");
  std::vector<EventBinding> enabled;
  for (EventBinding& b : all)
    if (b.enabled)
      enabled.push_back(std::move(b));
  std::stable_sort(enabled.begin(), enabled.end(), [](const EventBinding& a, const EventBinding& b) {
    return priorityOf(a) < priorityOf(b);
  });
  return enabled;
}

Result<BindingProperty> bindingPropertyOf(std::string name, const VARIANT& given) {
  const VARIANT* value = given.vt == (VT_BYREF | VT_VARIANT) ? given.pvarVal : &given;
  if (!value)
    return fail(E_POINTER, "event bindings: no value");
  VARTYPE base = value->vt & ~VT_BYREF;
  if (base == VT_BSTR) {
    Variant copy;
    if (HRESULT hr = VariantCopyInd(&copy, value); FAILED(hr))
      return fail(hr);
    return BindingProperty{std::move(name), VT_BSTR,
                           platform::com::wideToUtf8(platform::com::bstrView(copy.bstrVal))};
  }
  if (base == VT_BOOL) {
    VARIANT_BOOL flag = (value->vt & VT_BYREF) ? *value->pboolVal : value->boolVal;
    return BindingProperty{std::move(name), VT_BOOL, flag ? "-1" : "0"};
  }
  Variant number;
  if (FAILED(VariantChangeType(&number, value, 0, VT_I4)))
    return fail(DISP_E_TYPEMISMATCH, "event bindings: a value of type " +
                                         std::to_string(value->vt) + " is not kept");
  return BindingProperty{std::move(name), VT_I4, std::to_string(number.lVal)};
}

Variant valueOf(const BindingProperty& property) {
  switch (property.type) {
  case VT_I4: return Variant(static_cast<LONG>(std::strtol(property.data.c_str(), nullptr, 10)));
  case VT_BOOL: return Variant(property.data != "0");
  default: return Variant::fromUtf8(property.data);
  }
}

std::string bindingGuidText(REFGUID guid) {
  return toLowerAscii(platform::com::guidToString(guid));
}

GUID indexedGuid(REFGUID base, LONG index) {
  GUID out = base;
  out.Data1 = static_cast<DWORD>(out.Data1 + static_cast<DWORD>(index));
  return out;
}

} // namespace platform::smtp
