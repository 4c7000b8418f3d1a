// platform/mapi/exchange_admin.cpp - folder permissions and the store-management calls
//
// A folder's permission list (PR_ACL_TABLE opened as IExchangeModifyTable) has one
// row per member: PR_MEMBER_ID (0 the Default entry, -1 Anonymous, others from 1),
// PR_MEMBER_NAME, PR_MEMBER_RIGHTS and PR_ENTRYID (the member's address-book entry id,
// empty for Default and Anonymous; an error value for a member the directory no longer
// knows, whose row keeps the name it was given). Its owners see every row and may change the list;
// anyone else sees only the folder contacts (members with frightsContact) and may not.
// IExchangeManageStore makes store entry ids from directory names (opened later by
// IMAPISession::OpenMsgStore), tells a user's rights on a folder, and lists a server's
// mailboxes (administrators only) and public folders.

#include "platform/mapi/store_impl.h"

#include "platform/base/string_util.h"

#include <algorithm>
#include <cstring>

namespace platform::mapi {
namespace {

const std::vector<ULONG> kAclColumns = {PR_MEMBER_ID, PR_MEMBER_NAME, PR_MEMBER_RIGHTS,
                                        PR_ENTRYID, PR_INSTANCE_KEY};

// The folder and the right to modify are fixed when the object is made. The permission list itself
// is not kept: GetTable loads it anew on each call, and ModifyTable hands its changes straight to
// the database.
class AclModifyTable final : public com::ComObject<AclModifyTable, IExchangeModifyTable> {
public:
  AclModifyTable(std::shared_ptr<StoreAccess> store, ObjectId folder, bool mayModify)
      : store_(std::move(store)), folder_(folder), mayModify_(mayModify) {}

  STDMETHODIMP GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out) override {
    if (!out)
      return MAPI_E_INVALID_PARAMETER;
    return allocateMapiError(mapiErrorText(hr), "MAPI message store", (flags & MAPI_UNICODE) != 0,
                             out);
  }

  STDMETHODIMP GetTable(ULONG flags, LPMAPITABLE* table) override {
    return call("GetTable", [&]() -> HRESULT {
      if (!table)
        return MAPI_E_INVALID_PARAMETER;
      std::vector<AclEntry> acl;
      if (HRESULT hr = store_->db().loadAcl(folder_, &acl); FAILED(hr))
        return hr;
      std::vector<RowValues> rows;
      for (const AclEntry& entry : acl) {
        // Without the right to modify, the table still opens but shows only members having
        // frightsContact. It does not fail with an access error as ModifyTable does.
        if (!mayModify_ && !(entry.rights & frightsContact))
          continue;
        RowValues row;
        DirectoryEntry member;
        // Default and Anonymous have an empty entry id and count as known, so their PR_ENTRYID is
        // an empty value and not an error. For the others the directory is asked.
        bool known = entry.entryId.empty() || lookUp(entry.entryId, &member);
        putValue(row, makeI8(PR_MEMBER_ID, entry.member));
        // The stored name wins. The directory's display name fills in only when no name was stored
        // and the member was found. A member stored without a name who has left the directory
        // shows an empty one.
        putValue(row, makeString(PR_MEMBER_NAME,
                                 entry.name.empty() && known && !entry.entryId.empty()
                                     ? member.text(PR_DISPLAY_NAME)
                                     : entry.name));
        putValue(row, makeLong(PR_MEMBER_RIGHTS, entry.rights));
        putValue(row, known ? makeBinary(PR_ENTRYID, entry.entryId)
                            : makeError(PR_ENTRYID, MAPI_E_NOT_FOUND));
        // The key is the raw eight bytes of the member id, so a member has the same key in every
        // table opened on the list.
        std::string key(8, '\0');
        std::memcpy(key.data(), &entry.member, 8);
        putValue(row, makeBinary(PR_INSTANCE_KEY, key));
        rows.push_back(std::move(row));
      }
      return createTable(std::make_unique<FixedRowSource>(kAclColumns, std::move(rows)), table,
                         (flags & MAPI_UNICODE) != 0);
    });
  }

  // All rows are read and checked before the database is called once with the whole batch. A bad
  // third row therefore also leaves the first two unapplied.
  STDMETHODIMP ModifyTable(ULONG flags, LPROWLIST mods) override {
    return call("ModifyTable", [&]() -> HRESULT {
      if (!mods)
        return MAPI_E_INVALID_PARAMETER;
      if (!mayModify_)
        return MAPI_E_NO_ACCESS;
      std::vector<AclChange> changes;
      for (ULONG i = 0; i < mods->cEntries; ++i) {
        const ROWENTRY& row = mods->aEntries[i];
        if (row.cValues && !row.rgPropVals)
          return MAPI_E_INVALID_PARAMETER;
        AclChange change;
        change.flags = row.ulRowFlags;
        // Properties other than these three are passed over without an error. A row without
        // PR_ENTRYID leaves entryId unset, which the check below keeps apart from an empty one.
        for (ULONG j = 0; j < row.cValues; ++j) {
          const SPropValue& v = row.rgPropVals[j];
          if (v.ulPropTag == PR_MEMBER_ID)
            change.member = v.Value.li.QuadPart;
          else if (v.ulPropTag == PR_MEMBER_RIGHTS)
            change.rights = v.Value.l;
          else if (v.ulPropTag == PR_ENTRYID) {
            if (v.Value.bin.cb && !v.Value.bin.lpb)
              return MAPI_E_INVALID_PARAMETER;
            change.entryId = std::string(reinterpret_cast<const char*>(v.Value.bin.lpb),
                                         v.Value.bin.cb);
          }
        }
        // Only added rows with a non-empty entry id are looked up. Other rows go to the database
        // as they came.
        if ((change.flags & ROW_ADD) && change.entryId && !change.entryId->empty()) {
          // A member must be someone the directory knows.
          auto parsed = parseDirectoryEntryId(*change.entryId);
          if (!parsed)
            return MAPI_E_INVALID_ENTRYID;
          DirectoryEntry member;
          if (HRESULT hr = store_->session->directory->findByDn(parsed->dn, &member); FAILED(hr))
            return hr;
          // The caller's id is replaced by one built from the entry that was found, so the list
          // stores the directory's own form of the name. The display name is kept with it for the
          // time when the directory no longer has the member.
          change.entryId = entryIdOf(member);
          change.name = member.text(PR_DISPLAY_NAME);
        }
        changes.push_back(std::move(change));
      }
      return store_->db().modifyAcl(folder_, (flags & ROWLIST_REPLACE) != 0, changes);
    });
  }

private:
  // faultFor is asked before the body runs, and a failure it returns becomes the method's result.
  // A new method of this class should go through here as well.
  template <typename Body> HRESULT call(const char* name, Body&& body) {
    if (HRESULT hr = faultFor("IExchangeModifyTable", "", name); FAILED(hr))
      return hr;
    return guardEntry(name, std::forward<Body>(body));
  }

  // False both for an id that is not in the directory form and for a name that is not found.
  // GetTable treats the two alike.
  bool lookUp(const std::string& entryId, DirectoryEntry* member) const {
    auto parsed = parseDirectoryEntryId(entryId);
    return parsed && SUCCEEDED(store_->session->directory->findByDn(parsed->dn, member));
  }

  std::shared_ptr<StoreAccess> store_;
  ObjectId folder_;
  bool mayModify_;
};

// True when a folder's replica list names `server` (or the folder has no list). The
// server is a name, or its directory name ("/o=.../cn=Servers/cn=NAME") as Exchange
// callers pass it.
bool replicatedTo(const PropMap& props, const std::string& server) {
  // A missing, large or empty replica list counts as a match, so such a folder is listed for
  // whichever server is asked.
  auto it = props.find(PROP_ID(PR_REPLICA_LIST));
  if (it == props.end() || it->second.isLarge() || it->second.value.bytes.empty())
    return true;
  // "SRV1" and "/o=Org/cn=Servers/cn=SRV1" both end up as the folded "/cn=SRV1". The position is
  // found in the folded text but cuts the original, which works only because folding keeps every
  // character in its place.
  size_t lastCn = foldAscii(server).rfind("/CN=");
  std::string want =
      foldAscii(server.find('/') == std::string::npos || lastCn == std::string::npos
                    ? "/cn=" + server
                    : server.substr(lastCn));
  std::string_view list = it->second.value.bytes;
  // The list holds names separated by NUL. The last one may lack its terminator and is still
  // compared.
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\0', at);
    std::string entry = foldAscii(list.substr(at, end == std::string_view::npos ? list.npos
                                                                                 : end - at));
    // The wanted part must end the entry or be followed by a slash, so it matches a whole
    // component: "/cn=SRV1" does not match an entry ending in "/cn=SRV10".
    if (entry.size() >= want.size() &&
        (entry.compare(entry.size() - want.size(), want.size(), want) == 0 ||
         entry.find(want + "/") != std::string::npos))
      return true;
    if (end == std::string_view::npos)
      break;
    at = end + 1;
  }
  return false;
}

} // namespace

HRESULT createAclModifyTable(std::shared_ptr<StoreAccess> store, ObjectId folder, bool mayModify,
                             IExchangeModifyTable** out) {
  *out = nullptr;
  // The object keeps its own share of the store, so the table may outlive the caller's reference.
  // detach hands the one COM reference to the caller, who releases it.
  auto table = com::makeObject<AclModifyTable, IExchangeModifyTable>(std::move(store), folder,
                                                                     mayModify);
  if (!table)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *out = table.detach();
  return S_OK;
}

HRESULT manageCreateStoreEntryID(StoreAccess&, LPSTR storeDn, LPSTR mailboxDn, ULONG flags,
                                 ULONG* cb, LPENTRYID* id) {
  if (!cb || !id || !storeDn)
    return MAPI_E_INVALID_PARAMETER;
  *cb = 0;
  *id = nullptr;
  // storeGuid stays empty, and so the id carries a zero GUID that marks it as made from names. The
  // names are not looked up here, so a wrong one still gives an id.
  StoreEntryId entry;
  entry.serverDn = storeDn;
  entry.flags = flags;
  if (flags & OPENSTORE_PUBLIC) {
    entry.kind = StoreKind::Public;
  } else {
    // A private store needs the mailbox name. For a public one the argument is ignored, even if it
    // is set.
    if (!mailboxDn || !*mailboxDn)
      return MAPI_E_INVALID_PARAMETER;
    entry.kind = StoreKind::Private;
    entry.mailboxDn = mailboxDn;
  }
  return allocateEntryId(makeStoreEntryId(entry), cb, id);
}

HRESULT manageGetRights(StoreAccess& store, std::string_view user, std::string_view folder,
                        ULONG* rights) {
  if (!rights)
    return MAPI_E_INVALID_PARAMETER;
  auto member = parseDirectoryEntryId(user);
  auto object = parseObjectEntryId(folder);
  // A message id is refused, and so is a folder of another store, because its row id would mean a
  // different object in this database.
  if (!member || !object || !object->folder || object->storeGuid != store.info.guid)
    return MAPI_E_INVALID_ENTRYID;
  *rights = static_cast<ULONG>(rightsOfUser(store.db(), object->object, member->dn));
  return S_OK;
}

HRESULT manageGetMailboxTable(StoreAccess& store, LPSTR server, LPMAPITABLE* table, ULONG flags) {
  if (!table)
    return MAPI_E_INVALID_PARAMETER;
  *table = nullptr;
  // The check comes before the database is read, so a user who is no administrator learns nothing
  // about the mailboxes.
  if (!store.session->user.admin)
    return MAPI_E_NO_ACCESS;
  std::vector<StoreInfo> stores;
  if (HRESULT hr = store.db().listStores(&stores); FAILED(hr))
    return hr;
  std::vector<RowValues> rows;
  for (const StoreInfo& info : stores) {
    if (info.kind != StoreKind::Private)
      continue;
    // A null or empty server name lists the mailboxes of all servers.
    if (server && *server && !iequals(info.server, server))
      continue;
    LONG count = 0;
    LONGLONG bytes = 0;
    if (HRESULT hr = store.db().storeTotals(info.id, &count, &bytes); FAILED(hr))
      return hr;
    DirectoryEntry owner;
    // The stored name is used when the directory does not know the owner. Such a row also has no
    // PR_MAILBOX_OWNER_ENTRYID, so readers must allow for its absence.
    std::string name = info.displayName;
    RowValues row;
    if (SUCCEEDED(store.session->directory->findByDn(info.mailboxDn, &owner))) {
      name = owner.text(PR_DISPLAY_NAME);
      putValue(row, makeBinary(PR_MAILBOX_OWNER_ENTRYID, entryIdOf(owner)));
    }
    // A temporary access with only its info set is enough here, as it serves just to build the
    // entry id of the listed store.
    StoreAccess access;
    access.info = info;
    putValue(row, makeString(PR_DISPLAY_NAME, name));
    putValue(row, makeString(PR_EMAIL_ADDRESS, info.mailboxDn));
    putValue(row, makeBinary(PR_STORE_ENTRYID, access.storeEntryId()));
    putValue(row, makeLong(PR_CONTENT_COUNT, count));
    // PR_MESSAGE_SIZE has 32 signed bits, so larger totals stop at 0x7FFFFFFF. A mailbox of
    // 3,221,225,472 bytes shows 2,147,483,647 here and its full size in PR_MESSAGE_SIZE_EXTENDED.
    putValue(row, makeLong(PR_MESSAGE_SIZE, static_cast<LONG>(std::min<LONGLONG>(bytes, 0x7FFFFFFF))));
    putValue(row, makeI8(PR_MESSAGE_SIZE_EXTENDED, bytes));
    rows.push_back(std::move(row));
  }
  return createTable(std::make_unique<FixedRowSource>(
                         std::vector<ULONG>{PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_MESSAGE_SIZE,
                                            PR_CONTENT_COUNT},
                         std::move(rows)),
                     table, (flags & MAPI_UNICODE) != 0);
}

HRESULT manageGetPublicFolderTable(std::shared_ptr<StoreAccess> store, LPSTR server,
                                   LPMAPITABLE* table, ULONG flags) {
  if (!table)
    return MAPI_E_INVALID_PARAMETER;
  *table = nullptr;
  // The folders come from the database's public store, whichever store the caller has open.
  StoreInfo publicInfo;
  if (HRESULT hr = store->db().findPublicStore(&publicInfo); FAILED(hr))
    return hr;
  ObjectRecord record;
  PropMap storeProps;
  if (HRESULT hr = store->db().loadObject(publicInfo.id, &record, &storeProps); FAILED(hr))
    return hr;
  // The flag picks which of two subtrees is walked. The root only starts the walk and gets no row
  // of its own.
  ULONG rootTag = (flags & MDB_NON_IPM) ? PR_NON_IPM_SUBTREE_ENTRYID : PR_IPM_PUBLIC_FOLDERS_ENTRYID;
  auto it = storeProps.find(PROP_ID(rootTag));
  if (it == storeProps.end())
    return MAPI_E_NOT_FOUND;
  auto root = parseObjectEntryId(it->second.value.bytes);
  if (!root)
    return MAPI_E_CORRUPT_STORE;
  std::string serverName = server ? server : "";
  std::vector<RowValues> rows;
  // Walk the tree, keeping each folder's path.
  std::vector<std::pair<ObjectId, std::string>> pending{{root->object, ""}};
  // The limit counts visited folders and ends the walk even if the parent links form a loop.
  for (size_t guard = 0; !pending.empty() && guard < 1000000; ++guard) {
    // These are copies, and they have to be: references into pending.back() would dangle after the
    // pop_back below.
    auto [folder, path] = pending.back();
    pending.pop_back();
    std::vector<ObjectRecord> children;
    if (HRESULT hr = store->db().listChildren(folder, ObjectKind::Folder, kStateLive, std::nullopt,
                                              &children);
        FAILED(hr))
      return hr;
    // The loop below pairs props[i] with children[i], so ids must keep the order of children.
    std::vector<ObjectId> ids;
    for (const ObjectRecord& child : children)
      ids.push_back(child.id);
    std::vector<PropMap> props;
    if (HRESULT hr = store->db().loadProps(ids, {}, &props); FAILED(hr))
      return hr;
    // Rows are written while the parent is visited, so siblings stand together: with A, its child
    // A1 and B, the rows are A, B, A1. The reversed insert at the end puts A on top of the stack,
    // to be visited before B.
    std::vector<std::pair<ObjectId, std::string>> next;
    for (size_t i = 0; i < children.size(); ++i) {
      const PropMap& p = props[i];
      std::string name;
      if (auto n = p.find(PROP_ID(PR_DISPLAY_NAME)); n != p.end())
        name = stringOf(n->second.value);
      // The path starts below the root: "Sales" has the path "Sales", and its child "Leads" has
      // "Sales\Leads".
      std::string childPath = path.empty() ? name : path + "\\" + name;
      // Queued before the server test, so a folder that the server does not hold is left out of
      // the rows but its subfolders are still looked at.
      next.emplace_back(children[i].id, childPath);
      if (!serverName.empty() && !replicatedTo(p, serverName))
        continue;
      RowValues row;
      putValue(row, makeString(PR_DISPLAY_NAME, name));
      putValue(row, makeBinary(PR_ENTRYID, makeFolderEntryId(publicInfo.guid, true, children[i].id)));
      putValue(row, makeString(PR_FOLDER_PATHNAME, childPath));
      std::string address;
      // The name in the address-book entry id comes first. If there is none or it does not parse,
      // PR_EMAIL_ADDRESS is used, and without either the row has no address property.
      if (auto a = p.find(PROP_ID(PR_ADDRESS_BOOK_ENTRYID)); a != p.end()) {
        auto dn = parseDirectoryEntryId(a->second.value.bytes);
        if (dn)
          address = dn->dn;
      }
      if (address.empty())
        if (auto e = p.find(PROP_ID(PR_EMAIL_ADDRESS)); e != p.end())
          address = stringOf(e->second.value);
      if (!address.empty())
        putValue(row, makeString(PR_EMAIL_ADDRESS, address));
      LONG count = 0;
      // A count that fails does not fail the table. The row just goes without PR_CONTENT_COUNT.
      if (SUCCEEDED(store->db().countChildren(children[i].id, ObjectKind::Message, kStateLive,
                                              false, false, &count)))
        putValue(row, makeLong(PR_CONTENT_COUNT, count));
      rows.push_back(std::move(row));
    }
    // Depth first, children in their order.
    pending.insert(pending.end(), next.rbegin(), next.rend());
  }
  return createTable(std::make_unique<FixedRowSource>(
                         std::vector<ULONG>{PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ENTRYID,
                                            PR_FOLDER_PATHNAME, PR_CONTENT_COUNT},
                         std::move(rows)),
                     table, (flags & MAPI_UNICODE) != 0);
}

} // namespace platform::mapi
