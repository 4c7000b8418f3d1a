// platform/mapi/store_db.cpp - the store database over SQLite
//
// Divisions: connection, statements and errors; property rows and blobs; objects and
// messages; folders, copies and deletion; stores and named properties; receive
// folders and permissions; organisation; profiles.
//
// Tables:
//   objects(id, kind, store, parent, num, state, flags, version)
//   props(object, tag, value, blob, size)      value inline, or blob for large values
//   blobs(id, size, refs), blob_chunks(blob, seq, bytes)
//   recipients(message, row, props)
//   stores(id, kind, guid, mailbox_dn, mailbox_fold, server, owner)
//   named_props(store, id, guid, kind, lid, name)
//   receive_folders(store, class_fold, class, folder)
//   acl(folder, member, entry, name, rights)
//   org_entries(id, display_type, dn, dn_fold, admin, props), org_members(list, position,
//   member), org_servers(name_fold, name, dn)
//   profiles(name_fold, name, is_default), profile_services(profile, uid, name, display,
//   position), profile_sections(profile, uid, props)

#include "platform/mapi/store_db_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/time.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/mapi_tags.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <sys/stat.h>

namespace platform::mapi {

// ================================================================================
// Connection, statements and errors

namespace {

using platform::sqlite::SqliteDatabase;
using platform::sqlite::SqliteStatement;
using platform::sqlite::SqliteTransaction;

// Milliseconds a connection waits on a lock held elsewhere, thirty seconds, before SQLite gives up
// and the call ends in MAPI_E_BUSY. The store's own connection and the borrowed readers both use
// it.
constexpr int kBusyTimeoutMs = 30000;
// A deferred writer's WAL is checkpointed aside from this many pages (SQLite's own
// threshold), and by the writer itself from the second figure on.
constexpr int kCheckpointPages = 1000;
// At SQLite's default page size of 4096 bytes the two thresholds are about 4 MB and 65 MB of WAL.
// Between them the work is offered to the checkpointer's thread; the second must stay well above
// the first or the writer would do all the copying itself.
constexpr int kCheckpointPagesInline = 16000;
// Mail of every mailbox: its owner alone reads it, whatever the umask; in a store folder
// given to a group (setgid, group-writable: a web-mail host sharing the service's stores)
// the owner and that group.
constexpr unsigned kFileMode = 0600;
// Read and write for the owner and the group. fileModeIn picks this or kFileMode from the folder's
// own mode.
constexpr unsigned kGroupFileMode = 0660;
// Used for the database's folder and for parents that have to be made on the way to it.
constexpr unsigned kFolderMode = 0700;
// 2: blob chunks in a table with row ids (version 1 kept them in their key's tree).
constexpr int kSchemaVersion = 2;
// Property ids from here up stand for names and mean something only together with a store: the
// same id can carry different names in two stores. remapNamed relies on this bound to tell which
// tags need translating.
constexpr ULONG kFirstNamedId = 0x8000;
// Last id namedId hands out, which leaves room for 32767 names in one store (0x8000 to 0xFFFE).
constexpr ULONG kLastNamedId = 0xFFFE;

// Every statement is IF NOT EXISTS, because createSchema runs this text at each open, also on a
// store that has its tables. The numbers in kind and state columns are a stored format: queries
// below spell some of them out (kind 3 is a folder, 5 a message, state 0 is live), so the enum
// values in C++ cannot be renumbered. No foreign keys are declared; removeTree, changeRefs and
// deleteProfile clear dependent rows by hand.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  store INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  num INTEGER NOT NULL DEFAULT 0,
  state INTEGER NOT NULL DEFAULT 0,
  flags INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 1);
CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent, kind, state);
CREATE TABLE IF NOT EXISTS props(
  object INTEGER NOT NULL,
  tag INTEGER NOT NULL,
  value BLOB,
  blob INTEGER,
  size INTEGER NOT NULL,
  PRIMARY KEY(object, tag)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blobs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  size INTEGER NOT NULL,
  refs INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_chunks(
  blob INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY(blob, seq));
CREATE TABLE IF NOT EXISTS recipients(
  message INTEGER NOT NULL,
  row INTEGER NOT NULL,
  props BLOB NOT NULL,
  PRIMARY KEY(message, row)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stores(
  id INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  guid BLOB NOT NULL UNIQUE,
  mailbox_dn TEXT NOT NULL,
  mailbox_fold TEXT NOT NULL,
  server TEXT NOT NULL,
  owner INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS stores_mailbox ON stores(mailbox_fold);
CREATE TABLE IF NOT EXISTS named_props(
  store INTEGER NOT NULL,
  id INTEGER NOT NULL,
  guid BLOB NOT NULL,
  kind INTEGER NOT NULL,
  lid INTEGER NOT NULL,
  name BLOB NOT NULL,
  PRIMARY KEY(store, id),
  UNIQUE(store, guid, kind, lid, name));
CREATE TABLE IF NOT EXISTS receive_folders(
  store INTEGER NOT NULL,
  class_fold TEXT NOT NULL,
  class TEXT NOT NULL,
  folder INTEGER NOT NULL,
  PRIMARY KEY(store, class_fold));
CREATE TABLE IF NOT EXISTS acl(
  folder INTEGER NOT NULL,
  member INTEGER NOT NULL,
  entry BLOB NOT NULL,
  name TEXT NOT NULL,
  rights INTEGER NOT NULL,
  PRIMARY KEY(folder, member));
CREATE TABLE IF NOT EXISTS org_entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  display_type INTEGER NOT NULL,
  dn TEXT NOT NULL,
  dn_fold TEXT NOT NULL UNIQUE,
  admin INTEGER NOT NULL,
  props BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS org_members(
  list INTEGER NOT NULL,
  position INTEGER NOT NULL,
  member INTEGER NOT NULL,
  PRIMARY KEY(list, position));
CREATE TABLE IF NOT EXISTS org_servers(
  name_fold TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  dn TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS profiles(
  name_fold TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  is_default INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS profile_services(
  profile TEXT NOT NULL,
  uid BLOB NOT NULL,
  name TEXT NOT NULL,
  display TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY(profile, uid));
CREATE TABLE IF NOT EXISTS profile_sections(
  profile TEXT NOT NULL,
  uid BLOB NOT NULL,
  props BLOB NOT NULL,
  PRIMARY KEY(profile, uid));
)sql";

// Extended result codes carry the primary code in their low byte, so masking folds the variants
// together: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Codes with no case of
// their own, I/O errors among them, become MAPI_E_DISK_ERROR.
HRESULT mapiErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
  case SQLITE_OK:
  case SQLITE_DONE:
  case SQLITE_ROW:
    return S_OK;
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return MAPI_E_BUSY;
  case SQLITE_NOMEM:
    return MAPI_E_NOT_ENOUGH_MEMORY;
  case SQLITE_FULL:
    return MAPI_E_NOT_ENOUGH_DISK;
  case SQLITE_CORRUPT:
  case SQLITE_NOTADB:
  case SQLITE_FORMAT:
    return MAPI_E_CORRUPT_STORE;
  case SQLITE_READONLY:
  case SQLITE_PERM:
  case SQLITE_AUTH:
    return MAPI_E_NO_ACCESS;
  case SQLITE_CONSTRAINT:
    return MAPI_E_COLLISION;
  default:
    return MAPI_E_DISK_ERROR;
  }
}

// The failure of one step: one diagnostic line, the mapped code.
HRESULT failure(SqliteDatabase& db, const char* step, int rc) {
  return mapiErrorFromSqlite(db.report(step, rc));
}

// Reads eight neighbouring columns in the order of kRecordColumns, beginning at column `first`, so
// a query may put other columns ahead of them.
ObjectRecord recordFrom(SqliteStatement& s, int first) {
  ObjectRecord r;
  r.id = s.integer(first);
  r.kind = static_cast<ObjectKind>(s.integer(first + 1));
  r.store = s.integer(first + 2);
  r.parent = s.integer(first + 3);
  r.num = static_cast<LONG>(s.integer(first + 4));
  r.state = static_cast<int>(s.integer(first + 5));
  r.flags = static_cast<int>(s.integer(first + 6));
  r.version = s.integer(first + 7);
  return r;
}

// The order is a contract with recordFrom, which reads by position; a column added or moved here
// must be changed there as well.
constexpr const char* kRecordColumns = "id, kind, store, parent, num, state, flags, version";

// The records of the objects that `where` selects, bound by `bind`; `step` names the read
// in a failure's diagnostic.
template <typename Bind>
HRESULT selectRecords(SqliteDatabase& db, const char* where, const char* step, Bind bind,
                      std::vector<ObjectRecord>* out) {
  // `where` becomes part of the SQL text, so it has to be constant text from this file. Values
  // reach the query through `bind`, and the ORDER BY, when one is wanted, rides along at the end
  // of `where`.
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM objects WHERE " + where;
  SqliteStatement s(db, sql.c_str());
  bind(s);
  out->clear();
  int rc;
  // On a failure part way through, `out` keeps the records read so far; callers look at the result
  // before they use it.
  while ((rc = s.step()) == SQLITE_ROW)
    out->push_back(recordFrom(s, 0));
  return rc == SQLITE_DONE ? S_OK : failure(db, step, rc);
}

// Allocated once and never freed, like the two objects below it, so all three stay valid for code
// that still runs while the process's static objects are being destroyed.
std::mutex& cacheMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Weak pointers let a database close when its last user lets go; the map only makes users of the
// same path share one object while it lives. Guarded by cacheMutex().
std::map<std::string, std::weak_ptr<StoreDatabase>>& cache() {
  static auto* c = new std::map<std::string, std::weak_ptr<StoreDatabase>>;
  return *c;
}
// The last failed open of a store database in this process; guarded by cacheMutex().
std::string& lastOpenFailure() {
  static auto* text = new std::string;
  return *text;
}

} // namespace

// Returns a copy made under the lock, since another thread's open may rewrite the text. It is
// empty after an open that succeeded.
std::string storeOpenFailure() {
  std::lock_guard lock(cacheMutex());
  return lastOpenFailure();
}

// The size has to be taken before the value is moved away. `blob` and `staged` stay unset, which
// tells PropRows::insert that the value itself is to be encoded.
HeldProp heldValue(PropValue value) {
  HeldProp held;
  held.size = valueSize(value);
  held.value = std::move(value);
  return held;
}

// Upper-cases a to z and leaves other bytes, UTF-8 sequences included, as they are: "Inbox" gives
// "INBOX". The *_fold columns hold this form and lookups fold their argument the same way, so a
// change here would make stored keys unreachable.
std::string foldAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return out;
}

// FILETIME counts 100-nanosecond ticks since 1601 in UTC, the unit the time properties are stored
// in.
ULONGLONG nowFileTimeTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return fileTimeValue(now);
}

// The layout is a count, then tag, length and value bytes for each property, with the numbers as
// four bytes, lowest first. A list with one 5-byte value takes 4 + 4 + 4 + 5 = 17 bytes, and an
// empty list is four zero bytes. Recipients, organisation entries and profile sections are stored
// this way, so the layout is a file format.
std::string encodePropList(const std::vector<PropValue>& props) {
  std::string out;
  auto put = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(static_cast<std::uint32_t>(props.size()));
  for (const PropValue& p : props) {
    std::string bytes = encodeValue(p);
    put(p.tag);
    put(static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
  }
  return out;
}

// Reverses encodePropList and accepts nothing but a complete list: a short field, a value that
// does not decode or bytes left over give MAPI_E_CORRUPT_STORE. Properties decoded before the
// fault stay in `out`.
HRESULT decodePropList(std::string_view bytes, std::vector<PropValue>* out) {
  out->clear();
  size_t at = 0;
  auto get = [&](std::uint32_t* v) {
    // Written as a subtraction because `at` never passes the end, whereas at + 4 or at + length
    // could overflow for a damaged length.
    if (bytes.size() - at < 4)
      return false;
    *v = 0;
    for (int i = 0; i < 4; ++i)
      *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += 4;
    return true;
  };
  std::uint32_t count = 0;
  // An entry takes at least eight bytes, so a count above the byte size cannot be right. The check
  // refuses a damaged count at once.
  if (!get(&count) || count > bytes.size())
    return MAPI_E_CORRUPT_STORE;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t tag = 0, length = 0;
    if (!get(&tag) || !get(&length) || bytes.size() - at < length)
      return MAPI_E_CORRUPT_STORE;
    PropValue value;
    if (FAILED(decodeValue(tag, bytes.substr(at, length), &value)))
      return MAPI_E_CORRUPT_STORE;
    at += length;
    out->push_back(std::move(value));
  }
  // Leftover bytes mean the count and the contents disagree, which is treated as damage rather
  // than ignored.
  return at == bytes.size() ? S_OK : MAPI_E_CORRUPT_STORE;
}

std::string StoreDatabase::pathFor(const std::string& root) { return root + "/mapi/stores.db"; }

Result<std::shared_ptr<StoreDatabase>> StoreDatabase::forMachineRoot(const std::string& root) {
  std::string path = pathFor(root);
  // Held across the open as well as the lookup, so two threads asking for the same store cannot
  // both create and open it. The price is that opens of different stores also wait for one
  // another.
  std::lock_guard lock(cacheMutex());
  // The lookup leaves an empty entry behind when there was none; lock() on it gives null, as it
  // does for a database whose last user has gone, and both cases go on to a fresh open.
  if (auto existing = cache()[path].lock())
    return existing;
  auto db = std::make_shared<StoreDatabase>(path);
  if (HRESULT hr = db->open(); FAILED(hr)) {
    // Read from the database object before it is dropped at the return. A failed open is not put
    // in the cache, so the next caller tries again.
    std::string cause = db->openCause();
    lastOpenFailure() = "'" + path + "' (" + (cause.empty() ? "cannot be opened" : cause) + ")";
    return fail(hr, "mapi: " + path + ": cannot open the store database" +
                        (cause.empty() ? std::string() : ": " + cause));
  }
  lastOpenFailure().clear();
  cache()[path] = db;
  return db;
}

// db_ is built from path_, so path_ has to stay declared before it in the class: members are
// initialised in declaration order, not in the order written here.
StoreDatabase::StoreDatabase(std::string path) : path_(std::move(path)), db_("mapi", path_) {}

StoreDatabase::~StoreDatabase() = default;

// The operating system's reason for a failed open, such as a denied permission. It is empty when
// no system error was recorded, and forMachineRoot then words its message without a cause.
std::string StoreDatabase::openCause() const {
  if (int err = db_.osFailure().error; err != 0)
    return std::strerror(err);
  return {};
}

namespace {

// The mode of a file made in the database's folder; SQLite gives its WAL and index the
// database's mode.
unsigned fileModeIn(const std::string& path) {
  // Needs a path with a folder part, which pathFor always gives. A folder of mode 2770 yields
  // 0660, while 0770 (no setgid) and 2750 (no group write) yield 0600, as does a folder that does
  // not exist yet.
  std::string folder = path.substr(0, path.find_last_of('/'));
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISGID) &&
      (info.st_mode & (S_IRGRP | S_IWGRP | S_IXGRP)) == (S_IRGRP | S_IWGRP | S_IXGRP))
    return kGroupFileMode;
  return kFileMode;
}

} // namespace

HRESULT StoreDatabase::open() {
  platform::sqlite::SqliteOpenOptions options;
  options.folderMode = kFolderMode;
  options.parentMode = kFolderMode;
  options.fileMode = fileModeIn(path_);
  options.busyTimeoutMs = kBusyTimeoutMs;
  // A save commits every page of its attachments: one write each, not two; a read of
  // one reads its pages ahead.
  options.batchedFileCalls = true;
  // When a file-system step failed, its errno tells more than SQLite's code, so the result is
  // MAPI_E_DISK_ERROR and openCause gives the words. Otherwise the SQLite code is mapped as usual.
  if (int rc = db_.open(options); rc != SQLITE_OK)
    return db_.osFailure().step == platform::sqlite::SqliteOpenStep::None ? mapiErrorFromSqlite(rc)
                                                                          : MAPI_E_DISK_ERROR;
  // FULL: a save that reported success survives a power cut as well as a crash, unless
  // its writer asked to defer the sync (Durability::Deferred).
  // The page cache holds the tables' upper B-tree levels however large the store grows:
  // with SQLite's default 2 MB the attachment data streaming through pushed them out, and
  // each message read more pages the more messages the store held.
  if (int rc = db_.exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; "
                        "PRAGMA cache_size=-32768");
      rc != SQLITE_OK)
    return failure(db_, "pragmas", rc);
  {
    // Remembered because useDurability has to know the build's own setting: it relaxes the erasing
    // only where it was fully on and puts it back afterwards. The statement sits in a scope of its
    // own so that it is finished before the schema is written.
    SqliteStatement erase(db_, "PRAGMA secure_delete");
    if (int rc = erase.step(); rc != SQLITE_ROW)
      return failure(db_, "secure delete", rc);
    secureDelete_ = erase.integer(0);
  }
  return createSchema();
}

HRESULT StoreDatabase::createSchema() {
  // Running inside write() makes the version check, the upgrade and the new version number one
  // transaction. A crash half way leaves the old layout with its old number.
  return write("schema", [this](Txn&) -> HRESULT {
    std::int64_t found = 0;
    {
      SqliteStatement version(db_, "PRAGMA user_version");
      if (int rc = version.step(); rc != SQLITE_ROW)
        return failure(db_, "schema version", rc);
      // A file just created reports 0 and takes neither branch below; the CREATE statements then
      // build everything.
      found = version.integer(0);
    }
    // A newer layout could be misread or damaged by this code, so the store is refused before
    // anything is changed.
    if (found > kSchemaVersion) {
      diagnostic("mapi: " + path_ + ": schema: version " + std::to_string(found) +
                 " is newer than this program knows");
      return MAPI_E_VERSION;
    }
    // A chunk row is 64 KB: kept in its key's tree, every key comparison of an insert
    // or a seek read a whole row's overflow pages. The rows move to a table with row ids
    // in the same transaction, so the store has one layout or the other.
    if (found == 1) {
      // The new table gets the final name here, so the CREATE TABLE IF NOT EXISTS for blob_chunks
      // in kSchema finds it and does nothing. Copying in (blob, seq) order lays a blob's chunks
      // next to each other.
      int rc = db_.exec("CREATE TABLE blob_chunks_rows(blob INTEGER NOT NULL, seq INTEGER NOT "
                        "NULL, bytes BLOB NOT NULL, PRIMARY KEY(blob, seq));"
                        "INSERT INTO blob_chunks_rows(blob, seq, bytes) "
                        "SELECT blob, seq, bytes FROM blob_chunks ORDER BY blob, seq;"
                        "DROP TABLE blob_chunks;"
                        "ALTER TABLE blob_chunks_rows RENAME TO blob_chunks");
      if (rc != SQLITE_OK)
        return failure(db_, "schema upgrade", rc);
    }
    int rc = db_.exec(kSchema);
    if (rc != SQLITE_OK)
      return failure(db_, "schema", rc);
    rc = db_.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    return rc == SQLITE_OK ? S_OK : failure(db_, "schema version", rc);
  });
}

// Switches the connection between synced and deferred commits. It must run outside a transaction,
// since SQLite refuses to change `synchronous` within one; write() therefore calls it before it
// begins. In WAL mode NORMAL skips the sync at each commit: a power cut can lose the latest
// commits but does not damage the file.
HRESULT StoreDatabase::useDurability(Durability durability) {
  const bool synced = durability == Durability::Synced;
  if (synced == synced_)
    return S_OK;
  if (int rc = db_.exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      rc != SQLITE_OK)
    return failure(db_, "synchronous", rc);
  // Only a build that erases freed pages (1) is changed, to FAST (2), while deferred.
  if (secureDelete_ == 1) {
    if (int rc = db_.exec(synced ? "PRAGMA secure_delete=ON" : "PRAGMA secure_delete=FAST");
        rc != SQLITE_OK)
      return failure(db_, "secure delete", rc);
  }
  synced_ = synced;
  // A deferred writer's commits do not stop to checkpoint; synced ones do as before.
  if (synced)
    db_.setCommitHook({});
  else
    db_.setCommitHook([this](int walPages) { checkpointAfterDeferred(walPages); });
  return S_OK;
}

// Called after a deferred commit with the WAL's length in pages. At 999 pages it does nothing, at
// 1000 it asks the checkpointer, and from 16000 on, or when the request is refused, the writer
// copies by itself.
void StoreDatabase::checkpointAfterDeferred(int walPages) {
  if (walPages < kCheckpointPages)
    return;
  // Far past the threshold the checkpointer has fallen behind (or cannot work): the
  // writer copies, which also bounds the WAL.
  if (walPages >= kCheckpointPagesInline || !checkpointer_.Request())
    (void)db_.checkpoint();
}

// The one way into a write transaction: it takes the store's lock, sets the durability, begins,
// runs `body`, and commits if the body succeeded. Any failure, from the body or the commit, undoes
// everything the body wrote. Bodies should therefore return errors rather than swallow them, and
// should not rely on output parameters they filled when the call fails.
HRESULT StoreDatabase::write(const char* step, const std::function<HRESULT(Txn&)>& body,
                             Durability durability) {
  if (HRESULT hr = faultFor("store", "", step); FAILED(hr))
    return hr;
  std::lock_guard lock(mutex_);
  if (HRESULT hr = useDurability(durability); FAILED(hr))
    return hr;
  // Immediate takes SQLite's write lock at the start. A body that reads first and then writes,
  // such as the version check in a save, works on a state no other process can change in between,
  // and a busy store shows up before the body has run.
  SqliteTransaction transaction(db_, SqliteTransaction::Mode::Immediate);
  if (int rc = transaction.begun(); rc != SQLITE_OK)
    return failure(db_, step, rc);
  Txn txn(*this);
  HRESULT hr = body(txn);
  if (SUCCEEDED(hr)) {
    // A failure given for the "commit" step arrives after the body has done its work and goes the
    // same way as a failed body, so the rollback is exercised with real changes pending.
    if (HRESULT injected = faultFor("store", "", "commit"); FAILED(injected))
      hr = injected;
  }
  if (FAILED(hr))
    return hr; // rolled back at scope end
  if (int rc = transaction.commit(); rc != SQLITE_OK)
    return failure(db_, step, rc);
  // A synced commit syncs the whole WAL, and with it every deferred commit before it.
  deferred_ = durability == Durability::Deferred;
  return hr;
}

// Puts the deferred commits on the disk if there are any. The flag is cleared only after the sync
// succeeded, so a failed one is attempted again by the next call.
HRESULT StoreDatabase::syncDeferredNow() {
  std::lock_guard lock(mutex_);
  if (!deferred_)
    return S_OK;
  if (int rc = db_.syncJournal(); rc != SQLITE_OK)
    return failure(db_, "sync", rc);
  deferred_ = false;
  return S_OK;
}

HRESULT StoreDatabase::syncDeferred() {
  if (HRESULT hr = faultFor("store", "", "sync"); FAILED(hr))
    return hr;
  // Written once where it failed, on the syncer's thread.
  const bool failedAside = syncer_.TakeFailure(true) != 0;
  // Syncs on the caller's thread, so success here means the deferred commits are on the disk. A
  // failure of an earlier sync on the other thread is still reported below even when this one
  // works, because the caller was told of no error at that time.
  if (HRESULT hr = syncDeferredNow(); FAILED(hr))
    return hr;
  return failedAside ? MAPI_E_DISK_ERROR : S_OK;
}

HRESULT StoreDatabase::syncDeferredAside() {
  if (HRESULT hr = faultFor("store", "", "sync"); FAILED(hr))
    return hr;
  const bool failedAside = syncer_.TakeFailure(false) != 0;
  // Returns as soon as the request is accepted, so a failure of that sync comes out of a later
  // syncDeferred or syncDeferredAside. When the thread cannot take the request the sync is done
  // here, and the call blocks for it.
  if (!syncer_.Request())
    if (HRESULT hr = syncDeferredNow(); FAILED(hr))
      return hr;
  return failedAside ? MAPI_E_DISK_ERROR : S_OK;
}

// Runs `body` under the store's lock and inside one deferred transaction, so its queries all see
// the same state even if another process commits between them. The transaction only reads and
// simply ends with the scope.
HRESULT StoreDatabase::read(const char* fault, const char* step,
                            const std::function<HRESULT()>& body) {
  if (HRESULT hr = faultFor("store", "", fault); FAILED(hr))
    return hr;
  std::lock_guard lock(mutex_);
  SqliteTransaction snapshot(db_, SqliteTransaction::Mode::Deferred);
  if (int rc = snapshot.begun(); rc != SQLITE_OK)
    return failure(db_, step, rc);
  return body();
}

// ================================================================================
// Property rows and blobs

namespace {

// Property and blob rows on one connection, with no transaction of its own. Methods that write
// take several statements to keep rows and reference counts in step, so they belong inside
// StoreDatabase::write. The count in `blobs.refs` is the number of property rows naming that blob.
struct PropRows {
  SqliteDatabase& db;

  // All property rows of an object.
  HRESULT load(ObjectId id, PropMap* out) {
    SqliteStatement s(db, "SELECT tag, value, blob, size FROM props WHERE object=?1");
    s.bind(1, id);
    return loadWith(s, out, {});
  }

  // Runs a statement that must select tag, value, blob and size in that order and is already
  // bound. An empty `onlyIds` keeps every property. The map is keyed by property id without the
  // type, so it holds one value for an id whatever its type.
  HRESULT loadWith(SqliteStatement& s, PropMap* out, const std::vector<ULONG>& onlyIds) {
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      ULONG tag = static_cast<ULONG>(s.integer(0));
      if (!onlyIds.empty() &&
          std::find(onlyIds.begin(), onlyIds.end(), PROP_ID(tag)) == onlyIds.end())
        continue;
      HeldProp held;
      held.value.tag = tag;
      held.size = static_cast<std::uint64_t>(s.integer(3));
      // Large values are not read here: the entry gets the blob's number and size, and the bytes
      // are fetched later through readBlob. That keeps loading a message with big attachments
      // cheap.
      if (!s.isNull(2)) {
        held.blob = s.integer(2);
      } else if (FAILED(decodeValue(tag, s.bytes(1), &held.value))) {
        diagnostic("mapi: " + db.path() + ": property " + std::to_string(tag) + " does not decode");
        return MAPI_E_CORRUPT_STORE;
      }
      (*out)[PROP_ID(tag)] = std::move(held);
    }
    return rc == SQLITE_DONE ? S_OK : failure(db, "load properties", rc);
  }

  // Starts with no references. insert adds the first one once the property row exists; a failure
  // between the two is undone with the transaction.
  HRESULT newBlob(std::uint64_t size, std::int64_t* id) {
    SqliteStatement s(db, "INSERT INTO blobs(size, refs) VALUES(?1, 0)");
    s.bind(1, static_cast<std::int64_t>(size));
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db, "new blob", rc);
    *id = db.lastInsertRowid();
    return S_OK;
  }

  // `bytes` must stay unchanged until step() returns, as SQLite is given the caller's memory.
  HRESULT addChunk(std::int64_t blob, std::int64_t seq, std::string_view bytes) {
    SqliteStatement s(db, "INSERT INTO blob_chunks(blob, seq, bytes) VALUES(?1, ?2, ?3)");
    // A chunk is up to 64 KB: SQLite reads it where it is rather than from a copy.
    s.bind(1, blob).bind(2, seq).bindBlobInPlace(3, bytes);
    int rc = s.step();
    return rc == SQLITE_DONE ? S_OK : failure(db, "blob chunk", rc);
  }

  // Cuts the bytes into chunks of kChunkSize numbered from 0, the last one shorter. With 64 KB
  // chunks 150000 bytes become 65536, 65536 and 18928. Empty input makes a blob with no chunks.
  HRESULT blobFromBytes(std::string_view bytes, std::int64_t* id) {
    if (HRESULT hr = newBlob(bytes.size(), id); FAILED(hr))
      return hr;
    for (size_t at = 0, seq = 0; at < bytes.size(); at += StoreDatabase::kChunkSize, ++seq)
      if (HRESULT hr = addChunk(*id, static_cast<std::int64_t>(seq),
                                bytes.substr(at, StoreDatabase::kChunkSize));
          FAILED(hr))
        return hr;
    return S_OK;
  }

  // Copies staged data into a new blob a chunk at a time.
  HRESULT blobFromStaged(const StagedData& data, std::int64_t* id) {
    std::uint64_t size = data.size();
    if (HRESULT hr = newBlob(size, id); FAILED(hr))
      return hr;
    // Room for one chunk, not zeroed: each is read over whole before it is written.
    const size_t room =
        static_cast<size_t>(std::min<std::uint64_t>(size, StoreDatabase::kChunkSize));
    std::unique_ptr<char[]> chunk(new char[std::max<size_t>(room, 1)]);
    std::int64_t seq = 0;
    for (std::uint64_t at = 0; at < size; at += StoreDatabase::kChunkSize, ++seq) {
      size_t done = 0;
      // Asks for a full chunk each time; `done` says how much came, which is less for the last
      // one, and only that much is stored.
      if (HRESULT hr = data.read(at, chunk.get(), room, &done); FAILED(hr))
        return hr;
      if (HRESULT hr = addChunk(*id, seq, std::string_view(chunk.get(), done)); FAILED(hr))
        return hr;
    }
    return S_OK;
  }

  // Adds or takes away references, and deletes the blob with its chunks when none are left. A
  // copied message shares its blobs: the count goes from 1 to 2 with the copy, back to 1 when the
  // original is removed, and to 0, where the data goes, when the copy is removed too.
  HRESULT changeRefs(std::int64_t blob, int delta) {
    SqliteStatement s(db, "UPDATE blobs SET refs=refs+?2 WHERE id=?1");
    s.bind(1, blob).bind(2, delta);
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db, "blob references", rc);
    // No row changed means the blob no longer exists, for instance when a copy loaded earlier
    // still names data that another save has replaced. Failing here stops a property row from
    // pointing at nothing.
    if (db.changes() != 1)
      return MAPI_E_OBJECT_DELETED;
    if (delta >= 0)
      return S_OK;
    SqliteStatement left(db, "SELECT refs FROM blobs WHERE id=?1");
    left.bind(1, blob);
    if (left.step() == SQLITE_ROW && left.integer(0) <= 0) {
      SqliteStatement chunks(db, "DELETE FROM blob_chunks WHERE blob=?1");
      chunks.bind(1, blob);
      if (int rc = chunks.step(); rc != SQLITE_DONE)
        return failure(db, "drop blob", rc);
      SqliteStatement row(db, "DELETE FROM blobs WHERE id=?1");
      row.bind(1, blob);
      if (int rc = row.step(); rc != SQLITE_DONE)
        return failure(db, "drop blob", rc);
    }
    return S_OK;
  }

  // Blobs referred to by the rows of `id` whose property id is `propId` (0: all).
  HRESULT blobsOf(ObjectId id, ULONG propId, std::vector<std::int64_t>* out) {
    SqliteStatement s(db, "SELECT tag, blob FROM props WHERE object=?1 AND blob IS NOT NULL");
    s.bind(1, id);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      if (propId == 0 || PROP_ID(static_cast<ULONG>(s.integer(0))) == propId)
        out->push_back(s.integer(1));
    return rc == SQLITE_DONE ? S_OK : failure(db, "blob list", rc);
  }

  // `encoded` (when given) is an inline value already encoded for its row.
  HRESULT insert(ObjectId id, const HeldProp& held, const std::string* encoded = nullptr) {
    // Picks one of three sources: staged data, always written to a new blob; an existing blob,
    // which is shared; or the value itself, kept in the row if its encoding fits kInlineLimit and
    // moved to a new blob if not.
    std::int64_t blob = held.blob;
    std::uint64_t size = held.size;
    std::string inline_;
    if (held.staged) {
      if (HRESULT hr = blobFromStaged(*held.staged, &blob); FAILED(hr))
        return hr;
      size = held.staged->size();
    } else if (!blob) {
      inline_ = encoded ? *encoded : encodeValue(held.value);
      // The size column records the value's own size, which need not equal the length of its
      // encoding, and it stays so when the encoding moves to a blob.
      size = valueSize(held.value);
      if (inline_.size() > StoreDatabase::kInlineLimit) {
        if (HRESULT hr = blobFromBytes(inline_, &blob); FAILED(hr))
          return hr;
        inline_.clear();
      }
    }
    // REPLACE overwrites a row with the same tag but does not release the blob the old row named.
    // Callers take care of that: removeId before the insert, replaceAll through its own
    // bookkeeping.
    SqliteStatement s(db, "INSERT OR REPLACE INTO props(object, tag, value, blob, size) "
                          "VALUES(?1, ?2, ?3, ?4, ?5)");
    s.bind(1, id).bind(2, static_cast<std::int64_t>(held.value.tag));
    if (blob) {
      s.bindNull(3).bind(4, blob);
    } else {
      s.bindBlobInPlace(3, inline_).bindNull(4);
    }
    // The number is the logical size of the value, so loadWith can report it without touching the
    // blob.
    s.bind(5, static_cast<std::int64_t>(size));
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db, "write property", rc);
    // The row now refers to the blob, and this is where the count learns of it: 0 to 1 for a blob
    // made above, one more for a shared one.
    return blob ? changeRefs(blob, +1) : S_OK;
  }

  // Removes the rows of one property id (every type), releasing their blobs.
  HRESULT removeId(ObjectId id, ULONG propId) {
    // The blobs are listed first, since after the DELETE nothing says which ones these rows used.
    std::vector<std::int64_t> blobs;
    if (HRESULT hr = blobsOf(id, propId, &blobs); FAILED(hr))
      return hr;
    SqliteStatement s(db, "DELETE FROM props WHERE object=?1 AND (tag >> 16)=?2");
    s.bind(1, id).bind(2, static_cast<std::int64_t>(propId));
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db, "remove property", rc);
    for (std::int64_t blob : blobs)
      if (HRESULT hr = changeRefs(blob, -1); FAILED(hr))
        return hr;
    return S_OK;
  }

  // Makes the rows of `id` those of `props`. Rows already as they should be stay
  // untouched: a save that changes two properties of a message writes two rows, not
  // every row it has. What is left is what deleting every row and inserting each
  // value again would leave.
  HRESULT replaceAll(ObjectId id, const PropMap& props) {
    // One existing row as compared with the wanted values. A row ends with `wanted` or `replaced`
    // set, or with neither, in which case it is deleted.
    struct StoredRow {
      std::int64_t blob = 0;
      std::int64_t size = 0;
      std::string value;
      bool wanted = false;   // a value of `props` keeps the row as it is
      bool replaced = false; // a value of `props` is written over it
    };
    // Keyed by the full tag. A property whose type changed therefore matches no stored row: the
    // row of the old type is deleted and a new one written.
    std::map<ULONG, StoredRow> stored; // by tag
    {
      SqliteStatement s(db, "SELECT tag, value, blob, size FROM props WHERE object=?1");
      s.bind(1, id);
      int rc;
      while ((rc = s.step()) == SQLITE_ROW) {
        StoredRow& row = stored[static_cast<ULONG>(s.integer(0))];
        row.blob = s.isNull(2) ? 0 : s.integer(2);
        row.size = s.integer(3);
        if (!row.blob)
          row.value = std::string(s.bytesView(1));
      }
      if (rc != SQLITE_DONE)
        return failure(db, "load properties", rc);
    }
    // The values to write, with their encoding when inline.
    std::vector<std::pair<const HeldProp*, std::string>> writes;
    // Blobs named by the new values. They must not reach zero references while the rows are being
    // rearranged.
    std::set<std::int64_t> kept;
    for (const auto& [propId, held] : props) {
      if (held.blob && !held.staged)
        kept.insert(held.blob);
      auto it = stored.find(held.value.tag);
      std::string encoded;
      bool same = false; // staged data always makes a new blob
      if (held.blob && !held.staged) {
        same = it != stored.end() && it->second.blob == held.blob &&
               it->second.size == static_cast<std::int64_t>(held.size);
      } else if (!held.staged) {
        // Compares encodings, so equality means the row would be written with the very same bytes.
        // The limit check covers a value that belongs in a blob now, which is never equal to an
        // inline row.
        encoded = encodeValue(held.value);
        same = it != stored.end() && !it->second.blob &&
               encoded.size() <= StoreDatabase::kInlineLimit && it->second.value == encoded &&
               it->second.size == static_cast<std::int64_t>(valueSize(held.value));
      }
      // Suppose the rows are a subject, blob 7 and a comment, and `props` has a new subject and
      // the same blob 7. The subject row is marked replaced, the blob row wanted, and the comment
      // row keeps neither mark. The result is one row written, one left alone and one deleted.
      if (it != stored.end())
        (same ? it->second.wanted : it->second.replaced) = true;
      if (!same)
        writes.emplace_back(&held, std::move(encoded));
    }
    // Rows no value keeps go, and with them their references. A blob the new rows drop
    // goes first: the pages it frees take the new values' data in the same commit rather
    // than adding to what the commit writes. A kept blob gets its new reference first,
    // so it never drops to zero.
    std::vector<std::int64_t> later;
    for (const auto& [tag, row] : stored) {
      if (row.wanted)
        continue;
      // A replaced row is not deleted here, because the insert below overwrites it under the same
      // tag; only the blob it held has to be released.
      if (!row.replaced) {
        SqliteStatement s(db, "DELETE FROM props WHERE object=?1 AND tag=?2");
        s.bind(1, id).bind(2, static_cast<std::int64_t>(tag));
        if (int rc = s.step(); rc != SQLITE_DONE)
          return failure(db, "clear properties", rc);
      }
      if (!row.blob)
        continue;
      // If blob 7 moves from one tag to another, its count goes 1, 2, 1 in this order. Releasing
      // first would take it to 0 and delete the data before the new row could refer to it.
      if (kept.count(row.blob)) {
        later.push_back(row.blob);
        continue;
      }
      if (HRESULT hr = changeRefs(row.blob, -1); FAILED(hr))
        return hr;
    }
    for (const auto& [held, encoded] : writes)
      if (HRESULT hr = insert(id, *held, &encoded); FAILED(hr))
        return hr;
    // By now every new row has added its reference, so giving up the old ones is harmless to a
    // blob still in use.
    for (std::int64_t blob : later)
      if (HRESULT hr = changeRefs(blob, -1); FAILED(hr))
        return hr;
    return S_OK;
  }
};

} // namespace

// ================================================================================
// Objects and messages

HRESULT StoreDatabase::Txn::newObject(ObjectKind kind, ObjectId store, ObjectId parent, LONG num,
                                      int flags, ObjectId* id) {
  // New objects are live (state 0) and at version 1, the number saveMessage reports for a message
  // it has just made. AUTOINCREMENT ids start at 1 and are not used again after a deletion, so 0
  // is free to mean "no object" in this code.
  SqliteStatement s(db_.db_, "INSERT INTO objects(kind, store, parent, num, state, flags, version) "
                             "VALUES(?1, ?2, ?3, ?4, 0, ?5, 1)");
  s.bind(1, static_cast<std::int64_t>(kind)).bind(2, store).bind(3, parent).bind(4, num);
  s.bind(5, flags);
  if (int rc = s.step(); rc != SQLITE_DONE)
    return failure(db_.db_, "new object", rc);
  *id = db_.db_.lastInsertRowid();
  return S_OK;
}

// Replaces the object's whole property set: an id missing from `props` is removed from the object.
HRESULT StoreDatabase::Txn::writeProps(ObjectId id, const PropMap& props) {
  return PropRows{db_.db_}.replaceAll(id, props);
}

// Clears and rewrites the whole list. Two rows with the same rowId break the primary key, which
// surfaces as MAPI_E_COLLISION and rolls the save back.
HRESULT StoreDatabase::Txn::replaceRecipients(ObjectId message,
                                              const std::vector<RecipientRow>& rows) {
  SqliteStatement clear(db_.db_, "DELETE FROM recipients WHERE message=?1");
  clear.bind(1, message);
  if (int rc = clear.step(); rc != SQLITE_DONE)
    return failure(db_.db_, "clear recipients", rc);
  SqliteStatement insert(db_.db_, "INSERT INTO recipients(message, row, props) VALUES(?1, ?2, ?3)");
  for (const RecipientRow& row : rows) {
    // One prepared statement serves all rows, so it is reset before it is bound again. The encoded
    // list is a temporary that is gone before step() runs, which is why it is not bound in place.
    insert.reset();
    insert.bind(1, message).bind(2, row.rowId).bindBlob(3, encodePropList(row.props));
    if (int rc = insert.step(); rc != SQLITE_DONE)
      return failure(db_.db_, "write recipient", rc);
  }
  return S_OK;
}

namespace {

// Looks an object up on whichever connection it is given, so Txn and the reader connections share
// it. It returns soft-deleted objects too; callers that care look at `state`.
HRESULT recordOn(SqliteDatabase& db, ObjectId id, ObjectRecord* out) {
  std::string sql = std::string("SELECT ") + kRecordColumns + " FROM objects WHERE id=?1";
  SqliteStatement s(db, sql.c_str());
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_DONE)
    return MAPI_E_NOT_FOUND;
  if (rc != SQLITE_ROW)
    return failure(db, "object", rc);
  *out = recordFrom(s, 0);
  return S_OK;
}

} // namespace

HRESULT StoreDatabase::Txn::record(ObjectId id, ObjectRecord* out) {
  return recordOn(db_.db_, id, out);
}

// Raises the version as well, so a save from a copy loaded before the change fails with
// MAPI_E_OBJECT_CHANGED unless it is forced. An unknown id changes no row and still gives S_OK.
HRESULT StoreDatabase::Txn::setState(ObjectId id, int state) {
  SqliteStatement s(db_.db_, "UPDATE objects SET state=?2, version=version+1 WHERE id=?1");
  s.bind(1, id).bind(2, state);
  int rc = s.step();
  return rc == SQLITE_DONE ? S_OK : failure(db_.db_, "object state", rc);
}

// Marks the object as changed without touching anything else; the version is what saveMessage
// compares to detect a save made in between.
HRESULT StoreDatabase::Txn::bumpVersion(ObjectId id) {
  SqliteStatement s(db_.db_, "UPDATE objects SET version=version+1 WHERE id=?1");
  s.bind(1, id);
  int rc = s.step();
  return rc == SQLITE_DONE ? S_OK : failure(db_.db_, "object version", rc);
}

// Creates the folder and fills in creation and modification times unless `props` brings its own.
// It looks for neither a name clash nor an existing parent, unlike StoreDatabase::createFolder.
HRESULT StoreDatabase::Txn::newFolder(ObjectId store, ObjectId parent, LONG folderType,
                                      const PropMap& props, ObjectId* id) {
  if (HRESULT hr = newObject(ObjectKind::Folder, store, parent, folderType, 0, id); FAILED(hr))
    return hr;
  PropMap all = props;
  ULONGLONG now = nowFileTimeTicks();
  if (!all.count(PROP_ID(PR_CREATION_TIME)))
    all[PROP_ID(PR_CREATION_TIME)] = heldValue(makeTime(PR_CREATION_TIME, now));
  if (!all.count(PROP_ID(PR_LAST_MODIFICATION_TIME)))
    all[PROP_ID(PR_LAST_MODIFICATION_TIME)] = heldValue(makeTime(PR_LAST_MODIFICATION_TIME, now));
  return writeProps(*id, all);
}

// The folded class is the key, so registering "ipm.note" after "IPM.Note" replaces that entry; the
// spelling given last is the one kept for display.
HRESULT StoreDatabase::Txn::setReceiveFolder(ObjectId store, const std::string& messageClass,
                                             ObjectId folder) {
  SqliteStatement s(db_.db_,
                    "INSERT OR REPLACE INTO receive_folders(store, class_fold, class, folder) "
                    "VALUES(?1, ?2, ?3, ?4)");
  s.bind(1, store).bindText(2, foldAscii(messageClass)).bindText(3, messageClass).bind(4, folder);
  int rc = s.step();
  return rc == SQLITE_DONE ? S_OK : failure(db_.db_, "receive folder", rc);
}

// Replaces all entries of the folder with exactly these, member numbers included; the numbers must
// be distinct within the list.
HRESULT StoreDatabase::Txn::setAcl(ObjectId folder, const std::vector<AclEntry>& entries) {
  SqliteStatement clear(db_.db_, "DELETE FROM acl WHERE folder=?1");
  clear.bind(1, folder);
  if (int rc = clear.step(); rc != SQLITE_DONE)
    return failure(db_.db_, "permissions", rc);
  SqliteStatement s(db_.db_, "INSERT INTO acl(folder, member, entry, name, rights) "
                             "VALUES(?1, ?2, ?3, ?4, ?5)");
  for (const AclEntry& entry : entries) {
    s.reset();
    s.bind(1, folder).bind(2, entry.member).bindBlob(3, entry.entryId).bindText(4, entry.name);
    s.bind(5, entry.rights);
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db_.db_, "permissions", rc);
  }
  return S_OK;
}

// Returns just the stored rows. StoreDatabase::loadAcl adds Default and Anonymous entries when
// they are absent; here they are left out so that copying a parent's list does not write entries
// it never had.
HRESULT StoreDatabase::Txn::loadAcl(ObjectId folder, std::vector<AclEntry>* out) {
  SqliteStatement s(db_.db_, "SELECT member, entry, name, rights FROM acl WHERE folder=?1 "
                             "ORDER BY member");
  s.bind(1, folder);
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out->push_back({s.integer(0), s.bytes(1), s.text(2), static_cast<LONG>(s.integer(3))});
  return rc == SQLITE_DONE ? S_OK : failure(db_.db_, "permissions", rc);
}

// Deletes an object and everything below it, whatever its state: subfolders, messages,
// attachments, soft-deleted ones too. Children go first, so no row is left whose parent is gone.
// Stores have parent 0, so an id of 0 must never be passed: it would match them as children.
// Removing an id that does not exist succeeds.
HRESULT StoreDatabase::Txn::removeTree(ObjectId id) {
  std::vector<ObjectId> children;
  {
    // The ids are collected and the statement closed before the recursion starts, since the calls
    // below delete from the table it reads.
    SqliteStatement s(db_.db_, "SELECT id FROM objects WHERE parent=?1");
    s.bind(1, id);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      children.push_back(s.integer(0));
    if (rc != SQLITE_DONE)
      return failure(db_.db_, "children", rc);
  }
  for (ObjectId child : children)
    if (HRESULT hr = removeTree(child); FAILED(hr))
      return hr;
  // Emptying through replaceAll rather than a plain DELETE releases the blobs; data still shared
  // with a copy of the message survives.
  if (HRESULT hr = PropRows{db_.db_}.replaceAll(id, {}); FAILED(hr))
    return hr;
  for (const char* sql : {"DELETE FROM recipients WHERE message=?1",
                          "DELETE FROM acl WHERE folder=?1",
                          "DELETE FROM receive_folders WHERE folder=?1",
                          "DELETE FROM objects WHERE id=?1"}) {
    // The four statements are run for every kind of object. Ids are unique across kinds, so those
    // that do not apply match no rows.
    SqliteStatement s(db_.db_, sql);
    s.bind(1, id);
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db_.db_, "remove object", rc);
  }
  return S_OK;
}

namespace {

// Appends in row order and does not clear `out`, so callers pass an empty list.
HRESULT loadRecipients(SqliteDatabase& db, ObjectId message, std::vector<RecipientRow>* out) {
  SqliteStatement s(db, "SELECT row, props FROM recipients WHERE message=?1 ORDER BY row");
  s.bind(1, message);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    RecipientRow row;
    row.rowId = static_cast<LONG>(s.integer(0));
    if (FAILED(decodePropList(s.bytes(1), &row.props)))
      return MAPI_E_CORRUPT_STORE;
    out->push_back(std::move(row));
  }
  return rc == SQLITE_DONE ? S_OK : failure(db, "recipients", rc);
}

// Named-property id of (store, name), made when missing and `create`.
HRESULT namedId(SqliteDatabase& db, ObjectId store, const NamedProp& name, bool create, ULONG* id) {
  *id = 0;
  // Names are stored as UTF-16 with the low byte first, whatever the machine: "A" (0x0041) becomes
  // the bytes 41 00. The bytes are compared exactly, so names differing only in case are different
  // names.
  std::string wideBytes;
  for (char16_t unit : name.name) {
    wideBytes.push_back(static_cast<char>(unit & 0xFF));
    wideBytes.push_back(static_cast<char>(unit >> 8));
  }
  // A property named by a string has no number; a fixed 0 keeps stray contents of the union from
  // making the same name look new.
  LONG lid = name.kind == MNID_ID ? name.id : 0;
  SqliteStatement find(db, "SELECT id FROM named_props WHERE store=?1 AND guid=?2 AND kind=?3 "
                           "AND lid=?4 AND name=?5");
  find.bind(1, store).bindBlob(2, name.guid).bind(3, static_cast<std::int64_t>(name.kind));
  find.bind(4, lid).bindBlob(5, wideBytes);
  int rc = find.step();
  if (rc == SQLITE_ROW) {
    *id = static_cast<ULONG>(find.integer(0));
    return S_OK;
  }
  if (rc != SQLITE_DONE)
    return failure(db, "named property", rc);
  // A name that is not registered is no failure here: the call gives S_OK with *id still 0, and
  // the caller decides what that means.
  if (!create)
    return S_OK;
  // With no names yet MAX is null, COALESCE gives 0x7FFF, and the first id is 0x8000. After that
  // it is one above the highest in this store. The caller must be in a write transaction, so that
  // two names cannot be given the same id.
  SqliteStatement next(db, "SELECT COALESCE(MAX(id), ?2) + 1 FROM named_props WHERE store=?1");
  next.bind(1, store).bind(2, static_cast<std::int64_t>(kFirstNamedId - 1));
  if ((rc = next.step()) != SQLITE_ROW)
    return failure(db, "named property id", rc);
  std::int64_t newId = next.integer(0);
  // Past 0xFFFE the store has no ids left; the names registered so far keep working.
  if (newId > static_cast<std::int64_t>(kLastNamedId))
    return MAPI_E_NOT_ENOUGH_RESOURCES;
  SqliteStatement insert(db, "INSERT INTO named_props(store, id, guid, kind, lid, name) "
                             "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  insert.bind(1, store).bind(2, newId).bindBlob(3, name.guid);
  insert.bind(4, static_cast<std::int64_t>(name.kind)).bind(5, lid).bindBlob(6, wideBytes);
  if ((rc = insert.step()) != SQLITE_DONE)
    return failure(db, "new named property", rc);
  *id = static_cast<ULONG>(newId);
  return S_OK;
}

// Answers S_OK with `out` empty when the id has no name; an error code means the database could
// not be read.
HRESULT nameOfId(SqliteDatabase& db, ObjectId store, ULONG id, std::optional<NamedProp>* out) {
  out->reset();
  SqliteStatement s(db, "SELECT guid, kind, lid, name FROM named_props WHERE store=?1 AND id=?2");
  s.bind(1, store).bind(2, static_cast<std::int64_t>(id));
  int rc = s.step();
  if (rc == SQLITE_DONE)
    return S_OK;
  if (rc != SQLITE_ROW)
    return failure(db, "named property name", rc);
  NamedProp name;
  name.guid = s.bytes(0);
  name.kind = static_cast<ULONG>(s.integer(1));
  name.id = static_cast<LONG>(s.integer(2));
  std::string bytes = s.bytes(3);
  // Joins byte pairs back into UTF-16 units, low byte first. The casts through unsigned char keep
  // a byte above 0x7F from being sign-extended into the high half.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    name.name.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  *out = std::move(name);
  return S_OK;
}

// Rewrites named-property tags of `props` from store `from` to store `to`.
HRESULT remapNamed(SqliteDatabase& db, ObjectId from, ObjectId to, std::vector<PropValue>* props,
                   PropMap* map) {
  // Ids are already right inside one store, and skipping them spares a lookup for each named
  // property.
  if (from == to)
    return S_OK;
  auto remap = [&](ULONG tag, ULONG* out) -> HRESULT {
    *out = tag;
    // Ids below this bound mean the same in every store and keep their tag.
    if (PROP_ID(tag) < kFirstNamedId)
      return S_OK;
    std::optional<NamedProp> name;
    if (HRESULT hr = nameOfId(db, from, PROP_ID(tag), &name); FAILED(hr))
      return hr;
    if (!name) {
      *out = 0; // an id without a name cannot travel; it is dropped
      return S_OK;
    }
    ULONG id = 0;
    // Creates the name in the target store when it is missing, so a copy may write to named_props.
    // For example, if tag 0x8003001E has a name registered as 0x8011 in the target, it becomes
    // 0x8011001E: the type half is kept, the id half exchanged.
    if (HRESULT hr = namedId(db, to, *name, true, &id); FAILED(hr))
      return hr;
    *out = PROP_TAG(PROP_TYPE(tag), id);
    return S_OK;
  };
  if (props) {
    std::vector<PropValue> kept;
    for (PropValue& p : *props) {
      ULONG tag = 0;
      if (HRESULT hr = remap(p.tag, &tag); FAILED(hr))
        return hr;
      if (tag) {
        p.tag = tag;
        kept.push_back(std::move(p));
      }
    }
    *props = std::move(kept);
  }
  if (map) {
    // The map is rebuilt because it is keyed by property id: an entry whose tag changed would
    // otherwise sit under its old id.
    PropMap out;
    for (auto& [propId, held] : *map) {
      ULONG tag = 0;
      if (HRESULT hr = remap(held.value.tag, &tag); FAILED(hr))
        return hr;
      if (!tag)
        continue;
      held.value.tag = tag;
      out[PROP_ID(tag)] = std::move(held);
    }
    *map = std::move(out);
  }
  return S_OK;
}

} // namespace

// Copies a message with its recipients and attachments into `target`, possibly in another store.
// Large values are not duplicated: the loaded properties carry blob numbers, and writing them to
// the new object only adds references. `copy` receives the new id; the source is left as it was.
HRESULT StoreDatabase::Txn::copyMessage(
    ObjectId message, ObjectId targetStore, ObjectId target, int state,
    const std::function<void(PropMap&, std::vector<RecipientRow>&)>& adjust, ObjectId* copy) {
  ObjectRecord source;
  if (HRESULT hr = record(message, &source); FAILED(hr))
    return hr;
  PropRows rows{db_.db_};
  PropMap props;
  if (HRESULT hr = rows.load(message, &props); FAILED(hr))
    return hr;
  std::vector<RecipientRow> recipients;
  if (HRESULT hr = loadRecipients(db_.db_, message, &recipients); FAILED(hr))
    return hr;
  if (HRESULT hr = remapNamed(db_.db_, source.store, targetStore, nullptr, &props); FAILED(hr))
    return hr;
  for (RecipientRow& row : recipients)
    if (HRESULT hr = remapNamed(db_.db_, source.store, targetStore, &row.props, nullptr);
        FAILED(hr))
      return hr;
  // Runs after the named ids were translated, so the callback sees tags valid in the target store,
  // and before anything is written.
  if (adjust)
    adjust(props, recipients);
  // source.flags carries over the mark for associated messages, which listChildren and
  // countChildren filter by.
  if (HRESULT hr = newObject(ObjectKind::Message, targetStore, target, 0, source.flags, copy);
      FAILED(hr))
    return hr;
  if (state != kStateLive)
    if (HRESULT hr = setState(*copy, state); FAILED(hr))
      return hr;
  if (HRESULT hr = writeProps(*copy, props); FAILED(hr))
    return hr;
  if (HRESULT hr = replaceRecipients(*copy, recipients); FAILED(hr))
    return hr;
  // Collected before new attachments are inserted, so the query is closed by the time the objects
  // table changes.
  std::vector<ObjectRecord> attachments;
  if (HRESULT hr = selectRecords(
          db_.db_, "parent=?1 AND kind=?2 ORDER BY id", "attachments",
          [&](SqliteStatement& s) {
            s.bind(1, message).bind(2, static_cast<std::int64_t>(ObjectKind::Attachment));
          },
          &attachments);
      FAILED(hr))
    return hr;
  for (const ObjectRecord& attachment : attachments) {
    PropMap attachProps;
    if (HRESULT hr = rows.load(attachment.id, &attachProps); FAILED(hr))
      return hr;
    if (HRESULT hr = remapNamed(db_.db_, source.store, targetStore, nullptr, &attachProps);
        FAILED(hr))
      return hr;
    ObjectId id = 0;
    if (HRESULT hr = newObject(ObjectKind::Attachment, targetStore, *copy, attachment.num, 0, &id);
        FAILED(hr))
      return hr;
    if (HRESULT hr = writeProps(id, attachProps); FAILED(hr))
      return hr;
  }
  return S_OK;
}

// Applies `set` first and `clear` after it, so a bit in both ends up off: stored 0x08 with set
// 0x01 and clear 0x08 gives 0x01. The version is not raised, so marking a message read does not
// make a copy someone has open fail its next save.
HRESULT StoreDatabase::Txn::setFlags(ObjectId id, ULONG set, ULONG clear) {
  PropRows rows{db_.db_};
  PropMap props;
  if (HRESULT hr = rows.load(id, &props); FAILED(hr))
    return hr;
  // Stays 0 when the property is missing or not PT_LONG. In that case a row is written even if the
  // result is 0, which puts the property into its proper form.
  LONG flags = 0;
  auto it = props.find(PROP_ID(PR_MESSAGE_FLAGS));
  if (it != props.end() && it->second.value.type() == PT_LONG)
    flags = static_cast<LONG>(it->second.value.integer);
  const LONG changed = static_cast<LONG>((static_cast<ULONG>(flags) | set) & ~clear);
  // Flags as they were (an unread message marked unread): nothing to write or commit.
  if (it != props.end() && changed == flags)
    return S_OK;
  flags = changed;
  // Removing by id clears a row of another type too; the insert alone would replace only the row
  // with the same tag.
  if (HRESULT hr = rows.removeId(id, PROP_ID(PR_MESSAGE_FLAGS)); FAILED(hr))
    return hr;
  return rows.insert(id, heldValue(makeLong(PR_MESSAGE_FLAGS, flags)));
}

// A single SELECT sees one consistent state by itself, so no read transaction is opened around it.
HRESULT StoreDatabase::loadRecord(ObjectId id, ObjectRecord* out) {
  if (HRESULT hr = faultFor("store", "", "loadRecord"); FAILED(hr))
    return hr;
  return onFreeConnection([&](SqliteDatabase& db) { return recordOn(db, id, out); });
}

// The record and the properties come from the same snapshot, so the version in `record` belongs to
// the values in `props`.
HRESULT StoreDatabase::loadObject(ObjectId id, ObjectRecord* record, PropMap* props) {
  return read("loadObject", "load object", [&]() -> HRESULT {
    Txn txn(*this);
    if (HRESULT hr = txn.record(id, record); FAILED(hr))
      return hr;
    props->clear();
    return PropRows{db_}.load(id, props);
  });
}

// One snapshot covers message, recipients and attachments; a save committed during the load is
// seen as a whole or not at all. May run on a reader connection beside a writer.
HRESULT StoreDatabase::loadMessage(ObjectId id, LoadedMessage* out) {
  return readOnFreeConnection("loadMessage", "load message",
                              [&](SqliteDatabase& db) { return loadMessageOn(db, id, out); });
}

// For a caller that has an id but does not know its kind: anything but a message comes back as its
// record alone, with S_OK, instead of MAPI_E_NOT_FOUND.
HRESULT StoreDatabase::loadEntry(ObjectId id, LoadedMessage* out) {
  return readOnFreeConnection("loadEntry", "load entry", [&](SqliteDatabase& db) {
    return loadMessageOn(db, id, out, true);
  });
}

// Works on the connection handed in and opens no transaction: loadMessage calls it inside a
// snapshot, saveMessage inside its write transaction, where it sees rows not yet committed.
HRESULT StoreDatabase::loadMessageOn(SqliteDatabase& db, ObjectId id, LoadedMessage* out,
                                     bool anyKind) {
  *out = LoadedMessage{};
  if (HRESULT hr = recordOn(db, id, &out->record); FAILED(hr))
    return hr;
  if (out->record.kind != ObjectKind::Message)
    return anyKind ? S_OK : MAPI_E_NOT_FOUND;
  PropRows rows{db};
  if (HRESULT hr = rows.load(id, &out->props); FAILED(hr))
    return hr;
  if (HRESULT hr = loadRecipients(db, id, &out->recipients); FAILED(hr))
    return hr;
  // Live attachments in the order of their numbers. Their properties are loaded in a second pass,
  // after this statement has finished.
  std::string sql = std::string("SELECT ") + kRecordColumns +
                    " FROM objects WHERE parent=?1 AND kind=?2 AND state=0 ORDER BY num";
  SqliteStatement s(db, sql.c_str());
  s.bind(1, id).bind(2, static_cast<std::int64_t>(ObjectKind::Attachment));
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    LoadedAttachment attachment;
    attachment.record = recordFrom(s, 0);
    out->attachments.push_back(std::move(attachment));
  }
  if (rc != SQLITE_DONE)
    return failure(db, "attachments", rc);
  for (LoadedAttachment& attachment : out->attachments)
    if (HRESULT hr = rows.load(attachment.record.id, &attachment.props); FAILED(hr))
      return hr;
  return S_OK;
}

// A negative `state` matches every state, and an unset `associated` matches ordinary and
// associated messages alike: both are bound as -1, which switches the condition off. The low bit
// of the flags column is the associated mark. Results come in order of creation.
HRESULT StoreDatabase::listChildren(ObjectId parent, ObjectKind kind, int state,
                                    std::optional<bool> associated,
                                    std::vector<ObjectRecord>* out) {
  if (HRESULT hr = faultFor("store", "", "listChildren"); FAILED(hr))
    return hr;
  std::lock_guard lock(mutex_);
  return selectRecords(
      db_,
      "parent=?1 AND kind=?2 AND (?3 < 0 OR state=?3) AND (?4 < 0 OR (flags & 1)=?4) ORDER BY id",
      "list children",
      [&](SqliteStatement& s) {
        s.bind(1, parent).bind(2, static_cast<std::int64_t>(kind)).bind(3, state);
        s.bind(4, associated ? (*associated ? 1 : 0) : -1);
      },
      out);
}

// Loads selected properties for many objects, one statement prepared once and reset for each.
// Result i belongs to ids[i]; an object with none of the properties, or one that is gone, has an
// empty map there. Empty `propIds` loads everything.
HRESULT StoreDatabase::loadProps(const std::vector<ObjectId>& ids,
                                 const std::vector<ULONG>& propIds, std::vector<PropMap>* out) {
  return read("loadProps", "load columns", [&]() -> HRESULT {
    out->assign(ids.size(), PropMap());
    SqliteStatement s(db_, "SELECT tag, value, blob, size FROM props WHERE object=?1");
    PropRows rows{db_};
    for (size_t i = 0; i < ids.size(); ++i) {
      s.reset();
      s.bind(1, ids[i]);
      if (HRESULT hr = rows.loadWith(s, &(*out)[i], propIds); FAILED(hr))
        return hr;
    }
    return S_OK;
  });
}

HRESULT StoreDatabase::countChildren(ObjectId parent, ObjectKind kind, int state,
                                     std::optional<bool> associated, bool unreadOnly,
                                     LONG* count) {
  *count = 0;
  // A plain count needs only the objects table. The unread count has to decode each message's
  // flags, so it takes the longer way through listChildren and loadProps, which each take the lock
  // themselves.
  if (!unreadOnly) {
    std::lock_guard lock(mutex_);
    SqliteStatement s(db_, "SELECT COUNT(*) FROM objects WHERE parent=?1 AND kind=?2 AND state=?3"
                           " AND (?4 < 0 OR (flags & 1)=?4)");
    s.bind(1, parent).bind(2, static_cast<std::int64_t>(kind)).bind(3, state);
    s.bind(4, associated ? (*associated ? 1 : 0) : -1);
    int rc = s.step();
    if (rc != SQLITE_ROW)
      return failure(db_, "count children", rc);
    *count = static_cast<LONG>(s.integer(0));
    return S_OK;
  }
  std::vector<ObjectRecord> children;
  if (HRESULT hr = listChildren(parent, kind, state, associated, &children); FAILED(hr))
    return hr;
  std::vector<ObjectId> ids;
  for (const ObjectRecord& r : children)
    ids.push_back(r.id);
  std::vector<PropMap> flags;
  if (HRESULT hr = loadProps(ids, {PROP_ID(PR_MESSAGE_FLAGS)}, &flags); FAILED(hr))
    return hr;
  for (const PropMap& p : flags) {
    auto it = p.find(PROP_ID(PR_MESSAGE_FLAGS));
    // A message with no flags property, or one of another type, counts as unread.
    bool read = it != p.end() && it->second.value.type() == PT_LONG &&
                (it->second.value.integer & MSGFLAG_READ);
    if (!read)
      ++*count;
  }
  return S_OK;
}

// Creates (id 0) or updates a message and applies its attachments. Null `props` or `recipients`
// mean "leave as they are", not "empty". The version guards against lost changes: two copies
// loaded at version 4 both expect 4, the first save makes it 5, and the second gets
// MAPI_E_OBJECT_CHANGED unless it is forced.
HRESULT StoreDatabase::Txn::saveMessage(const MessageWrite& w, ObjectId* id,
                                        std::int64_t* version) {
  ObjectId saved = w.id;
  std::int64_t newVersion = 0;
  if (saved == 0) {
    ObjectRecord parent;
    // The folder may have been removed since the caller opened it. Checking inside the transaction
    // keeps a message from being created under a parent that is gone.
    HRESULT found = record(w.parent, &parent);
    if (found == MAPI_E_NOT_FOUND || (SUCCEEDED(found) && parent.kind != ObjectKind::Folder))
      return MAPI_E_OBJECT_DELETED;
    if (FAILED(found))
      return found;
    if (HRESULT hr = newObject(ObjectKind::Message, w.store, w.parent, 0, w.flags, &saved);
        FAILED(hr))
      return hr;
    newVersion = 1;
  } else {
    ObjectRecord current;
    HRESULT found = record(saved, &current);
    if (found == MAPI_E_NOT_FOUND)
      return MAPI_E_OBJECT_DELETED;
    if (FAILED(found))
      return found;
    if (!w.force && current.version != w.expectedVersion)
      return MAPI_E_OBJECT_CHANGED;
    if (HRESULT hr = bumpVersion(saved); FAILED(hr))
      return hr;
    // Matches what bumpVersion has just stored, as no other writer can come between; the caller
    // passes it as expectedVersion at its next save.
    newVersion = current.version + 1;
  }
  if (w.props)
    if (HRESULT hr = writeProps(saved, *w.props); FAILED(hr))
      return hr;
  if (w.recipients)
    if (HRESULT hr = replaceRecipients(saved, *w.recipients); FAILED(hr))
      return hr;
  for (const AttachmentWrite& attachment : w.attachments) {
    // An attachment deleted before it was ever saved has id 0, and there is nothing in the
    // database to remove.
    if (attachment.deleted) {
      if (attachment.id)
        if (HRESULT hr = removeTree(attachment.id); FAILED(hr))
          return hr;
      continue;
    }
    ObjectId attachId = attachment.id;
    // A forced save may come after another copy's save removed this attachment: the
    // forcing copy's attachment is made again, never rows of an object that is gone.
    if (attachId && w.force) {
      // Checks the kind and the parent as well as the existence: an id that is no attachment of
      // this message is treated as gone, and the attachment is made anew below.
      ObjectRecord current;
      HRESULT found = record(attachId, &current);
      if (found == MAPI_E_NOT_FOUND ||
          (SUCCEEDED(found) && (current.kind != ObjectKind::Attachment || current.parent != saved)))
        attachId = 0;
      else if (FAILED(found))
        return found;
    }
    if (!attachId)
      if (HRESULT hr = newObject(ObjectKind::Attachment, w.store, saved, attachment.num, 0,
                                 &attachId);
          FAILED(hr))
        return hr;
    if (attachment.props)
      if (HRESULT hr = writeProps(attachId, *attachment.props); FAILED(hr))
        return hr;
  }
  *id = saved;
  *version = newVersion;
  return S_OK;
}

HRESULT StoreDatabase::saveMessage(const MessageWrite& w, ObjectId* id, std::int64_t* version,
                                   Durability durability, LoadedMessage* savedMessage) {
  if (HRESULT hr = faultFor("store", "", "saveMessage"); FAILED(hr))
    return hr;
  // Results are gathered in locals and handed out after the commit, so a failed save leaves the
  // caller's id and version as they were.
  ObjectId saved = 0;
  std::int64_t newVersion = 0;
  HRESULT hr = write(
      "save message",
      [&](Txn& txn) -> HRESULT {
        if (HRESULT hr = txn.saveMessage(w, &saved, &newVersion); FAILED(hr))
          return hr;
        // Read back before the commit: the same rows a read after it would see, without a
        // read transaction of its own.
        return savedMessage ? loadMessageOn(db_, saved, savedMessage) : S_OK;
      },
      durability);
  if (FAILED(hr))
    return hr;
  *id = saved;
  *version = newVersion;
  return S_OK;
}

// All or nothing: if one message fails, none is stored and `ids` stays empty. On success ids[i]
// belongs to writes[i].
HRESULT StoreDatabase::saveMessages(const std::vector<MessageWrite>& writes,
                                    std::vector<ObjectId>* ids) {
  ids->clear();
  std::vector<ObjectId> saved;
  HRESULT hr = write("save messages", [&](Txn& txn) -> HRESULT {
    for (const MessageWrite& w : writes) {
      ObjectId id = 0;
      std::int64_t version = 0;
      if (HRESULT hr = txn.saveMessage(w, &id, &version); FAILED(hr))
        return hr;
      saved.push_back(id);
    }
    return S_OK;
  });
  if (SUCCEEDED(hr))
    *ids = std::move(saved);
  return hr;
}

namespace {

// S_OK when the object still exists; MAPI_E_OBJECT_DELETED when it is gone.
HRESULT stillThere(StoreDatabase::Txn& txn, ObjectId id) {
  // Updates and deletes of a missing id change no rows and report success, and inserting
  // properties for it would leave rows without an object, so the existence is checked first.
  ObjectRecord current;
  HRESULT found = txn.record(id, &current);
  return found == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : found;
}

} // namespace

// Removes first, then sets, so an id in both lists ends up set. Properties not mentioned stay as
// they are, in contrast to Txn::writeProps. The version goes up once for the whole call.
HRESULT StoreDatabase::updateProps(ObjectId id, const PropMap& set,
                                   const std::vector<ULONG>& removeIds) {
  return write("update properties", [&](Txn& txn) -> HRESULT {
    if (HRESULT found = stillThere(txn, id); FAILED(found))
      return found;
    PropRows rows{db_};
    for (ULONG propId : removeIds)
      if (HRESULT hr = rows.removeId(id, propId); FAILED(hr))
        return hr;
    for (const auto& [propId, held] : set) {
      // Clears the id in every type before writing it, so a property stored as PT_STRING8 and now
      // set as PT_UNICODE does not end up with two rows.
      if (HRESULT hr = rows.removeId(id, propId); FAILED(hr))
        return hr;
      if (HRESULT hr = rows.insert(id, held); FAILED(hr))
        return hr;
    }
    return txn.bumpVersion(id);
  });
}

// Like Txn::setFlags this does not raise the version; a missing message gives
// MAPI_E_OBJECT_DELETED.
HRESULT StoreDatabase::setMessageFlags(ObjectId id, ULONG set, ULONG clear,
                                       Durability durability) {
  return write(
      "message flags",
      [&](Txn& txn) -> HRESULT {
        if (HRESULT found = stillThere(txn, id); FAILED(found))
          return found;
        return txn.setFlags(id, set, clear);
      },
      durability);
}

// Makes room for `size` bytes, reads into it and trims to what was there. Reading at or past the
// end succeeds with an empty string, and a failure also leaves it empty.
HRESULT StoreDatabase::readBlob(std::int64_t blob, std::uint64_t offset, size_t size,
                                std::string* out) {
  out->resize(size);
  size_t done = 0;
  HRESULT hr = readBlob(blob, offset, size, out->data(), &done);
  out->resize(SUCCEEDED(hr) ? done : 0);
  return hr;
}

namespace {

// Read connections open at most: enough for the processor's threads; a read past them
// waits for the store's lock as every read did before.
constexpr int kMaxReaders = 8;

// The part [offset, offset + size) of `blob` into `out`, on `db` inside a read snapshot.
HRESULT readBlobPart(SqliteDatabase& db, std::int64_t blob, std::uint64_t offset, size_t size,
                     char* out, size_t* done) {
  SqliteStatement head(db, "SELECT size FROM blobs WHERE id=?1");
  head.bind(1, blob);
  int rc = head.step();
  if (rc == SQLITE_DONE)
    return MAPI_E_OBJECT_DELETED;
  if (rc != SQLITE_ROW)
    return failure(db, "read blob", rc);
  // The recorded size limits the read. An offset at or past it is a normal end: S_OK, with *done
  // left at the 0 the caller set.
  std::uint64_t total = static_cast<std::uint64_t>(head.integer(0));
  if (offset >= total || size == 0)
    return S_OK;
  // With 64 KB chunks, an offset of 100000 and a size of 50000 in a blob of 200000 give an end of
  // 150000, first chunk 1 and last chunk 2. Chunk 1 supplies its bytes 34464 to 65535, which are
  // 31072, and chunk 2 its first 18928, together 50000.
  std::uint64_t end = std::min<std::uint64_t>(total, offset + size);
  std::int64_t first = static_cast<std::int64_t>(offset / StoreDatabase::kChunkSize);
  std::int64_t last = static_cast<std::int64_t>((end - 1) / StoreDatabase::kChunkSize);
  SqliteStatement s(db,
                    "SELECT seq, bytes FROM blob_chunks WHERE blob=?1 AND seq BETWEEN ?2 AND ?3 "
                    "ORDER BY seq");
  s.bind(1, blob).bind(2, first).bind(3, last);
  std::int64_t expect = first;
  size_t copied = 0;
  while ((rc = s.step()) == SQLITE_ROW) {
    // Chunks must follow one another without a gap; a missing one would otherwise shift later data
    // into its place unnoticed.
    if (s.integer(0) != expect)
      return MAPI_E_CORRUPT_STORE;
    // Straight from SQLite's row into the caller's room: a download reads every byte once.
    std::string_view chunk = s.bytesView(1);
    std::uint64_t chunkStart = static_cast<std::uint64_t>(expect) * StoreDatabase::kChunkSize;
    std::uint64_t from = std::max(offset, chunkStart) - chunkStart;
    std::uint64_t to = std::min<std::uint64_t>(end, chunkStart + chunk.size()) - chunkStart;
    if (to > from) {
      // Keeps a chunk longer than kChunkSize in a damaged store from writing past the caller's
      // buffer.
      if (copied + (to - from) > size)
        return MAPI_E_CORRUPT_STORE;
      std::memcpy(out + copied, chunk.data() + from, static_cast<size_t>(to - from));
      copied += static_cast<size_t>(to - from);
    }
    ++expect;
  }
  if (rc != SQLITE_DONE)
    return failure(db, "read blob", rc);
  // Catches what the loop cannot: chunks missing at the end, or shorter than the blob's size
  // promises. Without it a truncated blob would look like a complete read.
  if (expect != last + 1 || copied != end - offset)
    return MAPI_E_CORRUPT_STORE;
  *done = copied;
  return S_OK;
}

} // namespace

// Hands out an idle reader or opens a new one, up to kMaxReaders; null means the caller must use
// the store's own connection. The caller owns the reader until it gives it back through
// returnReader.
std::unique_ptr<SqliteDatabase> StoreDatabase::borrowReader() {
  {
    std::lock_guard lock(readersMutex_);
    if (!idleReaders_.empty()) {
      std::unique_ptr<SqliteDatabase> reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
    if (openReaders_ >= kMaxReaders)
      return nullptr;
    // The place is reserved under the lock and the file opened outside it, so a slow open does not
    // hold up other readers and the limit still holds.
    ++openReaders_;
  }
  auto reader = std::make_unique<SqliteDatabase>("mapi", path_);
  platform::sqlite::SqliteOpenOptions options;
  options.fileMode = fileModeIn(path_);
  options.busyTimeoutMs = kBusyTimeoutMs;
  // A message's four statements and a blob's two; the pages of a blob stream through
  // once, so a small cache keeps the trees' upper levels and little else.
  options.statementCacheSize = 8;
  options.cacheKibibytes = 512;
  options.batchedFileCalls = true; // past the map, a blob's pages read ahead
  // A download then copies a blob's pages once, from the map, not through the cache;
  // 256 MiB keeps the mapped share of a large store's file modest.
  options.mapKibibytes = 256 * 1024;
  if (reader->open(options) != SQLITE_OK) {
    // Gives the reserved place back, so that a later call may try again.
    std::lock_guard lock(readersMutex_);
    --openReaders_;
    return nullptr;
  }
  return reader;
}

// The connection stays open for the next borrower with its cache and prepared statements.
// openReaders_ is unchanged, since it counts idle readers as well as those in use.
void StoreDatabase::returnReader(std::unique_ptr<SqliteDatabase> reader) {
  std::lock_guard lock(readersMutex_);
  idleReaders_.push_back(std::move(reader));
}

// Runs a read on whichever connection is free. `body` must use the one it is given and not db_,
// because on a borrowed reader another thread may be using db_ at that moment.
HRESULT StoreDatabase::onFreeConnection(const std::function<HRESULT(SqliteDatabase&)>& body) {
  // The store's own connection when no other thread has it: its cache then keeps the
  // pages for the save that follows (a batch run reads each attachment, then replaces
  // it, and freeing a value reads its pages again).
  if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock())
    return body(db_);
  // Another thread has the store's own connection, perhaps for a long write. A reader works beside
  // it and sees the last committed state. Only when no reader can be had does the call wait for
  // the lock.
  std::unique_ptr<SqliteDatabase> reader = borrowReader();
  if (!reader) {
    std::lock_guard lock(mutex_);
    return body(db_);
  }
  HRESULT hr = body(*reader);
  returnReader(std::move(reader));
  return hr;
}

// The counterpart of read() for queries that may run on a reader: the same snapshot, but on the
// connection that onFreeConnection picks.
HRESULT StoreDatabase::readOnFreeConnection(
    const char* fault, const char* step, const std::function<HRESULT(SqliteDatabase&)>& body) {
  if (HRESULT hr = faultFor("store", "", fault); FAILED(hr))
    return hr;
  return onFreeConnection([&](SqliteDatabase& db) -> HRESULT {
    SqliteTransaction snapshot(db, SqliteTransaction::Mode::Deferred);
    if (int rc = snapshot.begun(); rc != SQLITE_OK)
      return failure(db, step, rc);
    return body(db);
  });
}

HRESULT StoreDatabase::readBlob(std::int64_t blob, std::uint64_t offset, size_t size, char* out,
                                size_t* done) {
  *done = 0;
  return readOnFreeConnection("readBlob", "read blob", [&](SqliteDatabase& db) {
    return readBlobPart(db, blob, offset, size, out, done);
  });
}

// Reads a chunk at a time until one comes back short or empty. 150000 bytes take three reads, the
// last of 18928; exactly 131072 bytes also take three, the last one empty. Each part is a read of
// its own, so if the blob is dropped in between the next one fails with MAPI_E_OBJECT_DELETED.
HRESULT StoreDatabase::readWholeBlob(std::int64_t blob, std::string* out) {
  std::string part;
  out->clear();
  for (std::uint64_t at = 0;; at += kChunkSize) {
    if (HRESULT hr = readBlob(blob, at, kChunkSize, &part); FAILED(hr))
      return hr;
    if (part.empty())
      return S_OK;
    out->append(part);
    if (part.size() < kChunkSize)
      return S_OK;
  }
}

// ================================================================================
// Folders, copies and deletion

namespace {

// The display name of a folder row (either string form).
std::string folderName(const PropMap& props) {
  // Looked up by id, so the type of the stored name does not matter. An object without a name
  // gives an empty string.
  auto it = props.find(PROP_ID(PR_DISPLAY_NAME));
  return it == props.end() ? std::string() : stringOf(it->second.value);
}

HRESULT findChildFolder(SqliteDatabase& db, ObjectId parent, const std::string& name,
                        ObjectId* found) {
  *found = 0;
  // Compares names here rather than in SQL because they are stored encoded. Only live folders
  // count, so a soft-deleted folder does not block its name. If several match, the oldest is
  // taken.
  SqliteStatement s(db, "SELECT o.id, p.tag, p.value FROM objects o JOIN props p ON p.object=o.id "
                        "WHERE o.parent=?1 AND o.kind=3 AND o.state=0 AND (p.tag >> 16)=?2 "
                        "ORDER BY o.id");
  s.bind(1, parent).bind(2, static_cast<std::int64_t>(PROP_ID(PR_DISPLAY_NAME)));
  std::string want = foldAscii(name);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    PropValue value;
    if (FAILED(decodeValue(static_cast<ULONG>(s.integer(1)), s.bytes(2), &value)))
      continue;
    if (foldAscii(stringOf(value)) == want) {
      *found = s.integer(0);
      return S_OK;
    }
  }
  return rc == SQLITE_DONE ? S_OK : failure(db, "folder names", rc);
}

// True when `folder` is `ancestor` or lies below it.
HRESULT isWithin(StoreDatabase::Txn& txn, ObjectId folder, ObjectId ancestor, bool* within) {
  *within = false;
  // Climbs from `folder` towards the root until the parent is 0. The limit ends the climb if
  // damaged parent links form a loop; a chain that breaks off counts as not within.
  for (int depth = 0; folder && depth < 10000; ++depth) {
    if (folder == ancestor) {
      *within = true;
      return S_OK;
    }
    ObjectRecord r;
    if (HRESULT hr = txn.record(folder, &r); FAILED(hr))
      return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
    folder = r.parent;
  }
  return S_OK;
}

} // namespace

// A folder that does not exist is reported as S_OK with *id 0, not as an error. Case is ignored
// for ASCII letters.
HRESULT StoreDatabase::findFolderByName(ObjectId parent, const std::string& name, ObjectId* id) {
  std::lock_guard lock(mutex_);
  return findChildFolder(db_, parent, name, id);
}

// The name check and the insert share one transaction, so two callers cannot both create the same
// name. With openIfExists the existing folder is returned unchanged: type and comment are not
// applied to it.
HRESULT StoreDatabase::createFolder(ObjectId store, ObjectId parent, const std::string& name,
                                    LONG folderType, const std::string& comment,
                                    bool openIfExists, ObjectId* id) {
  return write("create folder", [&](Txn& txn) -> HRESULT {
    ObjectRecord p;
    HRESULT found = txn.record(parent, &p);
    if (found == MAPI_E_NOT_FOUND || (SUCCEEDED(found) && p.kind != ObjectKind::Folder &&
                                      p.kind != ObjectKind::Store))
      return MAPI_E_OBJECT_DELETED;
    if (FAILED(found))
      return found;
    ObjectId existing = 0;
    if (HRESULT hr = findChildFolder(db_, parent, name, &existing); FAILED(hr))
      return hr;
    if (existing) {
      if (!openIfExists)
        return MAPI_E_COLLISION;
      *id = existing;
      return S_OK;
    }
    if (HRESULT hr = txn.newObject(ObjectKind::Folder, store, parent, folderType, 0, id);
        FAILED(hr))
      return hr;
    PropMap props;
    ULONGLONG now = nowFileTimeTicks();
    props[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, name));
    if (!comment.empty())
      props[PROP_ID(PR_COMMENT)] = heldValue(makeString(PR_COMMENT, comment));
    props[PROP_ID(PR_CREATION_TIME)] = heldValue(makeTime(PR_CREATION_TIME, now));
    props[PROP_ID(PR_LAST_MODIFICATION_TIME)] =
        heldValue(makeTime(PR_LAST_MODIFICATION_TIME, now));
    if (HRESULT hr = txn.writeProps(*id, props); FAILED(hr))
      return hr;
    // A new public folder starts with its parent's permissions, as Exchange's do.
    SqliteStatement kind(db_, "SELECT kind FROM stores WHERE id=?1");
    // Other stores stop here with no stored permissions; loadAcl then shows Default and Anonymous
    // with no rights. The public store has kind 1 in the stores table.
    kind.bind(1, store);
    if (kind.step() != SQLITE_ROW || kind.integer(0) != 1)
      return S_OK;
    std::vector<AclEntry> inherited;
    if (HRESULT hr = txn.loadAcl(parent, &inherited); FAILED(hr))
      return hr;
    return txn.setAcl(*id, inherited);
  });
}

// Messages that are gone or lie in another folder are skipped and flagged in `partial`, and the
// rest are still deleted. A database error, in contrast, undoes the whole call.
HRESULT StoreDatabase::deleteMessages(ObjectId parent, const std::vector<ObjectId>& ids, bool hard,
                                      bool* partial) {
  *partial = false;
  return write("delete messages", [&](Txn& txn) -> HRESULT {
    for (ObjectId id : ids) {
      ObjectRecord r;
      HRESULT found = txn.record(id, &r);
      if (found == MAPI_E_NOT_FOUND || (SUCCEEDED(found) && (r.kind != ObjectKind::Message ||
                                                             r.parent != parent))) {
        *partial = true;
        continue;
      }
      if (FAILED(found))
        return found;
      // Deleting a message that is already soft-deleted removes it for good, even without `hard`.
      HRESULT hr = hard || r.state == kStateSoftDeleted ? txn.removeTree(id)
                                                        : txn.setState(id, kStateSoftDeleted);
      if (FAILED(hr))
        return hr;
    }
    return S_OK;
  });
}

// Refuses a folder with live contents of a kind the caller did not allow, messages being checked
// before subfolders. Soft-deleted contents do not count as a hindrance.
HRESULT StoreDatabase::deleteFolder(ObjectId parent, ObjectId folder, bool withMessages,
                                    bool withFolders, bool hard) {
  return write("delete folder", [&](Txn& txn) -> HRESULT {
    ObjectRecord r;
    HRESULT found = txn.record(folder, &r);
    if (found == MAPI_E_NOT_FOUND ||
        (SUCCEEDED(found) && (r.kind != ObjectKind::Folder || r.parent != parent)))
      return MAPI_E_NOT_FOUND;
    if (FAILED(found))
      return found;
    for (auto [kind, allowed, code] :
         {std::tuple{ObjectKind::Message, withMessages, MAPI_E_HAS_MESSAGES},
          std::tuple{ObjectKind::Folder, withFolders, MAPI_E_HAS_FOLDERS}}) {
      if (allowed)
        continue;
      SqliteStatement s(db_,
                        "SELECT 1 FROM objects WHERE parent=?1 AND kind=?2 AND state=0 LIMIT 1");
      s.bind(1, folder).bind(2, static_cast<std::int64_t>(kind));
      int rc = s.step();
      if (rc == SQLITE_ROW)
        return code;
      if (rc != SQLITE_DONE)
        return failure(db_, "folder contents", rc);
    }
    // The soft form marks only the folder itself. Objects below it keep their own state and are
    // out of reach just because their parent is no longer listed.
    return hard ? txn.removeTree(folder) : txn.setState(folder, kStateSoftDeleted);
  });
}

// Deletes live messages and subfolders but not the folder. Contents that were soft-deleted earlier
// stay, even with `hard`. Associated messages are spared unless asked for; that test applies to
// the folder's own messages, as a subfolder goes with all it holds.
HRESULT StoreDatabase::emptyFolder(ObjectId folder, bool associatedToo, bool hard) {
  return write("empty folder", [&](Txn& txn) -> HRESULT {
    std::vector<ObjectRecord> children;
    if (HRESULT hr = selectRecords(
            db_, "parent=?1 AND (kind=3 OR kind=5) AND state=0", "folder contents",
            [&](SqliteStatement& s) { s.bind(1, folder); }, &children);
        FAILED(hr))
      return hr;
    for (const ObjectRecord& child : children) {
      if (child.kind == ObjectKind::Message && (child.flags & kFlagAssociated) && !associatedToo)
        continue;
      HRESULT hr = hard ? txn.removeTree(child.id) : txn.setState(child.id, kStateSoftDeleted);
      if (FAILED(hr))
        return hr;
    }
    return S_OK;
  });
}

// Messages that are missing or not in `source` are skipped and set `partial`. Everything else is
// one transaction, so a failed move loses no message.
HRESULT StoreDatabase::copyMessages(ObjectId source, const std::vector<ObjectId>& ids,
                                    ObjectId targetStore, ObjectId target, bool move,
                                    bool* partial) {
  *partial = false;
  return write("copy messages", [&](Txn& txn) -> HRESULT {
    ObjectRecord t;
    HRESULT found = txn.record(target, &t);
    if (found == MAPI_E_NOT_FOUND || (SUCCEEDED(found) && t.kind != ObjectKind::Folder))
      return MAPI_E_NOT_FOUND;
    if (FAILED(found))
      return found;
    for (ObjectId id : ids) {
      ObjectRecord r;
      found = txn.record(id, &r);
      if (found == MAPI_E_NOT_FOUND ||
          (SUCCEEDED(found) && (r.kind != ObjectKind::Message || r.parent != source))) {
        *partial = true;
        continue;
      }
      if (FAILED(found))
        return found;
      ObjectId copy = 0;
      // Passing the source's state keeps a soft-deleted message soft-deleted in the new folder.
      if (HRESULT hr = txn.copyMessage(id, targetStore, target, r.state, nullptr, &copy);
          FAILED(hr))
        return hr;
      // A moved message is a new object with a new id. Its blobs survive the removal because the
      // copy already holds references to them.
      if (move)
        if (HRESULT hr = txn.removeTree(id); FAILED(hr))
          return hr;
    }
    return S_OK;
  });
}

// Copies or moves a folder tree. Within one store a move only changes the parent; between stores
// it copies everything and then removes the source. An empty newName keeps the old name.
HRESULT StoreDatabase::copyFolder(ObjectId folder, ObjectId targetStore, ObjectId targetParent,
                                  const std::string& newName, bool move, bool subfolders) {
  return write("copy folder", [&](Txn& txn) -> HRESULT {
    ObjectRecord r;
    if (HRESULT hr = txn.record(folder, &r); FAILED(hr))
      return hr == MAPI_E_NOT_FOUND ? MAPI_E_NOT_FOUND : hr;
    bool within = false;
    // Covers the folder itself as a target too. Copying a folder into its own subtree would keep
    // finding the copy being made, and moving it there would cut the branch off from the root.
    if (HRESULT hr = isWithin(txn, targetParent, folder, &within); FAILED(hr))
      return hr;
    if (within)
      return MAPI_E_FOLDER_CYCLE;
    PropRows rows{db_};
    PropMap props;
    if (HRESULT hr = rows.load(folder, &props); FAILED(hr))
      return hr;
    std::string name = newName.empty() ? folderName(props) : newName;
    ObjectId existing = 0;
    if (HRESULT hr = findChildFolder(db_, targetParent, name, &existing); FAILED(hr))
      return hr;
    if (existing)
      return MAPI_E_COLLISION;
    if (move && targetStore == r.store) {
      // Messages and subfolders refer to this folder by its id, so the whole tree moves with this
      // one row and all ids stay valid.
      SqliteStatement s(db_, "UPDATE objects SET parent=?2, version=version+1 WHERE id=?1");
      s.bind(1, folder).bind(2, targetParent);
      if (int rc = s.step(); rc != SQLITE_DONE)
        return failure(db_, "move folder", rc);
      if (!newName.empty()) {
        if (HRESULT hr = rows.removeId(folder, PROP_ID(PR_DISPLAY_NAME)); FAILED(hr))
          return hr;
        return rows.insert(folder, heldValue(makeString(PR_DISPLAY_NAME, newName)));
      }
      return S_OK;
    }
    // Copy this folder, its messages and (when asked or moving) its subfolders.
    std::function<HRESULT(ObjectId, ObjectId, const std::string*)> copyTree =
        [&](ObjectId from, ObjectId toParent, const std::string* rename) -> HRESULT {
      ObjectRecord fr;
      if (HRESULT hr = txn.record(from, &fr); FAILED(hr))
        return hr;
      PropMap fp;
      if (HRESULT hr = rows.load(from, &fp); FAILED(hr))
        return hr;
      // fr.store is the store the source lies in; the ids of its named properties have to be
      // exchanged for those of the target.
      if (HRESULT hr = remapNamed(db_, fr.store, targetStore, nullptr, &fp); FAILED(hr))
        return hr;
      if (rename)
        fp[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, *rename));
      ObjectId to = 0;
      if (HRESULT hr = txn.newObject(ObjectKind::Folder, targetStore, toParent, fr.num, 0, &to);
          FAILED(hr))
        return hr;
      if (HRESULT hr = txn.writeProps(to, fp); FAILED(hr))
        return hr;
      // The list is complete before any child is copied, so the recursion does not insert into a
      // table that is still being read.
      std::vector<ObjectRecord> children;
      if (HRESULT hr = selectRecords(
              db_, "parent=?1 AND state=0 ORDER BY id", "folder contents",
              [&](SqliteStatement& s) { s.bind(1, from); }, &children);
          FAILED(hr))
        return hr;
      for (const ObjectRecord& child : children) {
        if (child.kind == ObjectKind::Message) {
          ObjectId copy = 0;
          // Soft-deleted children were left out by the query, so the copies are all live.
          if (HRESULT hr = txn.copyMessage(child.id, targetStore, to, kStateLive, nullptr, &copy);
              FAILED(hr))
            return hr;
        } else if (child.kind == ObjectKind::Folder && (subfolders || move)) {
          if (HRESULT hr = copyTree(child.id, to, nullptr); FAILED(hr))
            return hr;
        }
      }
      return S_OK;
    };
    // `rename` applies to the top folder only; the folders below are copied with null and keep
    // their names.
    if (HRESULT hr = copyTree(folder, targetParent, newName.empty() ? nullptr : &newName);
        FAILED(hr))
      return hr;
    // Runs after the whole tree was copied, in the same transaction: an error during the copy
    // leaves the source in place.
    return move ? txn.removeTree(folder) : S_OK;
  });
}

// ================================================================================
// Stores and named properties

namespace {

// storeFrom reads these by position. The prefix s. means that a query using them has to name the
// stores table s.
constexpr const char* kStoreColumns = "s.id, s.kind, s.guid, s.mailbox_dn, s.server, s.owner";

// Takes a bound statement, reads its first row and fetches the display name from the store's
// properties, since the stores table has no column for it. The caller holds the store's lock.
HRESULT storeFrom(SqliteDatabase& db, SqliteStatement& s, StoreInfo* out) {
  int rc = s.step();
  if (rc == SQLITE_DONE)
    return MAPI_E_NOT_FOUND;
  if (rc != SQLITE_ROW)
    return failure(db, "store", rc);
  out->id = s.integer(0);
  out->kind = s.integer(1) == 1 ? StoreKind::Public : StoreKind::Private;
  out->guid = s.bytes(2);
  out->mailboxDn = s.text(3);
  out->server = s.text(4);
  out->owner = s.integer(5);
  PropMap props;
  SqliteStatement p(db, "SELECT tag, value, blob, size FROM props WHERE object=?1");
  p.bind(1, out->id);
  if (HRESULT hr = PropRows{db}.loadWith(p, &props, {PROP_ID(PR_DISPLAY_NAME)}); FAILED(hr))
    return hr;
  out->displayName = folderName(props);
  return S_OK;
}

} // namespace

// Creates the store's object, its row and its name, then lets `populate` add folders in the same
// transaction, so a half-built store never becomes visible. `out` is filled in before the write;
// out->id is 0 again if it fails.
HRESULT StoreDatabase::createStore(StoreKind kind, const std::string& mailboxDn,
                                   const std::string& server, std::int64_t owner,
                                   const std::string& displayName,
                                   const std::function<HRESULT(Txn&, const StoreInfo&)>& populate,
                                   StoreInfo* out) {
  GUID guid = com::newGuid();
  std::string guidText = guidBytes(guid);
  out->kind = kind;
  out->guid = guidText;
  out->mailboxDn = mailboxDn;
  out->server = server;
  out->owner = owner;
  out->displayName = displayName;
  HRESULT hr = write("create store", [&](Txn& txn) -> HRESULT {
    if (kind == StoreKind::Private) {
      // One private store for each mailbox, compared without regard to ASCII case. There is no
      // such check for public stores, and findPublicStore takes the one with the lowest id.
      SqliteStatement dup(db_, "SELECT 1 FROM stores WHERE kind=0 AND mailbox_fold=?1");
      dup.bindText(1, foldAscii(mailboxDn));
      if (dup.step() == SQLITE_ROW)
        return MAPI_E_COLLISION;
    }
    ObjectId id = 0;
    if (HRESULT hr = txn.newObject(ObjectKind::Store, 0, 0, 0, 0, &id); FAILED(hr))
      return hr;
    // A store belongs to itself, but its id is known only after the insert, so the column starts
    // at 0 and is corrected here.
    SqliteStatement self(db_, "UPDATE objects SET store=?1 WHERE id=?1");
    self.bind(1, id);
    if (int rc = self.step(); rc != SQLITE_DONE)
      return failure(db_, "create store", rc);
    SqliteStatement s(db_,
                      "INSERT INTO stores(id, kind, guid, mailbox_dn, mailbox_fold, server, owner) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    s.bind(1, id).bind(2, kind == StoreKind::Public ? 1 : 0).bindBlob(3, guidText);
    s.bindText(4, mailboxDn).bindText(5, foldAscii(mailboxDn)).bindText(6, server).bind(7, owner);
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db_, "create store", rc);
    PropMap props;
    props[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, displayName));
    if (HRESULT hr = txn.writeProps(id, props); FAILED(hr))
      return hr;
    out->id = id;
    return populate ? populate(txn, *out) : S_OK;
  });
  if (FAILED(hr))
    out->id = 0;
  return hr;
}

HRESULT StoreDatabase::findStoreByGuid(std::string_view guid, StoreInfo* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kStoreColumns + " FROM stores s WHERE s.guid=?1";
  SqliteStatement s(db_, sql.c_str());
  s.bindBlob(1, guid);
  return storeFrom(db_, s, out);
}

// Finds private stores only; MAPI_E_NOT_FOUND also covers a user who exists in the directory but
// has no mailbox.
HRESULT StoreDatabase::findStoreByMailbox(const std::string& mailboxDn, StoreInfo* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kStoreColumns +
                    " FROM stores s WHERE s.kind=0 AND s.mailbox_fold=?1";
  SqliteStatement s(db_, sql.c_str());
  s.bindText(1, foldAscii(mailboxDn));
  return storeFrom(db_, s, out);
}

HRESULT StoreDatabase::findPublicStore(StoreInfo* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kStoreColumns +
                    " FROM stores s WHERE s.kind=1 ORDER BY s.id LIMIT 1";
  SqliteStatement s(db_, sql.c_str());
  return storeFrom(db_, s, out);
}

HRESULT StoreDatabase::findStoreById(ObjectId id, StoreInfo* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kStoreColumns + " FROM stores s WHERE s.id=?1";
  SqliteStatement s(db_, sql.c_str());
  s.bind(1, id);
  return storeFrom(db_, s, out);
}

HRESULT StoreDatabase::listStores(std::vector<StoreInfo>* out) {
  std::vector<ObjectId> ids;
  {
    // The lock is held for the list of ids alone, as findStoreById takes it again for each store.
    std::lock_guard lock(mutex_);
    SqliteStatement s(db_, "SELECT id FROM stores ORDER BY id");
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      ids.push_back(s.integer(0));
    if (rc != SQLITE_DONE)
      return failure(db_, "stores", rc);
  }
  out->clear();
  for (ObjectId id : ids) {
    StoreInfo info;
    if (HRESULT hr = findStoreById(id, &info); FAILED(hr))
      return hr;
    out->push_back(std::move(info));
  }
  return S_OK;
}

HRESULT StoreDatabase::storeTotals(ObjectId store, LONG* messages, LONGLONG* bytes) {
  std::lock_guard lock(mutex_);
  *messages = 0;
  *bytes = 0;
  // The LEFT JOIN keeps messages without a size: they are counted but add no bytes. Three live
  // messages with sizes 100, 200 and none give 3 and 300. Associated messages are included and
  // soft-deleted ones are not.
  SqliteStatement v(db_, "SELECT p.value FROM objects o LEFT JOIN props p ON p.object=o.id AND "
                         "p.tag=?2 WHERE o.store=?1 AND o.kind=5 AND o.state=0");
  v.bind(1, store).bind(2, static_cast<std::int64_t>(PR_MESSAGE_SIZE));
  int rc;
  while ((rc = v.step()) == SQLITE_ROW) {
    ++*messages;
    PropValue size;
    if (!v.isNull(0) && SUCCEEDED(decodeValue(PR_MESSAGE_SIZE, v.bytes(0), &size)))
      *bytes += size.integer;
  }
  return rc == SQLITE_DONE ? S_OK : failure(db_, "store totals", rc);
}

HRESULT StoreDatabase::getIdsFromNames(ObjectId store, const std::vector<NamedProp>& names,
                                       bool create, std::vector<ULONG>* ids) {
  // Names that are unknown and not created keep the 0 set here while the call still succeeds, so
  // the caller has to check the single entries.
  ids->assign(names.size(), 0);
  auto body = [&](Txn&) -> HRESULT {
    for (size_t i = 0; i < names.size(); ++i)
      if (HRESULT hr = namedId(db_, store, names[i], create, &(*ids)[i]); FAILED(hr))
        return hr;
    return S_OK;
  };
  // Only creating needs a write transaction; a mere lookup makes no commit and does not wait for
  // another process that is writing.
  if (create)
    return write("named properties", body);
  std::lock_guard lock(mutex_);
  Txn txn(*this);
  return body(txn);
}

// names[i] belongs to ids[i] and stays empty for an id that has no name in this store.
HRESULT StoreDatabase::getNamesFromIds(ObjectId store, const std::vector<ULONG>& ids,
                                       std::vector<std::optional<NamedProp>>* names) {
  std::lock_guard lock(mutex_);
  names->assign(ids.size(), std::nullopt);
  for (size_t i = 0; i < ids.size(); ++i)
    if (HRESULT hr = nameOfId(db_, store, ids[i], &(*names)[i]); FAILED(hr))
      return hr;
  return S_OK;
}

HRESULT StoreDatabase::listNamedProps(ObjectId store,
                                      std::vector<std::pair<ULONG, NamedProp>>* out) {
  // Two steps, each under its own lock; an id without a name by the second step is dropped from
  // the result.
  std::vector<ULONG> ids;
  {
    std::lock_guard lock(mutex_);
    SqliteStatement s(db_, "SELECT id FROM named_props WHERE store=?1 ORDER BY id");
    s.bind(1, store);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW)
      ids.push_back(static_cast<ULONG>(s.integer(0)));
    if (rc != SQLITE_DONE)
      return failure(db_, "named properties", rc);
  }
  std::vector<std::optional<NamedProp>> names;
  if (HRESULT hr = getNamesFromIds(store, ids, &names); FAILED(hr))
    return hr;
  out->clear();
  for (size_t i = 0; i < ids.size(); ++i)
    if (names[i])
      out->emplace_back(ids[i], *names[i]);
  return S_OK;
}

// ================================================================================
// Receive folders and permissions

HRESULT StoreDatabase::setReceiveFolder(ObjectId store, const std::string& messageClass,
                                        ObjectId folder) {
  return write("receive folder", [&](Txn&) -> HRESULT {
    // A folder of 0 removes the registration. The DELETE has two parameters only, which is why
    // class and folder are bound just for the insert. Removing a class that was not registered
    // succeeds.
    SqliteStatement s(db_, folder
                               ? "INSERT OR REPLACE INTO receive_folders(store, class_fold, class, "
                                 "folder) VALUES(?1, ?2, ?3, ?4)"
                               : "DELETE FROM receive_folders WHERE store=?1 AND class_fold=?2");
    s.bind(1, store).bindText(2, foldAscii(messageClass));
    if (folder)
      s.bindText(3, messageClass).bind(4, folder);
    int rc = s.step();
    return rc == SQLITE_DONE ? S_OK : failure(db_, "receive folder", rc);
  });
}

HRESULT StoreDatabase::listReceiveFolders(ObjectId store,
                                          std::vector<std::pair<std::string, ObjectId>>* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_,
                    "SELECT class, folder FROM receive_folders WHERE store=?1 ORDER BY class_fold");
  s.bind(1, store);
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out->emplace_back(s.text(0), s.integer(1));
  return rc == SQLITE_DONE ? S_OK : failure(db_, "receive folders", rc);
}

// The answer can differ from the class asked for, so explicitClass tells which registration
// matched.
HRESULT StoreDatabase::getReceiveFolder(ObjectId store, const std::string& messageClass,
                                        ObjectId* folder, std::string* explicitClass) {
  std::vector<std::pair<std::string, ObjectId>> entries;
  if (HRESULT hr = listReceiveFolders(store, &entries); FAILED(hr))
    return hr;
  // The longest registered class that is the message class or a dotted prefix of it.
  std::string want = foldAscii(messageClass);
  const std::pair<std::string, ObjectId>* best = nullptr;
  // With "", "IPM" and "IPM.Note" registered, "IPM.Note.Secure" goes to "IPM.Note". "IPM.Notebook"
  // goes to "IPM", because the character after "IPM.Note" is not a dot. The empty class matches
  // everything and wins only when nothing longer does.
  for (const auto& entry : entries) {
    std::string key = foldAscii(entry.first);
    bool applies = key.empty() || key == want ||
                   (want.size() > key.size() && want.compare(0, key.size(), key) == 0 &&
                    want[key.size()] == '.');
    if (applies && (!best || key.size() > best->first.size()))
      best = &entry;
  }
  if (!best)
    return MAPI_E_NOT_FOUND;
  *folder = best->second;
  *explicitClass = best->first;
  return S_OK;
}

// The list as clients see it, with Default (member 0) and Anonymous (member -1) present in any
// case. Entries added here have no rights and are not written to the database.
HRESULT StoreDatabase::loadAcl(ObjectId folder, std::vector<AclEntry>* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_,
                    "SELECT member, entry, name, rights FROM acl WHERE folder=?1 ORDER BY member");
  s.bind(1, folder);
  out->clear();
  bool hasDefault = false, hasAnonymous = false;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    AclEntry entry{s.integer(0), s.bytes(1), s.text(2), static_cast<LONG>(s.integer(3))};
    hasDefault = hasDefault || entry.member == 0;
    hasAnonymous = hasAnonymous || entry.member == -1;
    out->push_back(std::move(entry));
  }
  if (rc != SQLITE_DONE)
    return failure(db_, "permissions", rc);
  if (!hasDefault)
    out->push_back({0, {}, "Default", 0});
  if (!hasAnonymous)
    out->push_back({-1, {}, "Anonymous", 0});
  // Default first and Anonymous last, as Exchange lists them.
  std::sort(out->begin(), out->end(), [](const AclEntry& a, const AclEntry& b) {
    // As unsigned numbers 0 is the smallest and -1 the largest, so members 1, 2 and so on fall
    // between the two without any special case.
    return static_cast<ULONGLONG>(a.member) < static_cast<ULONGLONG>(b.member);
  });
  return S_OK;
}

// Applies the changes in order, and later ones see the effect of earlier ones. One bad change
// undoes all of them, the clearing for `replace` included.
HRESULT StoreDatabase::modifyAcl(ObjectId folder, bool replace,
                                 const std::vector<AclChange>& changes) {
  return write("modify permissions", [&](Txn& txn) -> HRESULT {
    ObjectRecord r;
    if (HRESULT hr = txn.record(folder, &r); FAILED(hr))
      return hr == MAPI_E_NOT_FOUND ? MAPI_E_OBJECT_DELETED : hr;
    auto run = [&](const char* sql, auto&&... binds) -> HRESULT {
      SqliteStatement s(db_, sql);
      int i = 1;
      ((s.bind(i++, binds)), ...);
      int rc = s.step();
      return rc == SQLITE_DONE || rc == SQLITE_ROW ? S_OK : failure(db_, "permissions", rc);
    };
    if (replace)
      if (HRESULT hr = run("DELETE FROM acl WHERE folder=?1", folder); FAILED(hr))
        return hr;
    // Default and Anonymous always exist from the client's view, so they are written whether or
    // not a row is there, and "removing" one stores it with rights 0.
    auto setSpecial = [&](LONGLONG member, LONG rights) {
      SqliteStatement s(db_, "INSERT OR REPLACE INTO acl(folder, member, entry, name, rights) "
                             "VALUES(?1, ?2, '', ?3, ?4)");
      s.bind(1, folder).bind(2, member).bindText(3, member == 0 ? "Default" : "Anonymous");
      s.bind(4, rights);
      int rc = s.step();
      return rc == SQLITE_DONE ? S_OK : failure(db_, "permissions", rc);
    };
    for (const AclChange& change : changes) {
      LONG rights = change.rights.value_or(0);
      if (change.flags & ROW_REMOVE) {
        if (!change.member)
          return MAPI_E_INVALID_PARAMETER;
        if (*change.member == 0 || *change.member == -1) {
          if (HRESULT hr = setSpecial(*change.member, 0); FAILED(hr))
            return hr;
          continue;
        }
        SqliteStatement s(db_, "DELETE FROM acl WHERE folder=?1 AND member=?2");
        s.bind(1, folder).bind(2, *change.member);
        if (int rc = s.step(); rc != SQLITE_DONE)
          return failure(db_, "permissions", rc);
        if (db_.changes() == 0)
          return MAPI_E_NOT_FOUND;
        continue;
      }
      // A change that names a member but brings no entry id can only mean that member's rights, so
      // it is treated as a modification whatever its flags.
      if (change.flags & ROW_MODIFY || (change.member && !change.entryId)) {
        if (!change.member)
          return MAPI_E_INVALID_PARAMETER;
        if (*change.member == 0 || *change.member == -1) {
          if (HRESULT hr = setSpecial(*change.member, rights); FAILED(hr))
            return hr;
          continue;
        }
        SqliteStatement s(db_, "UPDATE acl SET rights=?3 WHERE folder=?1 AND member=?2");
        s.bind(1, folder).bind(2, *change.member).bind(3, rights);
        if (int rc = s.step(); rc != SQLITE_DONE)
          return failure(db_, "permissions", rc);
        if (db_.changes() == 0)
          return MAPI_E_NOT_FOUND;
        continue;
      }
      if (change.flags & ROW_ADD) {
        if (!change.entryId || change.entryId->empty()) {
          // An empty entry id names the Default entry.
          if (HRESULT hr = setSpecial(0, rights); FAILED(hr))
            return hr;
          continue;
        }
        // Adding someone who is on the list already changes the rights of the existing entry; its
        // member number and name stay.
        SqliteStatement find(db_, "SELECT member FROM acl WHERE folder=?1 AND entry=?2");
        find.bind(1, folder).bindBlob(2, *change.entryId);
        int rc = find.step();
        if (rc == SQLITE_ROW) {
          SqliteStatement s(db_, "UPDATE acl SET rights=?3 WHERE folder=?1 AND member=?2");
          s.bind(1, folder).bind(2, find.integer(0)).bind(3, rights);
          if ((rc = s.step()) != SQLITE_DONE)
            return failure(db_, "permissions", rc);
          continue;
        }
        if (rc != SQLITE_DONE)
          return failure(db_, "permissions", rc);
        // Numbers start at 1 because 0 and -1 are taken. If the only row is Anonymous, MAX is -1
        // and the query gives 0, which the line below raises to 1; with members 1 and 2 present
        // the next is 3.
        SqliteStatement next(db_, "SELECT COALESCE(MAX(member), 0) + 1 FROM acl WHERE folder=?1");
        next.bind(1, folder);
        if ((rc = next.step()) != SQLITE_ROW)
          return failure(db_, "permissions", rc);
        std::int64_t member = std::max<std::int64_t>(1, next.integer(0));
        SqliteStatement s(db_, "INSERT INTO acl(folder, member, entry, name, rights) "
                               "VALUES(?1, ?2, ?3, ?4, ?5)");
        s.bind(1, folder).bind(2, member).bindBlob(3, *change.entryId);
        s.bindText(4, change.name.value_or(std::string())).bind(5, rights);
        if ((rc = s.step()) != SQLITE_DONE)
          return failure(db_, "permissions", rc);
        continue;
      }
      return MAPI_E_INVALID_PARAMETER;
    }
    return S_OK;
  });
}

// ================================================================================
// Organisation

namespace {

// Reads the columns in the order of kOrgColumns; a property list that does not decode makes the
// whole entry fail.
HRESULT orgFrom(SqliteStatement& s, OrgEntry* out) {
  out->id = s.integer(0);
  out->displayType = static_cast<ULONG>(s.integer(1));
  out->dn = s.text(2);
  out->admin = s.integer(3) != 0;
  return decodePropList(s.bytes(4), &out->props);
}

constexpr const char* kOrgColumns = "id, display_type, dn, admin, props";

} // namespace

// Inserts an entry or updates the one with the same directory name, compared without regard to
// ASCII case. entry->id is set on success and stays the same across updates, so lists that name
// this entry as a member remain valid.
HRESULT StoreDatabase::putOrgEntry(OrgEntry* entry) {
  return write("organisation entry", [&](Txn&) -> HRESULT {
    SqliteStatement find(db_, "SELECT id FROM org_entries WHERE dn_fold=?1");
    find.bindText(1, foldAscii(entry->dn));
    int rc = find.step();
    // An entry already stored under this name decides the id, even over one the caller passed in.
    // With no such entry a nonzero id from the caller still selects an update, which is how an
    // entry's name can be changed.
    if (rc == SQLITE_ROW)
      entry->id = find.integer(0);
    else if (rc != SQLITE_DONE)
      return failure(db_, "organisation entry", rc);
    SqliteStatement s(db_, entry->id ? "UPDATE org_entries SET display_type=?2, dn=?3, dn_fold=?4, "
                                       "admin=?5, props=?6 WHERE id=?1"
                                     : "INSERT INTO org_entries(display_type, dn, dn_fold, admin, "
                                       "props) VALUES(?2, ?3, ?4, ?5, ?6)");
    // The INSERT has no ?1: the database picks the id, which is read back after the step.
    if (entry->id)
      s.bind(1, entry->id);
    s.bind(2, static_cast<std::int64_t>(entry->displayType)).bindText(3, entry->dn);
    s.bindText(4, foldAscii(entry->dn)).bind(5, entry->admin ? 1 : 0);
    s.bindBlob(6, encodePropList(entry->props));
    if ((rc = s.step()) != SQLITE_DONE)
      return failure(db_, "organisation entry", rc);
    if (!entry->id)
      entry->id = db_.lastInsertRowid();
    return S_OK;
  });
}

// Gives MAPI_E_NOT_FOUND for an unknown name; the lookup ignores ASCII case through the dn_fold
// column.
HRESULT StoreDatabase::findOrgEntryByDn(const std::string& dn, OrgEntry* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kOrgColumns + " FROM org_entries WHERE dn_fold=?1";
  SqliteStatement s(db_, sql.c_str());
  s.bindText(1, foldAscii(dn));
  int rc = s.step();
  if (rc == SQLITE_DONE)
    return MAPI_E_NOT_FOUND;
  if (rc != SQLITE_ROW)
    return failure(db_, "organisation entry", rc);
  return orgFrom(s, out);
}

HRESULT StoreDatabase::findOrgEntryById(std::int64_t id, OrgEntry* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kOrgColumns + " FROM org_entries WHERE id=?1";
  SqliteStatement s(db_, sql.c_str());
  s.bind(1, id);
  int rc = s.step();
  if (rc == SQLITE_DONE)
    return MAPI_E_NOT_FOUND;
  if (rc != SQLITE_ROW)
    return failure(db_, "organisation entry", rc);
  return orgFrom(s, out);
}

HRESULT StoreDatabase::listOrgEntries(std::vector<OrgEntry>* out) {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + kOrgColumns + " FROM org_entries ORDER BY id";
  SqliteStatement s(db_, sql.c_str());
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    OrgEntry entry;
    // One damaged entry ends the listing with an error, and `out` then holds just the entries
    // before it.
    if (HRESULT hr = orgFrom(s, &entry); FAILED(hr))
      return hr;
    out->push_back(std::move(entry));
  }
  return rc == SQLITE_DONE ? S_OK : failure(db_, "organisation", rc);
}

// Replaces the list's members as a whole and keeps the given order in `position`. The key is list
// and position, so the same member may appear twice. Whether the ids exist is not checked.
HRESULT StoreDatabase::setOrgMembers(std::int64_t list, const std::vector<std::int64_t>& members) {
  return write("list members", [&](Txn&) -> HRESULT {
    SqliteStatement clear(db_, "DELETE FROM org_members WHERE list=?1");
    clear.bind(1, list);
    if (int rc = clear.step(); rc != SQLITE_DONE)
      return failure(db_, "list members", rc);
    SqliteStatement insert(db_,
                           "INSERT INTO org_members(list, position, member) VALUES(?1, ?2, ?3)");
    for (size_t i = 0; i < members.size(); ++i) {
      insert.reset();
      insert.bind(1, list).bind(2, static_cast<std::int64_t>(i)).bind(3, members[i]);
      if (int rc = insert.step(); rc != SQLITE_DONE)
        return failure(db_, "list members", rc);
    }
    return S_OK;
  });
}

HRESULT StoreDatabase::orgMembers(std::int64_t list, std::vector<std::int64_t>* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT member FROM org_members WHERE list=?1 ORDER BY position");
  s.bind(1, list);
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out->push_back(s.integer(0));
  return rc == SQLITE_DONE ? S_OK : failure(db_, "list members", rc);
}

// Adding a server again, in any ASCII case, replaces its row with the new spelling and directory
// name.
HRESULT StoreDatabase::putServer(const std::string& name, const std::string& dn) {
  return write("server", [&](Txn&) -> HRESULT {
    SqliteStatement s(db_,
                      "INSERT OR REPLACE INTO org_servers(name_fold, name, dn) VALUES(?1, ?2, ?3)");
    s.bindText(1, foldAscii(name)).bindText(2, name).bindText(3, dn);
    int rc = s.step();
    return rc == SQLITE_DONE ? S_OK : failure(db_, "server", rc);
  });
}

HRESULT StoreDatabase::listServers(std::vector<std::pair<std::string, std::string>>* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT name, dn FROM org_servers ORDER BY name_fold");
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out->emplace_back(s.text(0), s.text(1));
  return rc == SQLITE_DONE ? S_OK : failure(db_, "servers", rc);
}

// ================================================================================
// Profiles

HRESULT StoreDatabase::createProfile(const std::string& name) {
  // Relies on the primary key to notice a duplicate instead of asking first. The mask is needed
  // because the extended code for a primary key conflict is 1555, whose low byte is 19,
  // SQLITE_CONSTRAINT. New profiles are not the default.
  return write("create profile", [&](Txn&) -> HRESULT {
    SqliteStatement s(db_, "INSERT INTO profiles(name_fold, name, is_default) VALUES(?1, ?2, 0)");
    s.bindText(1, foldAscii(name)).bindText(2, name);
    int rc = s.step();
    if ((rc & 0xFF) == SQLITE_CONSTRAINT)
      return MAPI_E_NO_ACCESS; // the profile exists already
    return rc == SQLITE_DONE ? S_OK : failure(db_, "create profile", rc);
  });
}

HRESULT StoreDatabase::deleteProfile(const std::string& name) {
  return write("delete profile", [&](Txn&) -> HRESULT {
    std::string key = foldAscii(name);
    SqliteStatement s(db_, "DELETE FROM profiles WHERE name_fold=?1");
    s.bindText(1, key);
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db_, "delete profile", rc);
    if (db_.changes() == 0)
      return MAPI_E_NOT_FOUND;
    // Services and sections are keyed by the folded profile name and nothing cascades, so
    // leftovers would turn up again in a later profile of the same name.
    for (const char* sql : {"DELETE FROM profile_services WHERE profile=?1",
                            "DELETE FROM profile_sections WHERE profile=?1"}) {
      SqliteStatement d(db_, sql);
      d.bindText(1, key);
      if (int rc = d.step(); rc != SQLITE_DONE)
        return failure(db_, "delete profile", rc);
    }
    return S_OK;
  });
}

// A missing profile is an answer, not an error: S_OK with *exists false. storedName may be null;
// otherwise it receives the name as it was first written and is left alone when there is no such
// profile.
HRESULT StoreDatabase::profileExists(const std::string& name, bool* exists,
                                     std::string* storedName) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT name FROM profiles WHERE name_fold=?1");
  s.bindText(1, foldAscii(name));
  int rc = s.step();
  *exists = rc == SQLITE_ROW;
  if (*exists && storedName)
    *storedName = s.text(0);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? S_OK : failure(db_, "profile", rc);
}

HRESULT StoreDatabase::listProfiles(std::vector<std::pair<std::string, bool>>* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT name, is_default FROM profiles ORDER BY name_fold");
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out->emplace_back(s.text(0), s.integer(1) != 0);
  return rc == SQLITE_DONE ? S_OK : failure(db_, "profiles", rc);
}

HRESULT StoreDatabase::setDefaultProfile(const std::string& name) {
  return write("default profile", [&](Txn&) -> HRESULT {
    // One statement gives every row its new value, so at most one profile is the default at any
    // time. A name that matches no profile leaves none as the default.
    SqliteStatement s(db_, "UPDATE profiles SET is_default=(name_fold=?1)");
    s.bindText(1, foldAscii(name));
    int rc = s.step();
    return rc == SQLITE_DONE ? S_OK : failure(db_, "default profile", rc);
  });
}

// MAPI_E_NOT_FOUND means that no profile is marked, for instance after the default one was
// deleted.
HRESULT StoreDatabase::defaultProfile(std::string* name) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT name FROM profiles WHERE is_default=1 LIMIT 1");
  int rc = s.step();
  if (rc == SQLITE_DONE)
    return MAPI_E_NOT_FOUND;
  if (rc != SQLITE_ROW)
    return failure(db_, "default profile", rc);
  *name = s.text(0);
  return S_OK;
}

HRESULT StoreDatabase::addService(const std::string& profile, const ServiceRecord& service) {
  return write("add service", [&](Txn&) -> HRESULT {
    // New services go to the end of the order. Numbers freed by a deletion in the middle are not
    // filled; only their order matters. A uid the profile already has breaks the key, and nothing
    // is added.
    SqliteStatement next(db_, "SELECT COALESCE(MAX(position), 0) + 1 FROM profile_services "
                              "WHERE profile=?1");
    next.bindText(1, foldAscii(profile));
    if (int rc = next.step(); rc != SQLITE_ROW)
      return failure(db_, "add service", rc);
    SqliteStatement s(db_, "INSERT INTO profile_services(profile, uid, name, display, position) "
                           "VALUES(?1, ?2, ?3, ?4, ?5)");
    s.bindText(1, foldAscii(profile)).bindBlob(2, service.uid).bindText(3, service.name);
    s.bindText(4, service.displayName).bind(5, next.integer(0));
    int rc = s.step();
    return rc == SQLITE_DONE ? S_OK : failure(db_, "add service", rc);
  });
}

HRESULT StoreDatabase::deleteService(const std::string& profile, const std::string& uid) {
  return write("delete service", [&](Txn&) -> HRESULT {
    SqliteStatement s(db_, "DELETE FROM profile_services WHERE profile=?1 AND uid=?2");
    s.bindText(1, foldAscii(profile)).bindBlob(2, uid);
    if (int rc = s.step(); rc != SQLITE_DONE)
      return failure(db_, "delete service", rc);
    if (db_.changes() == 0)
      return MAPI_E_NOT_FOUND;
    // The service's settings go with it. A service without a section is fine, so the number of
    // rows deleted here is not looked at.
    SqliteStatement d(db_, "DELETE FROM profile_sections WHERE profile=?1 AND uid=?2");
    d.bindText(1, foldAscii(profile)).bindBlob(2, uid);
    int rc = d.step();
    return rc == SQLITE_DONE ? S_OK : failure(db_, "delete service", rc);
  });
}

// In the order the services were added; an unknown profile gives an empty list rather than an
// error.
HRESULT StoreDatabase::listServices(const std::string& profile, std::vector<ServiceRecord>* out) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT uid, name, display FROM profile_services WHERE profile=?1 "
                         "ORDER BY position");
  s.bindText(1, foldAscii(profile));
  out->clear();
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out->push_back({s.bytes(0), s.text(1), s.text(2)});
  return rc == SQLITE_DONE ? S_OK : failure(db_, "services", rc);
}

// A section that was never saved reads as an empty list with S_OK, so callers need no separate
// step to create one.
HRESULT StoreDatabase::loadSection(const std::string& profile, const std::string& uid,
                                   std::vector<PropValue>* props) {
  std::lock_guard lock(mutex_);
  SqliteStatement s(db_, "SELECT props FROM profile_sections WHERE profile=?1 AND uid=?2");
  s.bindText(1, foldAscii(profile)).bindBlob(2, uid);
  int rc = s.step();
  props->clear();
  if (rc == SQLITE_DONE)
    return S_OK;
  if (rc != SQLITE_ROW)
    return failure(db_, "profile section", rc);
  return decodePropList(s.bytes(0), props);
}

// Replaces the whole section, so a caller changing one property loads the list, edits it and saves
// all of it.
HRESULT StoreDatabase::saveSection(const std::string& profile, const std::string& uid,
                                   const std::vector<PropValue>& props) {
  return write("profile section", [&](Txn&) -> HRESULT {
    SqliteStatement s(db_, "INSERT OR REPLACE INTO profile_sections(profile, uid, props) "
                           "VALUES(?1, ?2, ?3)");
    s.bindText(1, foldAscii(profile)).bindBlob(2, uid).bindBlob(3, encodePropList(props));
    int rc = s.step();
    return rc == SQLITE_DONE ? S_OK : failure(db_, "profile section", rc);
  });
}

} // namespace platform::mapi
