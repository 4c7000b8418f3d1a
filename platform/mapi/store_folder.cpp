// platform/mapi/store_folder.cpp - folders: contents and hierarchy tables, messages, subfolders
//
// Folder properties are written when they are set (SaveChanges has nothing to do), as
// Exchange's folders behave. The contents table lists the folder's messages (with
// MAPI_ASSOCIATED its hidden ones, with SHOW_SOFT_DELETES the deleted ones kept for
// recovery); the hierarchy table lists its subfolders (all levels with
// CONVENIENT_DEPTH, each row's PR_DEPTH counting from 1). DeleteMessages keeps the
// messages as soft-deleted items unless DELETE_HARD_DELETE asks for them to go.
// What the session may do follows the folder's permissions (StoreAccess::rightsOn).

#include "platform/mapi/store_impl.h"

#include "platform/base/codepage.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {
namespace {

// Uses the eight bytes of the id as they lie in memory, so distinct ids give distinct keys. On a
// little-endian machine id 5 gives 05 followed by seven zero bytes. The key suits comparing for
// equality; its byte order is not the numeric order of the ids.
std::string instanceKeyOf(ObjectId id) {
  std::string key(8, '\0');
  std::memcpy(key.data(), &id, 8);
  return key;
}

// Copies stored properties into a row under their property ids. A large value is not placed in the
// row: its column gets an error value carrying MAPI_E_NOT_ENOUGH_MEMORY, which in MAPI tells the
// client to open the property on the object itself.
void putHeld(RowValues& row, const PropMap& props) {
  for (const auto& [id, held] : props)
    row[id] = held.isLarge() ? makeError(held.value.tag, MAPI_E_NOT_ENOUGH_MEMORY) : held.value;
}

// An empty list means every property is wanted. The list holds bare property ids while tag still
// carries its type, hence PROP_ID: PR_OBJECT_TYPE, 0x0FFE0003, is looked up as 0x0FFE. A list of
// full tags would match nothing.
bool wants(const std::vector<ULONG>& ids, ULONG tag) {
  return ids.empty() || std::find(ids.begin(), ids.end(), PROP_ID(tag)) != ids.end();
}

// Rows of a folder's messages.
class ContentsSource final : public RowSource {
public:
  // The rights are those found when the table was opened. They are kept for the life of the table,
  // so a later permission change does not alter the access columns of its rows.
  ContentsSource(std::shared_ptr<StoreAccess> store, ObjectId folder, int state, bool associated,
                 LONG rights, std::string name)
      : store_(std::move(store)), folder_(folder), state_(state), associated_(associated),
        rights_(rights), name_(std::move(name)) {}

  // Lists the ids of the messages in the chosen state and class and keeps their records, because
  // values() later needs each message's flags. If the listing fails, both the caller's list and
  // the kept records stay as they were.
  HRESULT keys(std::vector<RowKey>* out) override {
    std::vector<ObjectRecord> records;
    if (HRESULT hr = store_->db().listChildren(folder_, ObjectKind::Message, state_, associated_,
                                               &records);
        FAILED(hr))
      return hr;
    out->clear();
    // Dropped together with the key list, so that flags of messages no longer listed do not linger
    // from an earlier call.
    records_.clear();
    for (const ObjectRecord& r : records) {
      out->push_back(r.id);
      records_[r.id] = r;
    }
    return S_OK;
  }

  // Builds one row per key, in the order of the keys: first what the database holds, then the
  // columns worked out here from the id, the folder and the store. propIds limits both parts, and
  // an empty propIds asks for everything.
  HRESULT values(const std::vector<RowKey>& keys, const std::vector<ULONG>& propIds,
                 std::vector<RowValues>* out) override {
    // props[i] is read below as belonging to keys[i], so loadProps has to return one map per key
    // in the same order, including for a message without stored properties.
    std::vector<PropMap> props;
    if (HRESULT hr = store_->db().loadProps(keys, propIds, &props); FAILED(hr))
      return hr;
    out->clear();
    // Edit-any or ownership of the folder is what makes its messages modifiable in this table; the
    // read-only flag of a single message can still take that away below.
    bool folderModify = (rights_ & (frightsEditAny | frightsOwner)) != 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      RowValues row;
      putHeld(row, props[i]);
      ObjectId id = keys[i];
      auto it = records_.find(id);
      // A key that the last keys() call did not record counts as having no flags, so the folder
      // rights alone decide its access columns.
      int flags = it == records_.end() ? 0 : it->second.flags;
      if (wants(propIds, PR_ENTRYID))
        putValue(row, makeBinary(PR_ENTRYID, store_->messageEntryId(folder_, id)));
      // The same bytes as PR_ENTRYID: the ids given out in a table row are already the long-term
      // ones.
      if (wants(propIds, PR_LONGTERM_ENTRYID_FROM_TABLE))
        putValue(row, makeBinary(PR_LONGTERM_ENTRYID_FROM_TABLE,
                                 store_->messageEntryId(folder_, id)));
      if (wants(propIds, PR_INSTANCE_KEY))
        putValue(row, makeBinary(PR_INSTANCE_KEY, instanceKeyOf(id)));
      if (wants(propIds, PR_RECORD_KEY))
        putValue(row, makeBinary(PR_RECORD_KEY, makeRecordKey(store_->info.guid, id)));
      if (wants(propIds, PR_OBJECT_TYPE))
        putValue(row, makeLong(PR_OBJECT_TYPE, MAPI_MESSAGE));
      if (wants(propIds, PR_PARENT_ENTRYID))
        putValue(row, makeBinary(PR_PARENT_ENTRYID, store_->folderEntryId(folder_)));
      if (wants(propIds, PR_STORE_ENTRYID))
        putValue(row, makeBinary(PR_STORE_ENTRYID, store_->storeEntryId()));
      if (wants(propIds, PR_STORE_RECORD_KEY))
        putValue(row, makeBinary(PR_STORE_RECORD_KEY, store_->info.guid));
      // The read-only flag wins over the folder rights, even for an owner. An owner's row for such
      // a message shows PR_ACCESS_LEVEL 0 and PR_ACCESS with MAPI_ACCESS_READ alone.
      bool modify = folderModify && !(flags & kFlagReadOnly);
      if (wants(propIds, PR_ACCESS_LEVEL))
        putValue(row, makeLong(PR_ACCESS_LEVEL, modify ? MAPI_MODIFY : 0));
      if (wants(propIds, PR_ACCESS))
        putValue(row, makeLong(PR_ACCESS, modify ? (MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ |
                                                    MAPI_ACCESS_DELETE)
                                                 : MAPI_ACCESS_READ));
      if (wants(propIds, PR_MDB_PROVIDER))
        putValue(row, makeBinary(PR_MDB_PROVIDER, store_->isPublic() ? publicProviderUid()
                                                                     : privateProviderUid()));
      out->push_back(std::move(row));
    }
    return S_OK;
  }

  // Of these, values() works out only the entry id, instance key and object type. The others come
  // from what loadProps returns, so a message that lacks one has no value for that column.
  std::vector<ULONG> defaultColumns() const override {
    return {PR_ENTRYID,      PR_INSTANCE_KEY,   PR_SUBJECT,     PR_MESSAGE_CLASS,
            PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE,  PR_HASATTACH,   PR_OBJECT_TYPE,
            PR_DISPLAY_TO,   PR_SENDER_NAME,    PR_MESSAGE_DELIVERY_TIME, PR_LAST_MODIFICATION_TIME};
  }
  std::string displayName() const override { return name_; }

private:
  std::shared_ptr<StoreAccess> store_;
  ObjectId folder_;
  int state_;
  bool associated_;
  LONG rights_;
  std::string name_;
  // Filled by keys() and read by values() for the message flags.
  std::map<ObjectId, ObjectRecord> records_;
};

// Rows of a folder's subfolders.
class HierarchySource final : public RowSource {
public:
  HierarchySource(std::shared_ptr<StoreAccess> store, ObjectId folder, int state, bool deep,
                  std::string name)
      : store_(std::move(store)), folder_(folder), state_(state), deep_(deep),
        name_(std::move(name)) {}

  // Clears both lists before walking, so a walk that fails part way leaves them with the folders
  // found up to then; the result code has to be checked before they are used.
  HRESULT keys(std::vector<RowKey>* out) override {
    out->clear();
    rows_.clear();
    return walk(folder_, 1, out);
  }

  // Relies on keys() having run, since parent, depth and type come from rows_ and not from the
  // database. As in the contents table, props[i] has to belong to keys[i].
  HRESULT values(const std::vector<RowKey>& keys, const std::vector<ULONG>& propIds,
                 std::vector<RowValues>* out) override {
    std::vector<PropMap> props;
    if (HRESULT hr = store_->db().loadProps(keys, propIds, &props); FAILED(hr))
      return hr;
    out->clear();
    for (size_t i = 0; i < keys.size(); ++i) {
      ObjectId id = keys[i];
      // The operator[] adds a default entry for an id that the walk did not meet: parent 0, depth
      // 1, generic type. This is also why rows_ cannot be const here.
      const Row& info = rows_[id];
      RowValues row;
      putHeld(row, props[i]);
      if (wants(propIds, PR_ENTRYID))
        putValue(row, makeBinary(PR_ENTRYID, store_->folderEntryId(id)));
      if (wants(propIds, PR_LONGTERM_ENTRYID_FROM_TABLE))
        putValue(row, makeBinary(PR_LONGTERM_ENTRYID_FROM_TABLE, store_->folderEntryId(id)));
      if (wants(propIds, PR_PARENT_ENTRYID))
        putValue(row, makeBinary(PR_PARENT_ENTRYID, store_->folderEntryId(info.parent)));
      if (wants(propIds, PR_INSTANCE_KEY))
        putValue(row, makeBinary(PR_INSTANCE_KEY, instanceKeyOf(id)));
      if (wants(propIds, PR_RECORD_KEY))
        putValue(row, makeBinary(PR_RECORD_KEY, makeRecordKey(store_->info.guid, id)));
      if (wants(propIds, PR_OBJECT_TYPE))
        putValue(row, makeLong(PR_OBJECT_TYPE, MAPI_FOLDER));
      if (wants(propIds, PR_FOLDER_TYPE))
        putValue(row, makeLong(PR_FOLDER_TYPE, info.type));
      if (wants(propIds, PR_DEPTH))
        putValue(row, makeLong(PR_DEPTH, info.depth));
      if (wants(propIds, PR_STORE_ENTRYID))
        putValue(row, makeBinary(PR_STORE_ENTRYID, store_->storeEntryId()));
      // Each count column costs a database query per row, so these run only when asked for. They
      // count live children even when the table itself lists soft-deleted folders, and a failing
      // count fails the whole call.
      if (wants(propIds, PR_SUBFOLDERS)) {
        LONG n = 0;
        if (HRESULT hr = store_->db().countChildren(id, ObjectKind::Folder, kStateLive,
                                                    std::nullopt, false, &n);
            FAILED(hr))
          return hr;
        putValue(row, makeBool(PR_SUBFOLDERS, n > 0));
      }
      if (wants(propIds, PR_CONTENT_COUNT)) {
        LONG n = 0;
        if (HRESULT hr = store_->db().countChildren(id, ObjectKind::Message, kStateLive, false,
                                                    false, &n);
            FAILED(hr))
          return hr;
        putValue(row, makeLong(PR_CONTENT_COUNT, n));
      }
      // The unread count has to be asked for by id. With an empty propIds, which otherwise means
      // every column, it is left out and its query is not run.
      if (wants(propIds, PR_CONTENT_UNREAD) && !propIds.empty()) {
        LONG n = 0;
        if (HRESULT hr = store_->db().countChildren(id, ObjectKind::Message, kStateLive, false,
                                                    true, &n);
            FAILED(hr))
          return hr;
        putValue(row, makeLong(PR_CONTENT_UNREAD, n));
      }
      // Both columns derive from one rights lookup, so asking for either puts both in the row.
      // Rights of frightsCreate alone, for example, give PR_ACCESS as MAPI_ACCESS_READ plus
      // MAPI_ACCESS_CREATE_CONTENTS.
      if (wants(propIds, PR_RIGHTS) || wants(propIds, PR_ACCESS)) {
        LONG rights = store_->rightsOn(id);
        putValue(row, makeLong(PR_RIGHTS, rights));
        putValue(row, makeLong(PR_ACCESS,
                               MAPI_ACCESS_READ |
                                   ((rights & frightsOwner) ? MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE
                                                            : 0) |
                                   ((rights & (frightsCreateSubfolder | frightsOwner))
                                        ? MAPI_ACCESS_CREATE_HIERARCHY
                                        : 0) |
                                   ((rights & (frightsCreate | frightsOwner))
                                        ? MAPI_ACCESS_CREATE_CONTENTS
                                        : 0)));
      }
      out->push_back(std::move(row));
    }
    return S_OK;
  }

  std::vector<ULONG> defaultColumns() const override {
    return {PR_ENTRYID,      PR_DISPLAY_NAME, PR_FOLDER_TYPE, PR_CONTENT_COUNT, PR_SUBFOLDERS,
            PR_INSTANCE_KEY, PR_OBJECT_TYPE,  PR_DEPTH,       PR_CONTAINER_CLASS};
  }
  std::string displayName() const override { return name_; }

private:
  // What the walk learns about a folder from its place in the tree, kept by folder id until
  // values() builds the row.
  struct Row {
    ObjectId parent = 0;
    LONG depth = 1;
    LONG type = FOLDER_GENERIC;
  };

  // Adds the children of a folder, each followed at once by its own subtree when deep_ is set.
  // With A holding A1, and B beside A, a deep walk gives A at depth 1, A1 at 2, B at 1; a shallow
  // one gives A and B. A deep walk goes down only through folders that are themselves in state_.
  HRESULT walk(ObjectId folder, LONG depth, std::vector<RowKey>* out) {
    // Rows therefore reach depth 256 at most. The call for level 257 adds nothing and reports
    // success, so the rows gathered so far are still returned.
    if (depth > 256)
      return S_OK; // deeper than any real tree; a cycle cannot be made through the API
    std::vector<ObjectRecord> children;
    if (HRESULT hr = store_->db().listChildren(folder, ObjectKind::Folder, state_, std::nullopt,
                                               &children);
        FAILED(hr))
      return hr;
    for (const ObjectRecord& child : children) {
      out->push_back(child.id);
      // For a folder the record's num holds the folder type, the same field FolderObject reports
      // as PR_FOLDER_TYPE.
      rows_[child.id] = {folder, depth, child.num};
      if (deep_)
        if (HRESULT hr = walk(child.id, depth + 1, out); FAILED(hr))
          return hr;
    }
    return S_OK;
  }

  std::shared_ptr<StoreAccess> store_;
  ObjectId folder_;
  int state_;
  bool deep_;
  std::string name_;
  std::map<ObjectId, Row> rows_;
};

// Turns a name argument into a string. MAPI passes both text forms through the same LPTSTR
// parameter, so only the MAPI_UNICODE flag tells whether the pointer really leads to wide
// characters. Null gives an empty string, which lets callers pass optional arguments such as a
// folder comment straight through.
std::string folderNameArg(LPTSTR name, ULONG flags) {
  if (!name)
    return {};
  if (flags & MAPI_UNICODE) {
    const WCHAR* wide = reinterpret_cast<const WCHAR*>(name);
    std::u16string text;
    while (*wide)
      text.push_back(*wide++);
    return utf16ToUtf8(text);
  }
  return name;
}

// The message ids of an entry list that name messages of `store`.
HRESULT messageIds(const StoreAccess& store, LPENTRYLIST list, std::vector<ObjectId>* ids,
                   bool* partial) {
  // A list with cValues 0 is valid even if lpbin is null; it yields no ids and S_OK. A null list
  // is an error here, so a caller that gives null a meaning of its own has to deal with it first,
  // as SetReadFlags does.
  if (!list || (list->cValues && !list->lpbin))
    return MAPI_E_INVALID_PARAMETER;
  for (ULONG i = 0; i < list->cValues; ++i) {
    const SBinary& bin = list->lpbin[i];
    // A length without a pointer is a malformed call and fails all of it, unlike an id that is
    // well formed but does not fit, which is only skipped below.
    if (bin.cb && !bin.lpb)
      return MAPI_E_INVALID_PARAMETER;
    auto parsed = parseObjectEntryId(
        std::string_view(reinterpret_cast<const char*>(bin.lpb), bin.cb));
    // Ids that cannot be parsed, name a folder or belong to another store are skipped and noted.
    // Three entries with one folder id among them give two ids and partial set to true. The flag
    // is never set to false here, so callers must start it at false.
    if (!parsed || parsed->folder || parsed->storeGuid != store.info.guid) {
      *partial = true;
      continue;
    }
    ids->push_back(parsed->object);
  }
  return S_OK;
}

// An open folder. The COM methods check arguments and rights, then hand the work to the store's
// database; the protected overrides near the end supply what PropertyObject needs to read and
// write the folder's properties. Tables get their own shared pointer to the store and no pointer
// to this object, so they may outlive it.
class FolderObject final : public com::ComObject<FolderObject, IMAPIFolder, IStoreFolderIdentity>,
                           public PropertyObject {
public:
  // The base class takes its database from the store parameter before store_ moves from that
  // parameter. The language guarantees this order, as bases are initialised before members.
  FolderObject(std::shared_ptr<StoreAccess> store, ObjectRecord record, PropMap props,
               bool writable)
      : PropertyObject(&store->db()), store_(std::move(store)), record_(record),
        props_(std::move(props)), writable_(writable) {}

  PLIM_MAPIPROP_FORWARDERS

  STDMETHODIMP SaveChanges(ULONG) override {
    return guarded("SaveChanges", [] { return S_OK; });
  }

  // IMAPIContainer
  STDMETHODIMP GetContentsTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetContentsTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      *table = nullptr;
      // MAPI_DEFERRED_ERRORS is accepted because callers may pass it, but nothing is put off:
      // failures found here are returned at once.
      if (flags & ~(MAPI_ASSOCIATED | SHOW_SOFT_DELETES | MAPI_UNICODE | MAPI_DEFERRED_ERRORS))
        return MAPI_E_UNKNOWN_FLAGS;
      // Seeing the list of messages takes the read-any right or ownership. The same rights value
      // goes on to the table, which derives the access columns of its rows from it.
      LONG rights = store_->rightsOn(record_.id);
      if (!(rights & (frightsReadAny | frightsOwner)))
        return MAPI_E_NO_ACCESS;
      // The two flags combine: MAPI_ASSOCIATED with SHOW_SOFT_DELETES lists the hidden messages
      // that were soft-deleted.
      int state = (flags & SHOW_SOFT_DELETES) ? kStateSoftDeleted : kStateLive;
      return createTable(std::make_unique<ContentsSource>(store_, record_.id, state,
                                                          (flags & MAPI_ASSOCIATED) != 0, rights,
                                                          faultName()),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP GetHierarchyTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetHierarchyTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      *table = nullptr;
      if (flags & ~(CONVENIENT_DEPTH | SHOW_SOFT_DELETES | MAPI_UNICODE | MAPI_DEFERRED_ERRORS))
        return MAPI_E_UNKNOWN_FLAGS;
      // The state applies to the listed subfolders, not to this folder: with SHOW_SOFT_DELETES the
      // rows are its deleted subfolders in place of the live ones.
      int state = (flags & SHOW_SOFT_DELETES) ? kStateSoftDeleted : kStateLive;
      return createTable(std::make_unique<HierarchySource>(store_, record_.id, state,
                                                           (flags & CONVENIENT_DEPTH) != 0,
                                                           faultName()),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG flags, ULONG* type,
                         LPUNKNOWN* out) override {
    return guarded("OpenEntry", [&]() -> HRESULT {
      if (!out || (cb && !id))
        return MAPI_E_INVALID_PARAMETER;
      // The id is resolved against the whole store. This folder's own id is not passed on, so the
      // entry need not be one of its children.
      return openEntryInStore(store_, entryBytes(cb, id), flags, type, out);
    });
  }

  // Search folders are not supported; CreateFolder refuses FOLDER_SEARCH with the same code.
  STDMETHODIMP SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }

  // IMAPIFolder
  STDMETHODIMP CreateMessage(LPCIID, ULONG flags, IMessage** out) override {
    return guarded("CreateMessage", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      return newMessageObject(store_, record_.id, (flags & MAPI_ASSOCIATED) != 0, out);
    });
  }

  STDMETHODIMP CopyMessages(LPENTRYLIST list, LPCIID, LPVOID dest, ULONG_PTR, LPMAPIPROGRESS,
                            ULONG flags) override {
    return guarded("CopyMessages", [&]() -> HRESULT {
      std::shared_ptr<StoreAccess> targetStore;
      ObjectId target = 0;
      // Copying needs the store and folder id behind the destination pointer, so a destination
      // that identifyFolder cannot resolve to them is refused as an invalid argument.
      if (!identifyFolder(static_cast<IUnknown*>(dest), &targetStore, &target))
        return MAPI_E_INVALID_PARAMETER;
      bool move = (flags & MESSAGE_MOVE) != 0;
      LONG rights = store_->rightsOn(record_.id);
      // Copying needs the right to read here. Moving also removes the messages from this folder,
      // so it needs the right to delete as well. An owner passes both tests.
      if (!(rights & (frightsReadAny | frightsOwner)) ||
          (move && !(rights & (frightsDeleteAny | frightsOwner))))
        return MAPI_E_NO_ACCESS;
      if (!(targetStore->rightsOn(target) & (frightsCreate | frightsOwner)))
        return MAPI_E_NO_ACCESS;
      // The copy is one call on a single database, so both folders must be reached through the
      // same database object. They may still lie in different stores of it, which is why the
      // target store's id is passed too.
      if (targetStore->session->db != store_->session->db)
        return MAPI_E_NO_SUPPORT;
      std::vector<ObjectId> ids;
      bool partial = false;
      if (HRESULT hr = messageIds(*store_, list, &ids, &partial); FAILED(hr))
        return hr;
      bool missing = false;
      if (HRESULT hr = store_->db().copyMessages(record_.id, ids, targetStore->info.id, target,
                                                 move, &missing);
          FAILED(hr))
        return hr;
      // Two sources of incompleteness meet here: ids that messageIds skipped and messages the
      // database reported missing. MAPI_W_PARTIAL_COMPLETION is a warning, so SUCCEEDED() is true
      // for it; callers who need every message handled must compare the code itself.
      return partial || missing ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    });
  }

  STDMETHODIMP DeleteMessages(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    return guarded("DeleteMessages", [&]() -> HRESULT {
      if (!(store_->rightsOn(record_.id) & (frightsDeleteAny | frightsOwner)))
        return MAPI_E_NO_ACCESS;
      // Entries that do not name a message of this store do not stop the others: the rest go to
      // the database and the result becomes the partial-completion warning.
      std::vector<ObjectId> ids;
      bool partial = false;
      if (HRESULT hr = messageIds(*store_, list, &ids, &partial); FAILED(hr))
        return hr;
      bool missing = false;
      if (HRESULT hr = store_->db().deleteMessages(record_.id, ids,
                                                   (flags & DELETE_HARD_DELETE) != 0, &missing);
          FAILED(hr))
        return hr;
      return partial || missing ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    });
  }

  STDMETHODIMP CreateFolder(ULONG type, LPTSTR name, LPTSTR comment, LPCIID, ULONG flags,
                            IMAPIFolder** out) override {
    return guarded("CreateFolder", [&]() -> HRESULT {
      if (!out || !name)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      // Kept apart from the check below so that a valid but unsupported type gets
      // MAPI_E_NO_SUPPORT and an unknown one MAPI_E_INVALID_PARAMETER.
      if (type == FOLDER_SEARCH)
        return MAPI_E_NO_SUPPORT;
      if (type != FOLDER_GENERIC)
        return MAPI_E_INVALID_PARAMETER;
      std::string folderName = folderNameArg(name, flags);
      // The null test above does not catch an empty string, so the converted name is tested again
      // before anything is created.
      if (folderName.empty())
        return MAPI_E_INVALID_PARAMETER;
      if (!(store_->rightsOn(record_.id) & (frightsCreateSubfolder | frightsOwner)))
        return MAPI_E_NO_ACCESS;
      ObjectId id = 0;
      if (HRESULT hr = store_->db().createFolder(store_->info.id, record_.id, folderName,
                                                 FOLDER_GENERIC, folderNameArg(comment, flags),
                                                 (flags & OPEN_IF_EXISTS) != 0, &id);
          FAILED(hr))
        return hr;
      // Best access rather than MAPI_MODIFY, because a user may hold the right to create
      // subfolders without being an owner of the resulting folder. The open then still succeeds,
      // with a folder whose own properties are read-only.
      return openFolderObject(store_, id, MAPI_BEST_ACCESS, out);
    });
  }

  STDMETHODIMP CopyFolder(ULONG cb, LPENTRYID id, LPCIID, LPVOID dest, LPTSTR newName, ULONG_PTR,
                          LPMAPIPROGRESS, ULONG flags) override {
    return guarded("CopyFolder", [&]() -> HRESULT {
      if (cb && !id)
        return MAPI_E_INVALID_PARAMETER;
      auto parsed = parseObjectEntryId(entryBytes(cb, id));
      // A message id, or an id from another store, is rejected before the database is asked.
      if (!parsed || !parsed->folder || parsed->storeGuid != store_->info.guid)
        return MAPI_E_INVALID_ENTRYID;
      ObjectRecord sub;
      if (HRESULT hr = store_->db().loadRecord(parsed->object, &sub); FAILED(hr))
        return hr;
      // Only a direct child of this folder can be copied through it; a deeper descendant gets
      // MAPI_E_NOT_FOUND although it exists in the store.
      if (sub.parent != record_.id || sub.kind != ObjectKind::Folder)
        return MAPI_E_NOT_FOUND;
      std::shared_ptr<StoreAccess> targetStore;
      ObjectId target = 0;
      if (!identifyFolder(static_cast<IUnknown*>(dest), &targetStore, &target))
        return MAPI_E_INVALID_PARAMETER;
      bool move = (flags & FOLDER_MOVE) != 0;
      // Moving takes the folder away from its present place, so it needs ownership of that folder
      // itself. For both copy and move the target must allow new subfolders.
      if ((move && !(store_->rightsOn(sub.id) & frightsOwner)) ||
          !(targetStore->rightsOn(target) & (frightsCreateSubfolder | frightsOwner)))
        return MAPI_E_NO_ACCESS;
      if (targetStore->session->db != store_->session->db)
        return MAPI_E_NO_SUPPORT;
      return store_->db().copyFolder(sub.id, targetStore->info.id, target,
                                     folderNameArg(newName, flags), move,
                                     (flags & COPY_SUBFOLDERS) != 0);
    });
  }

  STDMETHODIMP DeleteFolder(ULONG cb, LPENTRYID id, ULONG_PTR, LPMAPIPROGRESS,
                            ULONG flags) override {
    return guarded("DeleteFolder", [&]() -> HRESULT {
      if (cb && !id)
        return MAPI_E_INVALID_PARAMETER;
      auto parsed = parseObjectEntryId(entryBytes(cb, id));
      if (!parsed || !parsed->folder || parsed->storeGuid != store_->info.guid)
        return MAPI_E_INVALID_ENTRYID;
      // Ownership is tested on the folder to be deleted, not on this one; this folder's id goes to
      // the database beside it as the parent.
      if (!(store_->rightsOn(parsed->object) & frightsOwner))
        return MAPI_E_NO_ACCESS;
      return store_->db().deleteFolder(record_.id, parsed->object, (flags & DEL_MESSAGES) != 0,
                                       (flags & DEL_FOLDERS) != 0,
                                       (flags & DELETE_HARD_DELETE) != 0);
    });
  }

  STDMETHODIMP SetReadFlags(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    return guarded("SetReadFlags", [&]() -> HRESULT {
      std::vector<ObjectId> ids;
      bool partial = false;
      // A null list stands for all live ordinary messages of the folder; hidden ones are not
      // touched. A list with no entries is different: it marks nothing and returns S_OK.
      if (list) {
        if (HRESULT hr = messageIds(*store_, list, &ids, &partial); FAILED(hr))
          return hr;
      } else {
        std::vector<ObjectRecord> all;
        if (HRESULT hr = store_->db().listChildren(record_.id, ObjectKind::Message, kStateLive,
                                                   false, &all);
            FAILED(hr))
          return hr;
        for (const ObjectRecord& r : all)
          ids.push_back(r.id);
      }
      bool clear = (flags & CLEAR_READ_FLAG) != 0;
      for (ObjectId id : ids) {
        // The second argument holds the bits to set and the third the bits to clear. Marking as
        // read passes MSGFLAG_READ and 0; CLEAR_READ_FLAG swaps them.
        HRESULT hr = store_->db().setMessageFlags(id, clear ? 0 : MSGFLAG_READ,
                                                  clear ? MSGFLAG_READ : 0);
        // A message may vanish between the listing and this update. That only makes the result
        // partial and the loop goes on, while any other failure ends it with the later messages
        // not reached.
        if (hr == MAPI_E_OBJECT_DELETED) {
          partial = true;
          continue;
        }
        if (FAILED(hr))
          return hr;
      }
      return partial ? MAPI_W_PARTIAL_COMPLETION : S_OK;
    });
  }

  STDMETHODIMP GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG* status) override {
    // The output is set even though the call fails, so a caller that ignores the result reads 0
    // and not an uninitialised value.
    if (status)
      *status = 0;
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG* old) override {
    if (old)
      *old = 0;
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP SaveContentsSort(LPSSortOrderSet, ULONG) override { return S_OK; }

  STDMETHODIMP EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
    return guarded("EmptyFolder", [&]() -> HRESULT {
      // Emptying needs the same right as DeleteMessages, since it removes messages in the same
      // way.
      if (!(store_->rightsOn(record_.id) & (frightsDeleteAny | frightsOwner)))
        return MAPI_E_NO_ACCESS;
      return store_->db().emptyFolder(record_.id, (flags & DEL_ASSOCIATED) != 0,
                                      (flags & DELETE_HARD_DELETE) != 0);
    });
  }

  // IStoreFolderIdentity
  std::shared_ptr<StoreAccess> folderStore() override { return store_; }
  ObjectId folderId() override { return record_.id; }

protected:
  const char* interfaceName() const override { return "IMAPIFolder"; }
  IUnknown* identity() override { return unknown(); }
  // The display name from the held properties, or an empty string if there is none. Tables receive
  // a copy as their name, so a later rename does not reach a table already open.
  std::string faultName() const override {
    auto it = props_.find(PROP_ID(PR_DISPLAY_NAME));
    return it == props_.end() ? std::string() : stringOf(it->second.value);
  }
  PropMap& held() override { return props_; }
  // Decided when the folder was opened and not looked up again, so new permissions take effect on
  // property writes only after reopening.
  HRESULT checkWritable() const override { return writable_ ? S_OK : MAPI_E_NO_ACCESS; }
  // Must name the same properties as addComputed(), which produces their values. A new computed
  // property has to be added in both places.
  bool isComputed(ULONG id) const override {
    static const std::set<ULONG> ids = {
        PROP_ID(PR_ENTRYID),       PROP_ID(PR_PARENT_ENTRYID),  PROP_ID(PR_RECORD_KEY),
        PROP_ID(PR_STORE_ENTRYID), PROP_ID(PR_STORE_RECORD_KEY), PROP_ID(PR_OBJECT_TYPE),
        PROP_ID(PR_FOLDER_TYPE),   PROP_ID(PR_CONTENT_COUNT),   PROP_ID(PR_CONTENT_UNREAD),
        PROP_ID(PR_ASSOC_CONTENT_COUNT), PROP_ID(PR_SUBFOLDERS), PROP_ID(PR_DELETED_COUNT_TOTAL),
        PROP_ID(PR_ACCESS),        PROP_ID(PR_ACCESS_LEVEL),    PROP_ID(PR_RIGHTS),
        PROP_ID(PR_MDB_PROVIDER),  PROP_ID(PR_MAPPING_SIGNATURE), PROP_ID(PR_STORE_SUPPORT_MASK)};
    return ids.count(id) != 0;
  }
  void addComputed(const std::set<ULONG>* wanted, std::vector<PropValue>* out) override {
    // A null set asks for everything, while an empty set asks for nothing. This differs from
    // wants() above, where an empty list means everything.
    auto want = [&](ULONG tag) { return !wanted || wanted->count(PROP_ID(tag)); };
    StoreDatabase& db = store_->db();
    const StoreInfo& info = store_->info;
    if (want(PR_ENTRYID))
      out->push_back(makeBinary(PR_ENTRYID, store_->folderEntryId(record_.id)));
    // The root has no folder above it, so it reports itself as parent, as MAPI expects: its
    // PR_PARENT_ENTRYID equals its PR_ENTRYID. Clients climbing the tree can stop when the two
    // match.
    if (want(PR_PARENT_ENTRYID))
      out->push_back(makeBinary(PR_PARENT_ENTRYID,
                                store_->folderEntryId(record_.num == FOLDER_ROOT ? record_.id
                                                                                 : record_.parent)));
    if (want(PR_RECORD_KEY))
      out->push_back(makeBinary(PR_RECORD_KEY, makeRecordKey(info.guid, record_.id)));
    if (want(PR_STORE_ENTRYID))
      out->push_back(makeBinary(PR_STORE_ENTRYID, store_->storeEntryId()));
    if (want(PR_STORE_RECORD_KEY))
      out->push_back(makeBinary(PR_STORE_RECORD_KEY, info.guid));
    if (want(PR_OBJECT_TYPE))
      out->push_back(makeLong(PR_OBJECT_TYPE, MAPI_FOLDER));
    if (want(PR_FOLDER_TYPE))
      out->push_back(makeLong(PR_FOLDER_TYPE, record_.num));
    // If a count fails, the property is simply left out and the others are still returned; the
    // method has no result code to report it with. An assoc of nullopt counts ordinary and hidden
    // messages together, as the deleted total does.
    auto count = [&](ULONG tag, ObjectKind kind, int state, std::optional<bool> assoc, bool unread) {
      LONG n = 0;
      if (SUCCEEDED(db.countChildren(record_.id, kind, state, assoc, unread, &n)))
        out->push_back(makeLong(tag, n));
    };
    if (want(PR_CONTENT_COUNT))
      count(PR_CONTENT_COUNT, ObjectKind::Message, kStateLive, false, false);
    if (want(PR_CONTENT_UNREAD))
      count(PR_CONTENT_UNREAD, ObjectKind::Message, kStateLive, false, true);
    if (want(PR_ASSOC_CONTENT_COUNT))
      count(PR_ASSOC_CONTENT_COUNT, ObjectKind::Message, kStateLive, true, false);
    if (want(PR_DELETED_COUNT_TOTAL))
      count(PR_DELETED_COUNT_TOTAL, ObjectKind::Message, kStateSoftDeleted, std::nullopt, false);
    if (want(PR_SUBFOLDERS)) {
      LONG n = 0;
      if (SUCCEEDED(db.countChildren(record_.id, ObjectKind::Folder, kStateLive, std::nullopt,
                                     false, &n)))
        out->push_back(makeBool(PR_SUBFOLDERS, n > 0));
    }
    // One rights lookup serves all three properties, and it is skipped when none of them is
    // wanted.
    if (want(PR_RIGHTS) || want(PR_ACCESS) || want(PR_ACCESS_LEVEL)) {
      LONG rights = store_->rightsOn(record_.id);
      if (want(PR_RIGHTS))
        out->push_back(makeLong(PR_RIGHTS, rights));
      // Tells how this object was opened, whereas PR_ACCESS tells what the user could do. An owner
      // who opened the folder without asking to modify sees PR_ACCESS_LEVEL 0 here but
      // MAPI_ACCESS_MODIFY in PR_ACCESS.
      if (want(PR_ACCESS_LEVEL))
        out->push_back(makeLong(PR_ACCESS_LEVEL, writable_ ? MAPI_MODIFY : 0));
      if (want(PR_ACCESS)) {
        LONG access = MAPI_ACCESS_READ;
        if (rights & frightsOwner)
          access |= MAPI_ACCESS_MODIFY | MAPI_ACCESS_DELETE;
        if (rights & (frightsCreateSubfolder | frightsOwner))
          access |= MAPI_ACCESS_CREATE_HIERARCHY;
        if (rights & (frightsCreate | frightsOwner))
          access |= MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED;
        out->push_back(makeLong(PR_ACCESS, access));
      }
    }
    if (want(PR_MDB_PROVIDER))
      out->push_back(makeBinary(PR_MDB_PROVIDER, store_->isPublic() ? publicProviderUid()
                                                                    : privateProviderUid()));
    // The store's guid, so all folders of a store carry the same signature. In MAPI, equal
    // signatures mean that named property ids can be carried from one object to the other without
    // mapping them again.
    if (want(PR_MAPPING_SIGNATURE))
      out->push_back(makeBinary(PR_MAPPING_SIGNATURE, info.guid));
    if (want(PR_STORE_SUPPORT_MASK))
      out->push_back(makeLong(PR_STORE_SUPPORT_MASK, static_cast<LONG>(store_->supportMask())));
  }
  // Writes just the changed properties to the database. The new values are read from props_, so
  // they must be in place there before this is called; an id that is missing would be added to
  // props_ as an empty value by operator[].
  HRESULT changed(const std::vector<ULONG>& setIds, const std::vector<ULONG>& removedIds) override {
    PropMap set;
    for (ULONG id : setIds)
      set[id] = props_[id];
    return store_->db().updateProps(record_.id, set, removedIds);
  }
  ObjectId namedPropStore() const override { return store_->info.id; }
  HRESULT openOther(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) override {
    // Matched by property id alone, whatever type the caller's tag carries, while the table
    // properties below need the full tag.
    if (PROP_ID(tag) == PROP_ID(PR_ACL_TABLE) && iid == IID_IExchangeModifyTable) {
      bool owner = (store_->rightsOn(record_.id) & frightsOwner) != 0;
      return createAclModifyTable(store_, record_.id, owner,
                                  reinterpret_cast<IExchangeModifyTable**>(out));
    }
    // Goes through the public table methods so that their checks apply here too. Only MAPI_UNICODE
    // is passed on, because the other flags of an open call mean something else there: MAPI_MODIFY
    // has the value 1, which GetHierarchyTable would read as CONVENIENT_DEPTH.
    if (iid == IID_IMAPITable) {
      auto** table = reinterpret_cast<LPMAPITABLE*>(out);
      if (tag == PR_CONTAINER_CONTENTS)
        return GetContentsTable(flags & MAPI_UNICODE, table);
      if (tag == PR_FOLDER_ASSOCIATED_CONTENTS)
        return GetContentsTable(MAPI_ASSOCIATED | (flags & MAPI_UNICODE), table);
      if (tag == PR_CONTAINER_HIERARCHY)
        return GetHierarchyTable(flags & MAPI_UNICODE, table);
    }
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }

private:
  std::shared_ptr<StoreAccess> store_;
  // The record as it was when the folder was opened; its id, type and parent are not reloaded
  // afterwards.
  ObjectRecord record_;
  PropMap props_;
  bool writable_;
};

} // namespace

// Loads the folder, checks that it may be opened this way and wraps it in a FolderObject. out must
// not be null; it is cleared first, so it stays null on every failure.
HRESULT openFolderObject(std::shared_ptr<StoreAccess> store, ObjectId id, ULONG flags,
                         IMAPIFolder** out) {
  *out = nullptr;
  ObjectRecord record;
  PropMap props;
  if (HRESULT hr = store->db().loadObject(id, &record, &props); FAILED(hr))
    return hr;
  // One database can hold several stores, so an id that exists may still be a message or belong to
  // another store. Both are reported as not found.
  if (record.kind != ObjectKind::Folder || record.store != store->info.id)
    return MAPI_E_NOT_FOUND;
  // A soft-deleted folder opens only for callers that ask for deleted items; for others it is as
  // if it were gone.
  if (record.state == kStateSoftDeleted && !(flags & SHOW_SOFT_DELETES))
    return MAPI_E_NOT_FOUND;
  LONG rights = store->rightsOn(id);
  bool owner = (rights & frightsOwner) != 0;
  // MAPI_MODIFY asks for any kind of writing (posting needs only the create right);
  // the folder's own properties change only for its owners.
  if ((flags & MAPI_MODIFY) &&
      !(rights & (frightsOwner | frightsCreate | frightsEditAny | frightsCreateSubfolder)))
    return MAPI_E_NO_ACCESS;
  // Being an owner is not enough; the caller must also ask. An owner passing flags 0 gets a
  // read-only object. A user with only frightsCreate passing MAPI_MODIFY gets past the check above
  // but also has writable false, so can post without changing the folder's properties.
  bool writable = owner && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS));
  auto folder = com::makeObject<FolderObject, IMAPIFolder>(store, record, std::move(props), writable);
  // The reference is handed over by detach(), so the caller has to release the folder.
  if (!folder)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = folder.detach();
  return S_OK;
}

} // namespace platform::mapi
