// platform/mapi/msg_store.cpp - message stores: opening, store properties, receive folders
//
// A private store is one user's mailbox: a root folder holding the IPM subtree ("Top of
// Information Store" with Inbox, Outbox, Sent Items, Deleted Items and the other
// standard folders) and the non-IPM folders (Views, Common Views, Finder, Freebusy
// Data). The public folders store holds IPM_SUBTREE and NON_IPM_SUBTREE. The store's
// properties name these folders (PR_IPM_SUBTREE_ENTRYID and the rest).
// Who may open what: a session opens its own mailbox with full rights, the public
// store and other mailboxes with the rights their folders' permissions give; a store
// entry id made with OPENSTORE_USE_ADMIN_PRIVILEGE gives full rights when the session's
// user is an administrator of the organisation, and is refused (MAPI_E_NO_ACCESS)
// otherwise.

#include "platform/mapi/store_impl.h"
#include "platform/mapi/store_saves.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {

// ================================================================================
// Store access

std::string StoreAccess::storeEntryId() const {
  // Kind, GUID and mailbox DN all go into the id. Opening looks the store up by GUID when there is
  // one, and by kind or DN when the GUID is zero.
  StoreEntryId id;
  id.kind = info.kind;
  id.storeGuid = info.guid;
  id.mailboxDn = info.mailboxDn;
  return makeStoreEntryId(id);
}

std::string StoreAccess::folderEntryId(ObjectId folder) const {
  return makeFolderEntryId(info.guid, isPublic(), folder);
}

std::string StoreAccess::messageEntryId(ObjectId parent, ObjectId message) const {
  return makeMessageEntryId(info.guid, isPublic(), parent, message);
}

// An entry that names the user decides alone, wherever it stands in the list; rights are not added
// up. If the default entry allows reading and the user's own entry has rights 0, the result is 0.
// Without an own entry the default (member 0) applies. With neither, or when the list can't be
// loaded, there are no rights.
LONG rightsOfUser(StoreDatabase& db, ObjectId folder, const std::string& userDn) {
  std::vector<AclEntry> acl;
  if (FAILED(db.loadAcl(folder, &acl)))
    return 0;
  LONG fallback = 0;
  for (const AclEntry& entry : acl) {
    if (entry.member == 0)
      fallback = entry.rights;
    // Default and Anonymous entries carry no entry id and so name no user. The default's rights
    // were noted just above, so this test must stay after that one.
    if (entry.entryId.empty())
      continue;
    auto member = parseDirectoryEntryId(entry.entryId);
    // Only the DN is compared, with ASCII case folded, so a different display type or letter case
    // in the stored entry id does not hide the user's entry.
    if (member && foldAscii(member->dn) == foldAscii(userDn))
      return entry.rights;
  }
  return fallback;
}

LONG StoreAccess::rightsOn(ObjectId folder) const {
  constexpr LONG kFull = static_cast<LONG>(rightsAll | frightsOwner | frightsContact |
                                           frightsVisible);
  // Full access skips the folder's permission list altogether, so an entry that restricts the user
  // has no effect here and the list is not read.
  if (fullAccess())
    return kFull;
  return rightsOfUser(db(), folder, session->user.dn);
}

std::string entryIdOf(const DirectoryEntry& entry) {
  return makeDirectoryEntryId({entry.displayType, entry.dn});
}

// Asks the object for IStoreFolderIdentity, which yields the store access and folder number
// directly, without going through an entry id. When it returns false, for null or an object
// lacking that interface, both outputs are left as they were.
bool identifyFolder(IUnknown* object, std::shared_ptr<StoreAccess>* store, ObjectId* id) {
  if (!object)
    return false;
  com::ComPtr<IStoreFolderIdentity> identity;
  if (FAILED(object->QueryInterface(IID_IStoreFolderIdentity, identity.putVoid())))
    return false;
  *store = identity->folderStore();
  *id = identity->folderId();
  return true;
}

// The root folder is created with the store's own id as its parent, so it is found among the live
// folders directly under the store. A store without one is reported as corrupt.
HRESULT rootFolderOf(StoreAccess& store, ObjectId* root) {
  std::vector<ObjectRecord> roots;
  if (HRESULT hr = store.db().listChildren(store.info.id, ObjectKind::Folder, kStateLive,
                                           std::nullopt, &roots);
      FAILED(hr))
    return hr;
  if (roots.empty())
    return MAPI_E_CORRUPT_STORE;
  *root = roots.front().id;
  return S_OK;
}

// Turns an entry id into an object number, loads the record, checks that it belongs to this store
// and opens it by its kind. An empty id means the root folder. An id that cannot be parsed gives
// MAPI_E_INVALID_ENTRYID, and a well-formed id of another store gives MAPI_E_UNKNOWN_ENTRYID. Null
// is allowed for objectType.
HRESULT openEntryInStore(std::shared_ptr<StoreAccess> store, std::string_view entryId,
                         ULONG flags, ULONG* objectType, LPUNKNOWN* out) {
  *out = nullptr;
  ObjectId id = 0;
  if (entryId.empty()) {
    if (HRESULT hr = rootFolderOf(*store, &id); FAILED(hr))
      return hr;
  } else {
    auto parsed = parseObjectEntryId(entryId);
    if (!parsed)
      return MAPI_E_INVALID_ENTRYID;
    if (parsed->storeGuid != store->info.guid)
      return MAPI_E_UNKNOWN_ENTRYID;
    id = parsed->object;
  }
  // A message is read whole with its record: one read of the store, not two.
  LoadedMessage entry;
  if (HRESULT hr = store->db().loadEntry(id, &entry); FAILED(hr))
    return hr;
  // This is a copy, not a reference, because the loaded entry is moved into the message object
  // further down.
  const ObjectRecord record = entry.record;
  // One database holds several stores and loadEntry goes by number alone. Without this test, an id
  // with this store's GUID but another store's object number would open the other store's object.
  if (record.store != store->info.id)
    return MAPI_E_NOT_FOUND;
  if (record.kind == ObjectKind::Folder) {
    IMAPIFolder* folder = nullptr;
    if (HRESULT hr = openFolderObject(store, id, flags, &folder); FAILED(hr))
      return hr;
    if (objectType)
      *objectType = MAPI_FOLDER;
    *out = folder;
    return S_OK;
  }
  if (record.kind == ObjectKind::Message) {
    IMessage* message = nullptr;
    if (HRESULT hr = openLoadedMessageObject(store, std::move(entry), flags, &message);
        FAILED(hr))
      return hr;
    if (objectType)
      *objectType = MAPI_MESSAGE;
    *out = message;
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

HRESULT receiveFolderOf(StoreAccess& store, const std::string& messageClass, ObjectId* folder) {
  // The lookup also reports which class matched; callers of this function need only the folder, so
  // that text is dropped.
  std::string explicitClass;
  return store.db().getReceiveFolder(store.info.id, messageClass, folder, &explicitClass);
}

// ================================================================================
// Making stores

namespace {

// One row of the folder tables below. A null containerClass leaves PR_CONTAINER_CLASS unset.
// createPublicStore also builds temporary rows with tag 0, just to use folderProps, and records
// the store property itself.
struct StandardFolder {
  const char* name;
  const char* containerClass;
  ULONG storeTag; // the store property naming it (0: none)
};

// createMailboxStore recognises the IPM subtree by its PR_IPM_SUBTREE_ENTRYID tag and uses it as
// the parent of the second table's folders, so this table must hold exactly one row with that tag.
constexpr StandardFolder kMailboxRootFolders[] = {
    {"Top of Information Store", nullptr, PR_IPM_SUBTREE_ENTRYID},
    {"Views", nullptr, PR_VIEWS_ENTRYID},
    {"Common Views", nullptr, PR_COMMON_VIEWS_ENTRYID},
    {"Finder", nullptr, PR_FINDER_ENTRYID},
    {"Freebusy Data", nullptr, 0},
};

// Inbox must stay first: createMailboxStore makes the first folder created from this table the
// receive folder. It has no store tag, because clients find it through GetReceiveFolder.
constexpr StandardFolder kMailboxIpmFolders[] = {
    {"Inbox", "IPF.Note", 0},
    {"Outbox", "IPF.Note", PR_IPM_OUTBOX_ENTRYID},
    {"Sent Items", "IPF.Note", PR_IPM_SENTMAIL_ENTRYID},
    {"Deleted Items", "IPF.Note", PR_IPM_WASTEBASKET_ENTRYID},
    {"Calendar", "IPF.Appointment", 0},
    {"Contacts", "IPF.Contact", 0},
    {"Drafts", "IPF.Note", 0},
    {"Journal", "IPF.Journal", 0},
    {"Notes", "IPF.StickyNote", 0},
    {"Tasks", "IPF.Task", 0},
};

// Property maps are keyed by the property id without its type, so PR_DISPLAY_NAME is stored under
// 0x3001. The held value still carries the full tag.
PropMap folderProps(const StandardFolder& folder) {
  PropMap props;
  props[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, folder.name));
  if (folder.containerClass)
    props[PROP_ID(PR_CONTAINER_CLASS)] =
        heldValue(makeString(PR_CONTAINER_CLASS, folder.containerClass));
  return props;
}

} // namespace

// createStore makes the store and runs the callback to fill it. The order matters: the root comes
// first, then its children, of which one becomes the parent of the standard folders, then the
// receive folders, and last the store properties, which need the new folders' entry ids. The first
// failure ends the callback and is returned to createStore.
HRESULT createMailboxStore(StoreDatabase& db, const DirectoryEntry& owner,
                           const std::string& server, StoreInfo* out) {
  std::string name = owner.text(PR_DISPLAY_NAME);
  return db.createStore(
      StoreKind::Private, owner.dn, server, 0, "Mailbox - " + name,
      [&](StoreDatabase::Txn& txn, const StoreInfo& info) -> HRESULT {
        PropMap storeProps;
        // Builds the same form of id as StoreAccess::folderEntryId does for a private store, so
        // the ids kept in the store's properties can be opened through OpenEntry.
        auto entry = [&](ObjectId folder) {
          return makeFolderEntryId(info.guid, false, folder);
        };
        ObjectId root = 0;
        PropMap rootProps;
        rootProps[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, ""));
        // Parent and store are both info.id here. That is what marks this folder as the root and
        // lets rootFolderOf find it again.
        if (HRESULT hr = txn.newFolder(info.id, info.id, FOLDER_ROOT, rootProps, &root);
            FAILED(hr))
          return hr;
        ObjectId ipm = 0;
        for (const StandardFolder& folder : kMailboxRootFolders) {
          ObjectId id = 0;
          if (HRESULT hr = txn.newFolder(info.id, root, FOLDER_GENERIC, folderProps(folder), &id);
              FAILED(hr))
            return hr;
          if (folder.storeTag)
            storeProps[PROP_ID(folder.storeTag)] = heldValue(makeBinary(folder.storeTag, entry(id)));
          // Remembers the subtree for the next loop, which creates Inbox and the others beneath
          // it.
          if (folder.storeTag == PR_IPM_SUBTREE_ENTRYID)
            ipm = id;
        }
        ObjectId inbox = 0;
        for (const StandardFolder& folder : kMailboxIpmFolders) {
          ObjectId id = 0;
          if (HRESULT hr = txn.newFolder(info.id, ipm, FOLDER_GENERIC, folderProps(folder), &id);
              FAILED(hr))
            return hr;
          if (folder.storeTag)
            storeProps[PROP_ID(folder.storeTag)] = heldValue(makeBinary(folder.storeTag, entry(id)));
          // Object id 0 stands for "not set yet", so only the first folder of the table is taken.
          if (!inbox)
            inbox = id;
        }
        // The empty class is the catch-all. MAPI matches a message class by its longest registered
        // prefix, so IPM.Note arrives in Inbox through "IPM", and a class of an unknown family
        // through "".
        for (const char* messageClass : {"", "IPM"})
          if (HRESULT hr = txn.setReceiveFolder(info.id, messageClass, inbox); FAILED(hr))
            return hr;
        // IPC messages are meant for programs, not people. Sending them to the root keeps them out
        // of the folders under the IPM subtree that a user sees.
        if (HRESULT hr = txn.setReceiveFolder(info.id, "IPC", root); FAILED(hr))
          return hr;
        storeProps[PROP_ID(PR_DISPLAY_NAME)] =
            heldValue(makeString(PR_DISPLAY_NAME, "Mailbox - " + name));
        // The mask tells clients which standard folders they can rely on, so it must agree with
        // the two tables above. Inbox has a bit although no store property names it; Freebusy Data
        // has neither.
        storeProps[PROP_ID(PR_VALID_FOLDER_MASK)] = heldValue(makeLong(
            PR_VALID_FOLDER_MASK, FOLDER_IPM_SUBTREE_VALID | FOLDER_IPM_INBOX_VALID |
                                      FOLDER_IPM_OUTBOX_VALID | FOLDER_IPM_WASTEBASKET_VALID |
                                      FOLDER_IPM_SENTMAIL_VALID | FOLDER_VIEWS_VALID |
                                      FOLDER_COMMON_VIEWS_VALID | FOLDER_FINDER_VALID));
        // Written in one go at the end, when every folder id is known.
        return txn.writeProps(info.id, storeProps);
      },
      out);
}

// Follows the same course as createMailboxStore, with no owner DN and with entry ids marked
// public. The two subtrees are created under the root, then three system folders under
// NON_IPM_SUBTREE, and each of the five has its entry id recorded in a store property.
HRESULT createPublicStore(StoreDatabase& db, const std::string& server, StoreInfo* out) {
  return db.createStore(
      StoreKind::Public, "", server, 0, "Public Folders",
      [&](StoreDatabase::Txn& txn, const StoreInfo& info) -> HRESULT {
        auto entry = [&](ObjectId folder) { return makeFolderEntryId(info.guid, true, folder); };
        // Everyone may read and post in public folders unless a folder says otherwise.
        const std::vector<AclEntry> defaults = {
            {0, {}, "Default",
             static_cast<LONG>(frightsReadAny | frightsCreate | frightsEditOwned |
                               frightsDeleteOwned | frightsVisible)},
            {-1, {}, "Anonymous", 0}};
        PropMap storeProps;
        ObjectId root = 0;
        PropMap rootProps;
        rootProps[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, ""));
        if (HRESULT hr = txn.newFolder(info.id, info.id, FOLDER_ROOT, rootProps, &root);
            FAILED(hr))
          return hr;
        ObjectId ipm = 0, nonIpm = 0;
        // The third element points to ipm or nonIpm, so newFolder writes straight into those outer
        // variables even though the tuple is a copy. The next loop relies on nonIpm being set
        // here.
        for (auto [name, tag, id] : {std::tuple{"IPM_SUBTREE", PR_IPM_PUBLIC_FOLDERS_ENTRYID, &ipm},
                                     std::tuple{"NON_IPM_SUBTREE", PR_NON_IPM_SUBTREE_ENTRYID,
                                                &nonIpm}}) {
          if (HRESULT hr = txn.newFolder(info.id, root, FOLDER_GENERIC,
                                         folderProps({name, nullptr, 0}), id);
              FAILED(hr))
            return hr;
          // Member 0 in this list is the entry rightsOfUser falls back on, so a user without an
          // entry of their own gets the Default rights on these two folders.
          if (HRESULT hr = txn.setAcl(*id, defaults); FAILED(hr))
            return hr;
          storeProps[PROP_ID(tag)] = heldValue(makeBinary(tag, entry(*id)));
        }
        for (auto [name, tag] : {std::pair{"EFORMS REGISTRY", PR_EFORMS_REGISTRY_ENTRYID},
                                 std::pair{"SCHEDULE+ FREE BUSY", PR_SPLUS_FREE_BUSY_ENTRYID},
                                 std::pair{"OFFLINE ADDRESS BOOK", PR_OFFLINE_ADDRBOOK_ENTRYID}}) {
          ObjectId id = 0;
          if (HRESULT hr = txn.newFolder(info.id, nonIpm, FOLDER_GENERIC,
                                         folderProps({name, nullptr, 0}), &id);
              FAILED(hr))
            return hr;
          storeProps[PROP_ID(tag)] = heldValue(makeBinary(tag, entry(id)));
        }
        // A public store has no Inbox, so the catch-all class leads to the root folder, and this
        // is the only receive folder registered here.
        if (HRESULT hr = txn.setReceiveFolder(info.id, "", root); FAILED(hr))
          return hr;
        storeProps[PROP_ID(PR_DISPLAY_NAME)] = heldValue(makeString(PR_DISPLAY_NAME, "Public Folders"));
        return txn.writeProps(info.id, storeProps);
      },
      out);
}

// ================================================================================
// The message store object

namespace {

constexpr ULONG kPrivateSupportMask =
    STORE_ENTRYID_UNIQUE | STORE_SEARCH_OK | STORE_MODIFY_OK | STORE_CREATE_OK | STORE_ATTACH_OK |
    STORE_OLE_OK | STORE_SUBMIT_OK | STORE_NOTIFY_OK | STORE_MV_PROPS_OK | STORE_CATEGORIZE_OK |
    STORE_RTF_OK | STORE_RESTRICTION_OK | STORE_SORT_OK | STORE_HTML_OK | STORE_UNICODE_OK;
// Derived from the private mask so that the two stay in step: a bit added there shows up here too.
// Public stores differ by not offering submission and by announcing public folders.
constexpr ULONG kPublicSupportMask = (kPrivateSupportMask & ~STORE_SUBMIT_OK) | STORE_PUBLIC_FOLDERS;

} // namespace

ULONG StoreAccess::supportMask() const {
  return isPublic() ? kPublicSupportMask : kPrivateSupportMask;
}

namespace {

// The IMsgStore that clients hold. Property calls go through PropertyObject, which calls back into
// the protected methods below to learn what is stored, what is computed and whether writing is
// allowed. Other calls go to the database through the shared StoreAccess. IStoreIdentity lets
// accessOf get that StoreAccess back from a plain LPMDB.
class MsgStoreObject final
    : public com::ComObject<MsgStoreObject, IMsgStore, IExchangeManageStore, IStoreIdentity>,
      public PropertyObject {
public:
  // Base classes are initialised before members, so &store->db() is taken while the parameter
  // still holds the pointer, before the move into store_.
  MsgStoreObject(std::shared_ptr<StoreAccess> store, PropMap props)
      : PropertyObject(&store->db()), store_(std::move(store)), props_(std::move(props)) {}

  PLIM_MAPIPROP_FORWARDERS

  std::shared_ptr<StoreAccess> storeAccess() override { return store_; }

  STDMETHODIMP SaveChanges(ULONG) override {
    // Store properties are written when set.
    return guarded("SaveChanges", [] { return S_OK; });
  }

  STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }

  STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                               ULONG* result) override {
    // Tries both ids as object ids, then both as store ids. The error is kept for the case where
    // neither id can be read as either; otherwise the call succeeds and the answer is in result.
    return guarded("CompareEntryIDs", [&]() -> HRESULT {
      if (!result || (cb1 && !id1) || (cb2 && !id2))
        return MAPI_E_INVALID_PARAMETER;
      std::string_view a = entryBytes(cb1, id1), b = entryBytes(cb2, id2);
      auto objectA = parseObjectEntryId(a), objectB = parseObjectEntryId(b);
      // Two object ids are equal when store GUID and object number agree. The parent folder in a
      // message id plays no part, so two ids that name the same message under different parents
      // compare equal.
      if (objectA && objectB) {
        *result = objectA->storeGuid == objectB->storeGuid && objectA->object == objectB->object;
        return S_OK;
      }
      auto storeA = parseStoreEntryId(a), storeB = parseStoreEntryId(b);
      // Store ids are compared by the store they lead to, not by their bytes, since one may carry
      // the GUID and the other only a mailbox DN. If either leads to no store, the answer is "not
      // equal" and the call still succeeds.
      if (storeA && storeB) {
        ObjectId x = 0, y = 0;
        *result = SUCCEEDED(resolve(*storeA, &x)) && SUCCEEDED(resolve(*storeB, &y)) && x == y;
        return S_OK;
      }
      // A recognised id next to one of the other sort, or next to an unreadable one, is simply
      // different.
      if (objectA || objectB || storeA || storeB) {
        *result = FALSE;
        return S_OK;
      }
      return MAPI_E_UNKNOWN_ENTRYID;
    });
  }

  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID, ULONG flags, ULONG* type,
                         LPUNKNOWN* out) override {
    return guarded("OpenEntry", [&]() -> HRESULT {
      if (!out || (cb && !id))
        return MAPI_E_INVALID_PARAMETER;
      return openEntryInStore(store_, entryBytes(cb, id), flags, type, out);
    });
  }

  // The class text may be null, meaning the catch-all class. With cb 0 no id is read and folder 0
  // is passed on, which is MAPI's way of asking to drop the class's own setting.
  STDMETHODIMP SetReceiveFolder(LPTSTR messageClass, ULONG flags, ULONG cb,
                                LPENTRYID id) override {
    return guarded("SetReceiveFolder", [&]() -> HRESULT {
      if (cb && !id)
        return MAPI_E_INVALID_PARAMETER;
      std::string cls = classText(messageClass, flags);
      ObjectId folder = 0;
      if (cb) {
        auto parsed = parseObjectEntryId(entryBytes(cb, id));
        // The id must name a folder, not a message, and one in this very store, because only the
        // bare object number is kept from here on.
        if (!parsed || !parsed->folder || parsed->storeGuid != store_->info.guid)
          return MAPI_E_INVALID_ENTRYID;
        folder = parsed->object;
      }
      // Folder rights are not enough here: a session that opened someone else's mailbox without
      // the administrator flag is refused.
      if (!store_->fullAccess())
        return MAPI_E_NO_ACCESS;
      return store_->db().setReceiveFolder(store_->info.id, cls, folder);
    });
  }

  STDMETHODIMP GetReceiveFolder(LPTSTR messageClass, ULONG flags, ULONG* cb, LPENTRYID* id,
                                LPTSTR* explicitClass) override {
    // The outputs are cleared before the lookup, so a caller that frees them after a failure finds
    // null. explicitClass may be null when the matched class is not wanted.
    return guarded("GetReceiveFolder", [&]() -> HRESULT {
      if (!cb || !id)
        return MAPI_E_INVALID_PARAMETER;
      *cb = 0;
      *id = nullptr;
      if (explicitClass)
        *explicitClass = nullptr;
      ObjectId folder = 0;
      std::string found;
      if (HRESULT hr = store_->db().getReceiveFolder(store_->info.id, classText(messageClass, flags),
                                                     &folder, &found);
          FAILED(hr))
        return hr;
      if (HRESULT hr = allocateEntryId(store_->folderEntryId(folder), cb, id); FAILED(hr))
        return hr;
      if (explicitClass) {
        void* block = nullptr;
        bool unicode = (flags & MAPI_UNICODE) != 0;
        std::u16string wide(found.begin(), found.end());
        // The size includes the terminator, which the copy below takes along from c_str(). For
        // "IPM" that is (3 + 1) * 2 = 8 bytes as Unicode and 4 bytes otherwise.
        size_t bytes = unicode ? (wide.size() + 1) * 2 : found.size() + 1;
        if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(bytes), &block))) {
          // The entry id was already allocated by this point. A failed call must not leave it with
          // the caller, so it is freed and the pointer cleared; cb keeps its value.
          MAPIFreeBuffer(*id);
          *id = nullptr;
          return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        std::memcpy(block, unicode ? static_cast<const void*>(wide.c_str()) : found.c_str(), bytes);
        *explicitClass = static_cast<LPTSTR>(block);
      }
      return S_OK;
    });
  }

  STDMETHODIMP GetReceiveFolderTable(ULONG flags, LPMAPITABLE* table) override {
    return guarded("GetReceiveFolderTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      std::vector<std::pair<std::string, ObjectId>> entries;
      if (HRESULT hr = store_->db().listReceiveFolders(store_->info.id, &entries); FAILED(hr))
        return hr;
      std::vector<RowValues> rows;
      LONG n = 0;
      for (const auto& [cls, folder] : entries) {
        RowValues row;
        putValue(row, makeBinary(PR_ENTRYID, store_->folderEntryId(folder)));
        putValue(row, makeString(PR_MESSAGE_CLASS, cls));
        putValue(row, makeBinary(PR_RECORD_KEY, makeRecordKey(store_->info.guid, folder)));
        // The instance key is the row's position as four bytes, so the third row holds the number
        // 2. It tells rows apart within this table only; a later table may give the same folder
        // another key.
        std::string key(4, '\0');
        std::memcpy(key.data(), &n, 4);
        putValue(row, makeBinary(PR_INSTANCE_KEY, key));
        ++n;
        rows.push_back(std::move(row));
      }
      return createTable(std::make_unique<FixedRowSource>(
                             std::vector<ULONG>{PR_ENTRYID, PR_MESSAGE_CLASS, PR_RECORD_KEY,
                                                PR_INSTANCE_KEY},
                             std::move(rows), store_->info.displayName),
                         table, (flags & MAPI_UNICODE) != 0);
    });
  }

  STDMETHODIMP StoreLogoff(ULONG* flags) override {
    // Nothing is torn down here. The object and its StoreAccess live until their last reference is
    // released, so this call only clears the caller's flags.
    return guarded("StoreLogoff", [&]() -> HRESULT {
      if (flags)
        *flags = 0;
      return S_OK;
    });
  }
  // Submission delivers at once, so there is no queued message left to abort.
  STDMETHODIMP AbortSubmit(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NOT_IN_QUEUE; }
  STDMETHODIMP GetOutgoingQueue(ULONG, LPMAPITABLE* table) override {
    return guarded("GetOutgoingQueue", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      // Submission delivers at once, so the queue is always empty.
      return createTable(std::make_unique<FixedRowSource>(
                             std::vector<ULONG>{PR_ENTRYID, PR_SUBMIT_FLAGS}, std::vector<RowValues>{}),
                         table);
    });
  }
  STDMETHODIMP SetLockState(LPMESSAGE, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP FinishedMsg(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP NotifyNewMail(LPNOTIFICATION) override { return S_OK; }

  // IExchangeManageStore
  STDMETHODIMP CreateStoreEntryID(LPSTR storeDn, LPSTR mailboxDn, ULONG flags, ULONG* cb,
                                  LPENTRYID* id) override {
    // The management calls go through manage() instead of guarded(), so they are checked for
    // faults under IExchangeManageStore and not under IMsgStore.
    return manage("CreateStoreEntryID", [&] {
      return manageCreateStoreEntryID(*store_, storeDn, mailboxDn, flags, cb, id);
    });
  }
  STDMETHODIMP EntryIDFromSourceKey(ULONG, BYTE*, ULONG, BYTE*, ULONG*, LPENTRYID*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP GetRights(ULONG cbUser, LPENTRYID user, ULONG cb, LPENTRYID id,
                         ULONG* rights) override {
    return manage("GetRights", [&] {
      return manageGetRights(*store_, entryBytes(cbUser, user), entryBytes(cb, id), rights);
    });
  }
  STDMETHODIMP GetMailboxTable(LPSTR server, LPMAPITABLE* table, ULONG flags) override {
    return manage("GetMailboxTable",
                  [&] { return manageGetMailboxTable(*store_, server, table, flags); });
  }
  STDMETHODIMP GetPublicFolderTable(LPSTR server, LPMAPITABLE* table, ULONG flags) override {
    return manage("GetPublicFolderTable",
                  [&] { return manageGetPublicFolderTable(store_, server, table, flags); });
  }

protected:
  const char* interfaceName() const override { return "IMsgStore"; }
  IUnknown* identity() override { return unknown(); }
  std::string faultName() const override { return store_->info.displayName; }
  PropMap& held() override { return props_; }
  // Setting or removing store properties needs full access. Rights on single folders don't count,
  // so a session without it can read these properties but not change them.
  HRESULT checkWritable() const override {
    return store_->fullAccess() ? S_OK : MAPI_E_NO_ACCESS;
  }
  // These ids must match what addComputed produces; a property added in one place has to be added
  // in the other. Ids are compared without their type, so either string form of PR_USER_NAME is
  // recognised.
  bool isComputed(ULONG id) const override {
    static const std::set<ULONG> ids = {
        PROP_ID(PR_ENTRYID),           PROP_ID(PR_RECORD_KEY),      PROP_ID(PR_STORE_RECORD_KEY),
        PROP_ID(PR_STORE_ENTRYID),     PROP_ID(PR_MDB_PROVIDER),    PROP_ID(PR_STORE_SUPPORT_MASK),
        PROP_ID(PR_OBJECT_TYPE),       PROP_ID(PR_MAPPING_SIGNATURE), PROP_ID(PR_DEFAULT_STORE),
        PROP_ID(PR_STORE_STATE),       PROP_ID(PR_USER_ENTRYID),    PROP_ID(PR_USER_NAME),
        PROP_ID(PR_MAILBOX_OWNER_ENTRYID), PROP_ID(PR_MAILBOX_OWNER_NAME), PROP_ID(PR_ACCESS_LEVEL)};
    return ids.count(id) != 0;
  }
  // Appends the values derived from the session and the store record, worked out afresh at each
  // call. A null wanted set asks for all of them; otherwise only the listed ids are made.
  void addComputed(const std::set<ULONG>* wanted, std::vector<PropValue>* out) override {
    auto want = [&](ULONG tag) { return !wanted || wanted->count(PROP_ID(tag)); };
    const StoreInfo& info = store_->info;
    std::string entryId = store_->storeEntryId();
    if (want(PR_ENTRYID))
      out->push_back(makeBinary(PR_ENTRYID, entryId));
    if (want(PR_STORE_ENTRYID))
      out->push_back(makeBinary(PR_STORE_ENTRYID, entryId));
    if (want(PR_RECORD_KEY))
      out->push_back(makeBinary(PR_RECORD_KEY, info.guid));
    if (want(PR_STORE_RECORD_KEY))
      out->push_back(makeBinary(PR_STORE_RECORD_KEY, info.guid));
    // In MAPI, objects with equal mapping signatures share one numbering of named properties. The
    // store's GUID fits, since namedPropStore below ties that numbering to this store.
    if (want(PR_MAPPING_SIGNATURE))
      out->push_back(makeBinary(PR_MAPPING_SIGNATURE, info.guid));
    if (want(PR_MDB_PROVIDER))
      out->push_back(makeBinary(PR_MDB_PROVIDER, store_->isPublic() ? publicProviderUid()
                                                                    : privateProviderUid()));
    if (want(PR_STORE_SUPPORT_MASK))
      out->push_back(makeLong(PR_STORE_SUPPORT_MASK, static_cast<LONG>(store_->supportMask())));
    if (want(PR_OBJECT_TYPE))
      out->push_back(makeLong(PR_OBJECT_TYPE, MAPI_STORE));
    if (want(PR_DEFAULT_STORE))
      out->push_back(makeBool(PR_DEFAULT_STORE, store_->isDefault));
    if (want(PR_STORE_STATE))
      out->push_back(makeLong(PR_STORE_STATE, 0));
    if (want(PR_ACCESS_LEVEL))
      out->push_back(makeLong(PR_ACCESS_LEVEL, store_->fullAccess() ? MAPI_MODIFY : 0));
    // This is the user of the session, not the owner of the mailbox. When one user opens another's
    // mailbox, PR_USER_NAME names the first and PR_MAILBOX_OWNER_NAME the second.
    const DirectoryEntry& user = store_->session->user;
    if (want(PR_USER_ENTRYID))
      out->push_back(makeBinary(PR_USER_ENTRYID, store_->session->userEntryId));
    if (want(PR_USER_NAME))
      out->push_back(makeString(PR_USER_NAME, user.text(PR_DISPLAY_NAME)));
    // The owner takes a directory lookup, so it is done only when one of the two properties is
    // wanted. If the DN is not found, both are left out and the other properties are still
    // returned.
    if (!store_->isPublic() && (want(PR_MAILBOX_OWNER_ENTRYID) || want(PR_MAILBOX_OWNER_NAME))) {
      DirectoryEntry owner;
      if (SUCCEEDED(store_->session->directory->findByDn(info.mailboxDn, &owner))) {
        if (want(PR_MAILBOX_OWNER_ENTRYID))
          out->push_back(makeBinary(PR_MAILBOX_OWNER_ENTRYID, entryIdOf(owner)));
        if (want(PR_MAILBOX_OWNER_NAME))
          out->push_back(makeString(PR_MAILBOX_OWNER_NAME, owner.text(PR_DISPLAY_NAME)));
      }
    }
  }
  // Called with the ids that were just changed. It gathers their new values from props_ and writes
  // only those, along with the removals, to the store's record at once. That is why SaveChanges
  // has nothing left to do.
  HRESULT changed(const std::vector<ULONG>& setIds, const std::vector<ULONG>& removedIds) override {
    PropMap set;
    for (ULONG id : setIds)
      set[id] = props_[id];
    return store_->db().updateProps(store_->info.id, set, removedIds);
  }
  ObjectId namedPropStore() const override { return store_->info.id; }

private:
  template <typename Body> HRESULT manage(const char* call, Body&& body) {
    // The fault check runs before the body, so when it reports a failure the call ends without
    // touching the store or the outputs.
    if (HRESULT hr = faultFor("IExchangeManageStore", store_->info.displayName, call); FAILED(hr))
      return hr;
    return guardEntry(call, std::forward<Body>(body));
  }

  // Gives the class as narrow text, whichever form the caller used. Null becomes the empty string,
  // the catch-all class.
  static std::string classText(LPTSTR messageClass, ULONG flags) {
    if (!messageClass)
      return {};
    if (!(flags & MAPI_UNICODE))
      return messageClass;
    std::string out;
    // With MAPI_UNICODE the pointer really leads to 16-bit units, hence the cast. Each unit
    // outside ASCII turns into one "?", so a character stored as a surrogate pair becomes two.
    for (const WCHAR* p = reinterpret_cast<const WCHAR*>(messageClass); *p; ++p)
      out.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    return out;
  }

  // Finds the number of the store an id leads to: by GUID if it has one, else the public store or
  // the mailbox with that DN. openStoreForSession chooses in the same way, and the two must agree,
  // or ids that compare equal could open different stores. out is written only on success.
  HRESULT resolve(const StoreEntryId& id, ObjectId* out) {
    StoreInfo info;
    HRESULT hr = !hasZeroGuid(id) ? store_->db().findStoreByGuid(id.storeGuid, &info)
                 : id.kind == StoreKind::Public ? store_->db().findPublicStore(&info)
                                                : store_->db().findStoreByMailbox(id.mailboxDn, &info);
    if (SUCCEEDED(hr))
      *out = info.id;
    return hr;
  }

  std::shared_ptr<StoreAccess> store_;
  PropMap props_;
};

} // namespace

namespace {

// Gives null for a null store and for one that does not offer IStoreIdentity; the three functions
// below turn that into E_INVALIDARG.
std::shared_ptr<StoreAccess> accessOf(LPMDB store) {
  com::ComPtr<IStoreIdentity> identity;
  if (!store || FAILED(store->QueryInterface(IID_IStoreIdentity, identity.putVoid())))
    return nullptr;
  return identity->storeAccess();
}

} // namespace

// The setting lives in the StoreAccess, which this store object shares with the folders and
// messages opened through it. A second opening of the same mailbox has a StoreAccess of its own
// and keeps its own setting. Turning deferral off changes the setting only; it does not sync what
// was deferred earlier.
HRESULT setStoreSyncDeferred(LPMDB store, bool deferSync) {
  std::shared_ptr<StoreAccess> access = accessOf(store);
  if (!access)
    return E_INVALIDARG;
  access->saveDurability =
      deferSync ? StoreDatabase::Durability::Deferred : StoreDatabase::Durability::Synced;
  return S_OK;
}

// The request goes to the database behind the store, not to the single mailbox, and its result
// tells the caller whether the sync worked.
HRESULT syncStoreSaves(LPMDB store) {
  std::shared_ptr<StoreAccess> access = accessOf(store);
  if (!access)
    return E_INVALIDARG;
  return access->db().syncDeferred();
}

HRESULT syncStoreSavesAside(LPMDB store) {
  std::shared_ptr<StoreAccess> access = accessOf(store);
  if (!access)
    return E_INVALIDARG;
  return access->db().syncDeferredAside();
}

// Loads the store's own record, whose properties become the object's held set. The new object
// shares ownership of the StoreAccess, and the caller receives one reference to release. out stays
// null on failure.
HRESULT createMsgStoreObject(std::shared_ptr<StoreAccess> store, IMsgStore** out) {
  *out = nullptr;
  ObjectRecord record;
  PropMap props;
  if (HRESULT hr = store->db().loadObject(store->info.id, &record, &props); FAILED(hr))
    return hr;
  auto object = com::makeObject<MsgStoreObject, IMsgStore>(store, std::move(props));
  if (!object)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = object.detach();
  return S_OK;
}

// Parses the id, finds the store in the session's database, works out what the session may do
// there and wraps it all in a store object. The unnamed flags argument has no effect:
// administrator access is requested through the entry id, not through the call.
HRESULT openStoreForSession(std::shared_ptr<SessionState> session, std::string_view entryId,
                            ULONG, IMsgStore** out) {
  *out = nullptr;
  auto parsed = parseStoreEntryId(entryId);
  if (!parsed)
    return MAPI_E_INVALID_ENTRYID;
  StoreDatabase& db = *session->db;
  StoreInfo info;
  // A GUID takes precedence when the id has one. Ids with a zero GUID name the store by its role:
  // the public store, or the mailbox of the given DN.
  HRESULT hr = !hasZeroGuid(*parsed)            ? db.findStoreByGuid(parsed->storeGuid, &info)
               : parsed->kind == StoreKind::Public ? db.findPublicStore(&info)
                                                   : db.findStoreByMailbox(parsed->mailboxDn, &info);
  if (FAILED(hr))
    return hr;
  // Each opening gets a fresh StoreAccess, so ownership, administrator rights and the save setting
  // belong to this opening and do not leak into others of the same store.
  auto access = std::make_shared<StoreAccess>();
  access->session = session;
  access->info = info;
  // DNs that differ only in ASCII letter case count as the same, so /o=Org/cn=A owns the mailbox
  // of /O=ORG/CN=a. The public store can't pass this test, so it is not marked as the default
  // store either.
  access->owner = info.kind == StoreKind::Private &&
                  foldAscii(info.mailboxDn) == foldAscii(session->user.dn);
  access->isDefault = access->owner;
  // Administrator rights have to be asked for in the id; an administrator who opens a mailbox
  // without the flag gets only what its folders allow. The flag is refused to anyone else, even to
  // the mailbox's owner, who could open it with a plain id.
  if (parsed->flags & OPENSTORE_USE_ADMIN_PRIVILEGE) {
    if (!session->user.admin)
      return MAPI_E_NO_ACCESS;
    access->admin = true;
  }
  return createMsgStoreObject(access, out);
}

} // namespace platform::mapi
