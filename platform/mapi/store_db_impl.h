// platform/mapi/store_db_impl.h - the store database: stores, folders, messages, the rest
//
// One SQLite database per machine root (<root>/mapi/stores.db) holds every message
// store of the machine with their folders, messages, recipients, attachments and
// properties, the per-store named-property maps, receive folders and folder
// permissions, the organisation the address book shows (until a directory is plugged
// in) and the MAPI profiles. The object layer above it keeps MAPI's rules; this half
// keeps the data and makes every change atomic.
// - A message save is one transaction: the message, its recipients and every changed
//   attachment are written together, or nothing is (a process killed at any instant
//   leaves the old or the new message). The save checks the version the message was
//   opened at (MAPI_E_OBJECT_CHANGED when another save came between, unless forced).
// - Values above kInlineLimit bytes go into blobs stored in 64 KB chunk rows, written
//   and read piece by piece so memory stays flat. A blob is never changed once
//   written: a rewrite makes a new blob and the old one goes when nothing refers to it,
//   so a reader never sees a mix of two versions (it sees the old one or an error).
// Beneath: libsqlite3 through platform/sqlite, in WAL mode with a busy time-out; every
//   write transaction begins IMMEDIATE so writers of several processes queue.
//   Parameterised statements only. One connection per database per process, used under
//   the database's mutex, and a few more that only read (messages, records and blobs),
//   each used by one thread at a time: a read that finds the main connection busy takes
//   one of them, so that many sessions opening messages and streaming large values take
//   no turns with each other or with the writers.
// Failures: MAPI codes: MAPI_E_NOT_FOUND, MAPI_E_OBJECT_CHANGED, MAPI_E_OBJECT_DELETED,
//   MAPI_E_COLLISION, MAPI_E_CORRUPT_STORE (a row that does not decode),
//   MAPI_E_DISK_ERROR / MAPI_E_NOT_ENOUGH_DISK / MAPI_E_BUSY (SQLite failures, each
//   written once as "mapi: <database>: <step>: <sqlite message>").
// Locking: mutex_ guards the connection and every statement; it is a leaf lock except
//   that StagedData's mutex is taken inside it while data is copied into a blob.
//   readersMutex_ guards the idle read connections and their count; a leaf lock, never
//   held while a reader reads.
#pragma once

#include "platform/base/result.h"
#include "platform/mapi/entry_id_impl.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/staged_data_impl.h"
#include "platform/mapi/store_checkpointer.h"
#include "platform/mapi/store_syncer.h"
#include "platform/sqlite/sqlite_database.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::mapi {

enum class ObjectKind { Store = 1, Folder = 3, Message = 5, Attachment = 7 };

inline constexpr int kStateLive = 0;
inline constexpr int kStateSoftDeleted = 1;
inline constexpr int kFlagAssociated = 1; // folder-associated (hidden) message
inline constexpr int kFlagReadOnly = 2;   // message marked read-only for everyone

struct ObjectRecord {
  ObjectId id = 0;
  ObjectKind kind = ObjectKind::Message;
  ObjectId store = 0;
  ObjectId parent = 0;
  LONG num = 0; // attachment number; folder type for folders
  int state = kStateLive;
  int flags = 0;
  std::int64_t version = 0;
};

// A property as it is held: small values in `value`, large ones aside.
struct HeldProp {
  PropValue value;    // the tag always; the value only when not large
  std::int64_t blob = 0; // committed large data
  std::shared_ptr<const StagedData> staged; // new large data, not yet saved
  std::uint64_t size = 0; // bytes of the value
  bool isLarge() const { return blob != 0 || staged != nullptr; }
};
using PropMap = std::map<ULONG, HeldProp>; // by property id

HeldProp heldValue(PropValue value);

struct StoreInfo {
  ObjectId id = 0;
  StoreKind kind = StoreKind::Private;
  std::string guid; // 16 bytes
  std::string mailboxDn;
  std::string server;
  std::int64_t owner = 0; // organisation entry of the mailbox owner
  std::string displayName;
};

struct RecipientRow {
  LONG rowId = 0;
  std::vector<PropValue> props;
};

struct LoadedAttachment {
  ObjectRecord record;
  PropMap props;
};

struct LoadedMessage {
  ObjectRecord record;
  PropMap props;
  std::vector<RecipientRow> recipients;
  std::vector<LoadedAttachment> attachments;
};

struct AttachmentWrite {
  ObjectId id = 0; // 0: new
  LONG num = 0;
  bool deleted = false;
  const PropMap *props = nullptr;
};

struct MessageWrite {
  ObjectId id = 0; // 0: a new message
  ObjectId store = 0;
  ObjectId parent = 0;
  int flags = 0;
  std::int64_t expectedVersion = 0;
  bool force = false;
  const PropMap *props = nullptr;
  const std::vector<RecipientRow> *recipients = nullptr; // null: unchanged
  std::vector<AttachmentWrite> attachments;              // changed ones only
};

struct NamedProp {
  std::string guid; // 16 bytes
  ULONG kind = MNID_ID;
  LONG id = 0;
  std::u16string name;
};

struct AclEntry {
  LONGLONG member = 0; // 0 Default, -1 Anonymous, others from 1
  std::string entryId; // empty for Default and Anonymous
  std::string name;
  LONG rights = 0;
};

struct AclChange {
  ULONG flags = 0; // ROW_ADD, ROW_MODIFY, ROW_REMOVE
  std::optional<LONGLONG> member;
  std::optional<std::string> entryId;
  std::optional<std::string> name;
  std::optional<LONG> rights;
};

// One entry of the organisation the address book shows.
struct OrgEntry {
  std::int64_t id = 0;
  ULONG displayType = DT_MAILUSER;
  std::string dn; // legacy directory name (PR_EMAIL_ADDRESS of EX entries)
  bool admin = false;
  std::vector<PropValue> props; // display name, SMTP address, home MDB, home MTA, ...
};

struct ServiceRecord {
  std::string uid; // 16 bytes
  std::string name;
  std::string displayName;
};

class StoreDatabase {
public:
  // How a write transaction's commit reaches the disk. Either way the commit is in the
  // WAL when it returns, so a process killed at any instant afterwards keeps it, and the
  // file stays consistent across a power cut (SQLite's WAL checksums drop a torn tail
  // whole). Synced commits are also on the disk (synchronous=FULL). A deferred commit
  // (synchronous=NORMAL, no fsync) may be taken back by a power cut until the next synced
  // commit of this connection, syncDeferred() or a checkpoint has synced the WAL; the
  // WAL is one file written in order, so one sync covers every commit before it.
  // A deferred writer (the batch run, which replaces documents by archives of the same
  // bytes) also leaves the pages it frees as they were: erasing them wrote each freed
  // page into the WAL and again into the file, for data the store still holds. Deleted
  // rows are still erased within their pages (secure_delete FAST).
  enum class Durability { Synced, Deferred };

  // Values above this many bytes are kept in blobs.
  static constexpr size_t kInlineLimit = 32 * 1024;
  static constexpr size_t kChunkSize = 64 * 1024;

  // The database of the machine whose root is given, opened once per process.
  static Result<std::shared_ptr<StoreDatabase>> forMachineRoot(const std::string &root);
  static std::string pathFor(const std::string &root);

  explicit StoreDatabase(std::string path);
  ~StoreDatabase();
  StoreDatabase(const StoreDatabase &) = delete;
  StoreDatabase &operator=(const StoreDatabase &) = delete;

  class Txn;

  const std::string &path() const { return path_; }

  // --- objects
  // loadRecord and loadMessage read as readBlob does: on the store's connection when it
  // is free, else on a read connection; every committed change is seen either way.
  HRESULT loadRecord(ObjectId id, ObjectRecord *out);
  HRESULT loadObject(ObjectId id, ObjectRecord *record, PropMap *props);
  HRESULT loadMessage(ObjectId id, LoadedMessage *out);
  // An entry opened by its id, read once: its record and, when it is a message, the rest
  // as loadMessage gives it (for another kind, the record alone), in one read snapshot.
  HRESULT loadEntry(ObjectId id, LoadedMessage *out);
  // Children of `parent` of one kind in creation order. state < 0: any state.
  HRESULT listChildren(ObjectId parent, ObjectKind kind, int state, std::optional<bool> associated,
                       std::vector<ObjectRecord> *out);
  // The properties `propIds` (all when empty) of each object, in the order given.
  HRESULT loadProps(const std::vector<ObjectId> &ids, const std::vector<ULONG> &propIds,
                    std::vector<PropMap> *out);
  HRESULT countChildren(ObjectId parent, ObjectKind kind, int state, std::optional<bool> associated,
                        bool unreadOnly, LONG *count);
  // `saved`, when given, receives the message as the save left it (as loadMessage gives it).
  HRESULT saveMessage(const MessageWrite &write, ObjectId *id, std::int64_t *version,
                      Durability durability = Durability::Synced, LoadedMessage *saved = nullptr);
  // Saves several new messages in one transaction (store fixtures).
  HRESULT saveMessages(const std::vector<MessageWrite> &writes, std::vector<ObjectId> *ids);
  // Immediate property changes of a store or folder (no transaction of the caller's).
  HRESULT updateProps(ObjectId id, const PropMap &set, const std::vector<ULONG> &removeIds);
  HRESULT createFolder(ObjectId store, ObjectId parent, const std::string &name, LONG folderType,
                       const std::string &comment, bool openIfExists, ObjectId *id);
  HRESULT findFolderByName(ObjectId parent, const std::string &name, ObjectId *id);
  // Messages of `parent`: soft-deleted (kept, shown with SHOW_SOFT_DELETES) or gone.
  HRESULT deleteMessages(ObjectId parent, const std::vector<ObjectId> &ids, bool hard,
                         bool *partial);
  // DEL_MESSAGES / DEL_FOLDERS decide whether contents may go with it.
  HRESULT deleteFolder(ObjectId parent, ObjectId folder, bool withMessages, bool withFolders,
                       bool hard);
  HRESULT emptyFolder(ObjectId folder, bool associatedToo, bool hard);
  // Copies (or moves) messages of `source` into `target` (which may be in another store).
  HRESULT copyMessages(ObjectId source, const std::vector<ObjectId> &ids, ObjectId targetStore,
                       ObjectId target, bool move, bool *partial);
  HRESULT copyFolder(ObjectId folder, ObjectId targetStore, ObjectId targetParent,
                     const std::string &newName, bool move, bool subfolders);
  // Read state: applied at once and without changing the message's version.
  HRESULT setMessageFlags(ObjectId id, ULONG set, ULONG clear,
                          Durability durability = Durability::Synced);
  // Puts every deferred commit of this connection on the disk (one fsync of the WAL);
  // S_OK at once when there is none. MAPI_E_DISK_ERROR when the sync fails, or when a
  // sync asked of syncDeferredAside failed and was not yet reported (one asked and not
  // yet made is waited for).
  // A deferred commit never stops to checkpoint: a thread of the database copies the WAL
  // into the file while the writer goes on (StoreCheckpointer).
  HRESULT syncDeferred();
  // The same sync made by a thread of the database (StoreSyncer): returns at once.
  // MAPI_E_DISK_ERROR when an earlier one failed (reported once); without the thread,
  // syncs here as syncDeferred does.
  HRESULT syncDeferredAside();
  // Checkpoints that thread has made (for tests).
  int checkpointsAside() { return checkpointer_.Checkpoints(); }
  // Reads part of a committed blob; MAPI_E_OBJECT_DELETED when it no longer exists. On the
  // store's connection when no other thread has it, else on a read connection of its own
  // when one can be had (else waiting for the store's lock), in one read snapshot.
  HRESULT readBlob(std::int64_t blob, std::uint64_t offset, size_t size, std::string *out);
  // The same into `out` (room for `size` bytes); `done` receives how many were read.
  HRESULT readBlob(std::int64_t blob, std::uint64_t offset, size_t size, char *out, size_t *done);
  // A large value read whole (for copies between objects, never for streaming).
  HRESULT readWholeBlob(std::int64_t blob, std::string *out);

  // --- stores
  // Creates a store; `populate` runs in the same transaction (standard folders).
  HRESULT createStore(StoreKind kind, const std::string &mailboxDn, const std::string &server,
                      std::int64_t owner, const std::string &displayName,
                      const std::function<HRESULT(Txn &, const StoreInfo &)> &populate,
                      StoreInfo *out);
  HRESULT findStoreByGuid(std::string_view guid, StoreInfo *out);
  HRESULT findStoreByMailbox(const std::string &mailboxDn, StoreInfo *out);
  HRESULT findPublicStore(StoreInfo *out);
  HRESULT findStoreById(ObjectId id, StoreInfo *out);
  HRESULT listStores(std::vector<StoreInfo> *out);
  // Totals over a store's messages (mailbox tables).
  HRESULT storeTotals(ObjectId store, LONG *messages, LONGLONG *bytes);

  // --- named properties (ids from 0x8000, per store)
  HRESULT getIdsFromNames(ObjectId store, const std::vector<NamedProp> &names, bool create,
                          std::vector<ULONG> *ids);
  HRESULT getNamesFromIds(ObjectId store, const std::vector<ULONG> &ids,
                          std::vector<std::optional<NamedProp>> *names);
  HRESULT listNamedProps(ObjectId store, std::vector<std::pair<ULONG, NamedProp>> *out);

  // --- receive folders (message class prefixes, case-insensitive)
  HRESULT setReceiveFolder(ObjectId store, const std::string &messageClass, ObjectId folder);
  HRESULT getReceiveFolder(ObjectId store, const std::string &messageClass, ObjectId *folder,
                           std::string *explicitClass);
  HRESULT listReceiveFolders(ObjectId store, std::vector<std::pair<std::string, ObjectId>> *out);

  // --- folder permissions (Default and Anonymous entries always exist)
  HRESULT loadAcl(ObjectId folder, std::vector<AclEntry> *out);
  HRESULT modifyAcl(ObjectId folder, bool replace, const std::vector<AclChange> &changes);

  // --- organisation
  HRESULT putOrgEntry(OrgEntry *entry); // insert (id 0) or replace by dn
  HRESULT findOrgEntryByDn(const std::string &dn, OrgEntry *out);
  HRESULT findOrgEntryById(std::int64_t id, OrgEntry *out);
  HRESULT listOrgEntries(std::vector<OrgEntry> *out);
  HRESULT setOrgMembers(std::int64_t list, const std::vector<std::int64_t> &members);
  HRESULT orgMembers(std::int64_t list, std::vector<std::int64_t> *out);
  HRESULT putServer(const std::string &name, const std::string &dn);
  HRESULT listServers(std::vector<std::pair<std::string, std::string>> *out);

  // --- profiles
  HRESULT createProfile(const std::string &name);
  HRESULT deleteProfile(const std::string &name);
  HRESULT profileExists(const std::string &name, bool *exists, std::string *storedName);
  HRESULT listProfiles(std::vector<std::pair<std::string, bool>> *out);
  HRESULT setDefaultProfile(const std::string &name);
  HRESULT defaultProfile(std::string *name);
  HRESULT addService(const std::string &profile, const ServiceRecord &service);
  HRESULT deleteService(const std::string &profile, const std::string &uid);
  HRESULT listServices(const std::string &profile, std::vector<ServiceRecord> *out);
  // Sections are keyed by UID; a service's section is its UID.
  HRESULT loadSection(const std::string &profile, const std::string &uid,
                      std::vector<PropValue> *props);
  HRESULT saveSection(const std::string &profile, const std::string &uid,
                      const std::vector<PropValue> &props);

  // Runs `body` in one write transaction; the body uses the Txn helpers. Rolls back
  // when the body or the commit fails.
  HRESULT write(const char *step, const std::function<HRESULT(Txn &)> &body,
                Durability durability = Durability::Synced);
  // Runs `body` under the store's lock in one read snapshot; `fault` names the call for
  // fault rules, `step` the failure's diagnostic.
  HRESULT read(const char *fault, const char *step, const std::function<HRESULT()> &body);

private:
  friend class Txn;
  HRESULT open();
  // The system's reason a failed open() could not open the file; empty when unknown.
  std::string openCause() const;
  HRESULT createSchema();
  // syncDeferred's sync on this thread; takes mutex_.
  HRESULT syncDeferredNow();
  // loadMessage's reads on `db`, inside a transaction already begun (on the main
  // connection: under mutex_); `anyKind`: an object other than a message gives its record
  // alone rather than MAPI_E_NOT_FOUND.
  HRESULT loadMessageOn(platform::sqlite::SqliteDatabase &db, ObjectId id, LoadedMessage *out,
                        bool anyKind = false);
  // Runs `body` on the main connection when no other thread has it, else on a read
  // connection of its own, else (none to be had) on the main one once it is free.
  HRESULT onFreeConnection(const std::function<HRESULT(platform::sqlite::SqliteDatabase &)> &body);
  // As read() does (its fault point `fault`, one read snapshot, `step` naming a failure to
  // begin it), on whichever connection onFreeConnection gives.
  HRESULT readOnFreeConnection(const char *fault, const char *step,
                               const std::function<HRESULT(platform::sqlite::SqliteDatabase &)> &body);

  // The connection's synchronous setting for the next commit; under mutex_.
  HRESULT useDurability(Durability durability);
  // After a deferred commit: the WAL holding `walPages` is copied into the file by the
  // checkpointer, or here when it has grown past what the checkpointer keeps up with.
  void checkpointAfterDeferred(int walPages);
  // An idle read connection, or a new one while fewer than kMaxReaders are open; null
  // when none can be had (every one busy, or the open failed).
  std::unique_ptr<platform::sqlite::SqliteDatabase> borrowReader();
  void returnReader(std::unique_ptr<platform::sqlite::SqliteDatabase> reader);

  const std::string path_;
  std::mutex mutex_;
  platform::sqlite::SqliteDatabase db_;
  bool synced_ = true;    // synchronous=FULL now (else NORMAL); guarded by mutex_
  // The build's secure_delete (Debian's SQLite erases freed pages: 1), kept by synced
  // writes; read at open.
  std::int64_t secureDelete_ = 0;
  bool deferred_ = false; // a deferred commit not yet synced; guarded by mutex_
  // Connections that only read; closed before the main one.
  std::mutex readersMutex_;
  std::vector<std::unique_ptr<platform::sqlite::SqliteDatabase>> idleReaders_;
  int openReaders_ = 0; // idle and lent; guarded by readersMutex_
  // Deferred commits leave their checkpoints to it; destroyed before the connection.
  StoreCheckpointer checkpointer_{path_};
  StoreSyncer syncer_{path_};
};

// Helpers usable inside StoreDatabase::write.
class StoreDatabase::Txn {
public:
  explicit Txn(StoreDatabase &db) : db_(db) {}
  HRESULT newObject(ObjectKind kind, ObjectId store, ObjectId parent, LONG num, int flags,
                    ObjectId *id);
  HRESULT writeProps(ObjectId id, const PropMap &props); // replaces all
  HRESULT replaceRecipients(ObjectId message, const std::vector<RecipientRow> &rows);
  // Copies a message with its recipients and attachments; `adjust` may change the
  // copy's properties and recipients before they are written.
  HRESULT copyMessage(ObjectId message, ObjectId targetStore, ObjectId target, int state,
                      const std::function<void(PropMap &, std::vector<RecipientRow> &)> &adjust,
                      ObjectId *copy);
  HRESULT setFlags(ObjectId message, ULONG set, ULONG clear);
  // A message save inside the transaction (see StoreDatabase::saveMessage).
  HRESULT saveMessage(const MessageWrite &write, ObjectId *id, std::int64_t *version);
  HRESULT removeTree(ObjectId id);
  HRESULT record(ObjectId id, ObjectRecord *out);
  // A folder with its display name and other properties.
  HRESULT newFolder(ObjectId store, ObjectId parent, LONG folderType, const PropMap &props,
                    ObjectId *id);
  HRESULT setReceiveFolder(ObjectId store, const std::string &messageClass, ObjectId folder);
  HRESULT setAcl(ObjectId folder, const std::vector<AclEntry> &entries);
  HRESULT loadAcl(ObjectId folder, std::vector<AclEntry> *out);
  HRESULT setState(ObjectId id, int state);
  HRESULT bumpVersion(ObjectId id);
  StoreDatabase &database() { return db_; }

private:
  StoreDatabase &db_;
};

// Property lists in one BLOB (recipient rows, organisation entries, profile sections).
std::string encodePropList(const std::vector<PropValue> &props);
HRESULT decodePropList(std::string_view bytes, std::vector<PropValue> *out);

// Now as FILETIME ticks, from the process's clock.
ULONGLONG nowFileTimeTicks();

// ASCII case folding for directory names and profile names.
std::string foldAscii(std::string_view text);

} // namespace platform::mapi
