// platform/smtp/event_binding_store_sqlite.cpp - event bindings kept in one SQLite file
//
// Two tables: eb_bindings (seq, source_type, source, event_type, id, sink_class,
// display_name, enabled), one row per binding with `seq` giving the save order, and eb_properties
// (binding seq, kind 0 source / 1 sink, position, name, type, data).
// Beneath: libsqlite3 through platform/sqlite, in WAL mode with a busy time-out; each save
//   or removal is one IMMEDIATE transaction, so a reader in another process sees a binding
//   whole. Only parameterised statements; one connection per store, used under mutex_.
//   The file is made 0640 before SQLite opens it.
// Failures: see event_binding_store.h.

#include "platform/smtp/event_binding_store.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace platform::smtp {
namespace {

using platform::com::Variant;
using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteOpenStep;
using platform::sqlite::SqliteStatement;
using platform::sqlite::SqliteTransaction;

// Milliseconds, so a statement waits up to 15 seconds for another process's write lock before it
// fails as busy.
constexpr int kBusyTimeoutMs = 15000;
constexpr unsigned kFileMode = 0640;
constexpr unsigned kFolderMode = 0750;
constexpr const char* kFile = "event_bindings.db";
// Both numbers are stored in eb_properties.kind, so changing or swapping them would hand the bags
// already on disk to the wrong side.
constexpr int kSourceBag = 0;
constexpr int kSinkBag = 1;

// Runs on every writable open; IF NOT EXISTS makes that harmless but also leaves an existing table
// as it is, so a changed column here does not reach old files. The UNIQUE key is the conflict
// target save relies on, and source_type is outside it. AUTOINCREMENT never hands out a used seq
// again, so a new binding sorts last even after the newest was removed. No foreign key links the
// two tables: save and remove clear the property rows themselves.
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

HRESULT errorFromSqlite(int code) { return platform::sqlite::hresultFromSqlite(code); }

// One connection serialised by mutex_. The public operations take the lock themselves; the private
// helpers expect it to be held and must not lock again, since std::mutex is not recursive. Reads
// go through kSelectBinding, readBinding and readBags; save and remove each span both tables
// within one transaction.
class SqliteEventBindingStore final : public EventBindingStore {
public:
  explicit SqliteEventBindingStore(std::string path) : db_("event bindings", std::move(path)) {}

  HRESULT open();
  HRESULT list(std::string_view source, std::string_view eventType,
               std::vector<EventBinding>* out) override;
  HRESULT find(std::string_view source, std::string_view eventType, std::string_view id,
               EventBinding* out) override;
  HRESULT save(const EventBinding& binding) override;
  HRESULT remove(std::string_view source, std::string_view eventType,
                 std::string_view id) override;

private:
  // Call it at the failing step, before anything else runs on the connection, because SQLite keeps
  // only the latest error's message.
  HRESULT failure(const char* step, int rc) { return errorFromSqlite(db_.report(step, rc)); }
  HRESULT exec(const char* step, const char* sql) {
    int rc = db_.exec(sql);
    return rc == SQLITE_OK ? S_OK : failure(step, rc);
  }
  HRESULT begun(const SqliteTransaction& txn) {
    return txn.begun() == SQLITE_OK ? S_OK : failure("begin", txn.begun());
  }
  // The only way changes become lasting: every early return in save and remove leaves without
  // reaching it.
  HRESULT commit(SqliteTransaction& txn) {
    int rc = txn.commit();
    return rc == SQLITE_OK ? S_OK : failure("commit", rc);
  }
  // Needs a row of kSelectBinding on which step() has just returned SQLITE_ROW.
  HRESULT readBinding(SqliteStatement& row, EventBinding* out);
  HRESULT readBags(std::int64_t seq, EventBinding* out);

  std::mutex mutex_; // guards db_ and every statement on it; a leaf lock
  SqliteDatabase db_;
};

// Opens the file, then creates the tables if this account may write. Must succeed before the store
// is shared: db_ is opened here without the lock.
HRESULT SqliteEventBindingStore::open() {
  platform::sqlite::SqliteOpenOptions options;
  options.folderMode = kFolderMode;
  options.fileMode = kFileMode;
  options.busyTimeoutMs = kBusyTimeoutMs;
  options.keepWal = true; // the SMTP host's account reads what root binds
  options.access = platform::sqlite::SqliteAccess::AsPermitted;
  if (int rc = db_.open(options); rc != SQLITE_OK) {
    // Step None means that SQLite itself refused and its code is meaningful. Otherwise a file
    // system step failed, and the errno decides between access denied and cannot open.
    if (db_.osFailure().step == SqliteOpenStep::None)
      return errorFromSqlite(rc);
    return db_.osFailure().error == EACCES ? E_ACCESSDENIED : HRESULT_FROM_WIN32(ERROR_CANTOPEN);
  }
  if (db_.isReadOnly())
    return S_OK; // a reader's saves fail with E_ACCESSDENIED; the schema is the owner's
  std::lock_guard lock(mutex_);
  // Immediate takes the write lock at the start, so two processes creating the tables together
  // queue up under the busy time-out.
  SqliteTransaction txn(db_, SqliteTransaction::Mode::Immediate);
  if (HRESULT hr = begun(txn); FAILED(hr))
    return hr;
  if (HRESULT hr = exec("schema", kSchema); FAILED(hr))
    return hr;
  return commit(txn);
}

// Appends to the bags of *out, so the caller must pass them empty, as readBinding does. Ordering
// by position restores the order the properties had when saved; a binding without property rows
// simply keeps two empty bags.
HRESULT SqliteEventBindingStore::readBags(std::int64_t seq, EventBinding* out) {
  SqliteStatement bags(db_, "SELECT kind, name, type, data FROM eb_properties WHERE binding = ?1 "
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
  // The loop stops at anything that is not a row; only SQLITE_DONE means that the bags were read
  // to the end.
  return rc == SQLITE_DONE ? S_OK : failure("read properties", rc);
}

// The column numbers follow the SELECT list of kSelectBinding, with seq at 0 and enabled at 7;
// change both together. Resetting *out first keeps properties of an earlier binding from mixing
// in.
HRESULT SqliteEventBindingStore::readBinding(SqliteStatement& row, EventBinding* out) {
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

// The trailing space lets callers append their WHERE clause directly.
constexpr const char* kSelectBinding =
    "SELECT seq, source_type, source, event_type, id, sink_class, display_name, enabled "
    "FROM eb_bindings ";

// No match gives S_OK and an empty list. If a later row fails, *out keeps the bindings read before
// it, so callers must check the result before using the list.
HRESULT SqliteEventBindingStore::list(std::string_view source, std::string_view eventType,
                                      std::vector<EventBinding>* out) {
  std::lock_guard lock(mutex_);
  out->clear();
  SqliteStatement rows(db_, std::string(kSelectBinding) +
                                "WHERE source = ?1 AND event_type = ?2 ORDER BY seq");
  if (rows.prepared() != SQLITE_OK)
    return failure("list bindings", rows.prepared());
  // SQLite compares this text byte by byte and save stores the keys in lower case, so a key in any
  // other case would match nothing.
  rows.bindText(1, toLowerAscii(source));
  rows.bindText(2, toLowerAscii(eventType));
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    EventBinding binding;
    // The outer statement is still active while the bags are read, which keeps one read
    // transaction open: a binding and its properties come from the same state of the database even
    // if another process saves in between.
    if (HRESULT hr = readBinding(rows, &binding); FAILED(hr))
      return hr;
    out->push_back(std::move(binding));
  }
  return rc == SQLITE_DONE ? S_OK : failure("list bindings", rc);
}

// The UNIQUE key allows at most one match, so a single step is enough. An unknown binding returns
// without a diagnostic and leaves *out untouched.
HRESULT SqliteEventBindingStore::find(std::string_view source, std::string_view eventType,
                                      std::string_view id, EventBinding* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement row(db_, std::string(kSelectBinding) +
                               "WHERE source = ?1 AND event_type = ?2 AND id = ?3");
  if (row.prepared() != SQLITE_OK)
    return failure("find binding", row.prepared());
  row.bindText(1, toLowerAscii(source));
  row.bindText(2, toLowerAscii(eventType));
  row.bindText(3, toLowerAscii(id));
  int rc = row.step();
  if (rc == SQLITE_DONE)
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (rc != SQLITE_ROW)
    return failure("find binding", rc);
  return readBinding(row, out);
}

// Inserts or updates the binding row, then rewrites both bags. An existing binding keeps its seq
// and therefore its place: with bindings 1, 2 and 3 stored, saving the second again leaves it
// second, while removing and then saving it puts it last.
HRESULT SqliteEventBindingStore::save(const EventBinding& binding) {
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, SqliteTransaction::Mode::Immediate);
  if (HRESULT hr = begun(txn); FAILED(hr))
    return hr;
  // RETURNING yields seq for an insert and an update alike; sqlite3_last_insert_rowid would not be
  // set by the update branch.
  SqliteStatement upsert(db_,
                         "INSERT INTO eb_bindings(source, event_type, id, sink_class, "
                         "display_name, enabled, source_type) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                         "ON CONFLICT(source, event_type, id) DO UPDATE SET "
                         "sink_class = excluded.sink_class, display_name = excluded.display_name, "
                         "enabled = excluded.enabled, source_type = excluded.source_type "
                         "RETURNING seq");
  if (upsert.prepared() != SQLITE_OK)
    return failure("save binding", upsert.prepared());
  upsert.bindText(1, toLowerAscii(binding.source));
  upsert.bindText(2, toLowerAscii(binding.eventType));
  upsert.bindText(3, toLowerAscii(binding.id));
  upsert.bindText(4, binding.sinkClass);
  upsert.bindText(5, binding.displayName);
  upsert.bind(6, binding.enabled ? 1 : 0);
  upsert.bindText(7, toLowerAscii(binding.sourceType));
  if (int rc = upsert.step(); rc != SQLITE_ROW)
    return failure("save binding", rc);
  // Must be read before the next step, which leaves the row.
  std::int64_t seq = upsert.integer(0);
  // Runs the statement to its end; SQLite refuses a COMMIT while a writing statement is still
  // pending.
  if (int rc = upsert.step(); rc != SQLITE_DONE)
    return failure("save binding", rc);
  {
    // Without this the new rows would collide with the old ones on (binding, kind, position), and
    // a bag that shrank from three properties to one would keep its old positions 1 and 2.
    SqliteStatement clear(db_, "DELETE FROM eb_properties WHERE binding = ?1");
    if (clear.prepared() != SQLITE_OK)
      return failure("save properties", clear.prepared());
    clear.bind(1, seq);
    if (int rc = clear.step(); rc != SQLITE_DONE)
      return failure("save properties", rc);
  }
  // Position is the index within its own bag. One source property and two sink properties become
  // the (kind, position) rows (0,0), (1,0) and (1,1).
  for (int kind : {kSourceBag, kSinkBag}) {
    const auto& bag = kind == kSourceBag ? binding.sourceProperties : binding.sinkProperties;
    for (size_t i = 0; i < bag.size(); ++i) {
      SqliteStatement put(db_,
                          "INSERT INTO eb_properties(binding, kind, position, name, type, data) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
      if (put.prepared() != SQLITE_OK)
        return failure("save properties", put.prepared());
      put.bind(1, seq);
      put.bind(2, kind);
      put.bind(3, static_cast<std::int64_t>(i));
      put.bindText(4, bag[i].name);
      put.bind(5, static_cast<std::int64_t>(bag[i].type));
      // Bound as a blob so that the bytes are stored without any text conversion.
      put.bindBlob(6, bag[i].data);
      if (int rc = put.step(); rc != SQLITE_DONE)
        return failure("save properties", rc);
    }
  }
  return commit(txn);
}

// Deletes the binding row first, because its RETURNING seq is the only link to the property rows
// that have to go with it. For an unknown binding nothing has changed when it returns.
HRESULT SqliteEventBindingStore::remove(std::string_view source, std::string_view eventType,
                                        std::string_view id) {
  std::lock_guard lock(mutex_);
  SqliteTransaction txn(db_, SqliteTransaction::Mode::Immediate);
  if (HRESULT hr = begun(txn); FAILED(hr))
    return hr;
  SqliteStatement drop(db_,
                       "DELETE FROM eb_bindings WHERE source = ?1 AND event_type = ?2 AND id = ?3 "
                       "RETURNING seq");
  if (drop.prepared() != SQLITE_OK)
    return failure("remove binding", drop.prepared());
  drop.bindText(1, toLowerAscii(source));
  drop.bindText(2, toLowerAscii(eventType));
  drop.bindText(3, toLowerAscii(id));
  int rc = drop.step();
  if (rc == SQLITE_DONE)
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (rc != SQLITE_ROW)
    return failure("remove binding", rc);
  std::int64_t seq = drop.integer(0);
  if (rc = drop.step(); rc != SQLITE_DONE)
    return failure("remove binding", rc);
  // Nothing cascades in the schema; without this delete the properties would stay behind with no
  // binding to reach them.
  SqliteStatement clear(db_, "DELETE FROM eb_properties WHERE binding = ?1");
  if (clear.prepared() != SQLITE_OK)
    return failure("remove properties", clear.prepared());
  clear.bind(1, seq);
  if (rc = clear.step(); rc != SQLITE_DONE)
    return failure("remove properties", rc);
  return commit(txn);
}

// Keyed by the exact text of the machine root: two spellings of one folder get two stores, each
// with its own connection.
struct StoreCache {
  std::mutex mutex; // guards opener and stores
  EventBindingStoreOpener opener = nullptr;
  std::map<std::string, std::shared_ptr<EventBindingStore>> stores;
};

// A function-local static, built on first use and thread-safe in its initialisation, so it does
// not depend on the start-up order of other globals.
StoreCache& storeCache() {
  static StoreCache cache;
  return cache;
}

// The first property with a matching name and type VT_I4 decides. A "Priority" saved as the string
// "10" is passed over, and the binding counts as 24575.
LONG priorityOf(const EventBinding& binding) {
  for (const BindingProperty& p : binding.sourceProperties)
    if (iequals(p.name, kPriorityProperty) && p.type == VT_I4)
      return static_cast<LONG>(std::strtol(p.data.c_str(), nullptr, 10));
  return kDefaultBindingPriority;
}

} // namespace

HRESULT openSqliteEventBindingStore(const std::string& machineRoot,
                                    std::shared_ptr<EventBindingStore>* out) {
  auto store = std::make_shared<SqliteEventBindingStore>(machineRoot + "/" + kEventBindingFolder +
                                                         "/" + kFile);
  // *out is assigned only after a successful open, so a caller never receives a half-opened store.
  if (HRESULT hr = store->open(); FAILED(hr))
    return hr;
  *out = std::move(store);
  return S_OK;
}

// The lock is held while opening, so threads asking for the same root at once share one store. An
// opener must therefore not call back into this function or setEventBindingStoreOpener, which
// would deadlock. A failed open is not remembered; the next call tries again.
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
  // Callers that already hold a store keep it alive through their shared_ptr and go on using it;
  // only later lookups go through the new opener.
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
  // Has to be stable, because list delivers save order and equal priorities must keep it. Saved as
  // A (no priority), B (100), C (24575), the result is B, A, C.
  std::stable_sort(enabled.begin(), enabled.end(), [](const EventBinding& a, const EventBinding& b) {
    return priorityOf(a) < priorityOf(b);
  });
  return enabled;
}

Result<BindingProperty> bindingPropertyOf(std::string name, const VARIANT& given) {
  // Unwraps one level of a variant passed by reference; the type tests below look at the inner
  // value.
  const VARIANT* value = given.vt == (VT_BYREF | VT_VARIANT) ? given.pvarVal : &given;
  if (!value)
    return fail(E_POINTER, "event bindings: no value");
  VARTYPE base = value->vt & ~VT_BYREF;
  if (base == VT_BSTR) {
    Variant copy;
    // Follows a VT_BYREF string to its text and makes a copy that the Variant owns, leaving the
    // caller's string alone.
    if (HRESULT hr = VariantCopyInd(&copy, value); FAILED(hr))
      return fail(hr);
    return BindingProperty{std::move(name), VT_BSTR,
                           platform::com::wideToUtf8(platform::com::bstrView(copy.bstrVal))};
  }
  // Tested before the number conversion, which would otherwise store a boolean as VT_I4 and lose
  // its type. Any non-zero flag is written as "-1".
  if (base == VT_BOOL) {
    VARIANT_BOOL flag = (value->vt & VT_BYREF) ? *value->pboolVal : value->boolVal;
    return BindingProperty{std::move(name), VT_BOOL, flag ? "-1" : "0"};
  }
  Variant number;
  // Every conversion failure is reported as a type mismatch, including a number too large for 32
  // bits.
  if (FAILED(VariantChangeType(&number, value, 0, VT_I4)))
    return fail(DISP_E_TYPEMISMATCH, "event bindings: a value of type " +
                                         std::to_string(value->vt) + " is not kept");
  return BindingProperty{std::move(name), VT_I4, std::to_string(number.lVal)};
}

// The inverse of bindingPropertyOf. For VT_BOOL any text other than "0" is true, and a type that
// is neither VT_I4 nor VT_BOOL is read as text.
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

// Only Data1 changes: index 1 on GUID_SMTPSVC_SOURCE turns 1B3C0666 into 1B3C0667. The addition is
// unsigned, so it wraps without carrying into Data2 (FFFFFFFF plus 1 gives 0), and a negative
// index counts downwards.
GUID indexedGuid(REFGUID base, LONG index) {
  GUID out = base;
  out.Data1 = static_cast<DWORD>(out.Data1 + static_cast<DWORD>(index));
  return out;
}

} // namespace platform::smtp
