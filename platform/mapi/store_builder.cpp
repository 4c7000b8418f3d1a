// platform/mapi/store_builder.cpp - filling and printing a machine's store database
//
// Divisions: the organisation; folders and messages; the description file; printing.

#include "platform/mapi/store_builder.h"

#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/store_impl.h"
#include "platform/win/machine_root.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

namespace platform::mapi {

// Each byte depends on its absolute position, (position * 7 + 1) % 251, so pieces generated
// separately join into the same sequence as one call would give. From offset 0 the bytes run 1, 8,
// 15; at offset 36 the sum is 253, which gives 2. prepare() relies on this when it fills a large
// attachment chunk by chunk.
std::string patternBytes(std::uint64_t offset, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(((offset + i) * 7 + 1) % 251);
  return out;
}

// ================================================================================
// The organisation

Result<StoreBuilder> StoreBuilder::open(const std::string& root) {
  // The builder's naming state is recovered from what the database already holds: organisation and
  // site from the first server's DN, the mail domain from the first address found. On an empty
  // database the fields keep their initial values, and setOrganisation() and addServer() fill them
  // in.
  StoreBuilder builder;
  builder.root_ = root.empty() ? win::machineRoot() : root;
  auto db = StoreDatabase::forMachineRoot(builder.root_);
  if (!db)
    return db.failure();
  builder.db_ = db.value();
  std::vector<std::pair<std::string, std::string>> servers;
  if (HRESULT hr = builder.db_->listServers(&servers); FAILED(hr))
    return fail(hr, "mapi: cannot list the organisation's servers");
  if (!servers.empty()) {
    // /o=<org>/ou=<site>/cn=Configuration/cn=Servers/cn=<name>
    const std::string& dn = servers.front().second;
    // For "/o=Org/ou=Hub/cn=Configuration/..." o is 0, ou is 6 and cn is 13, so the organisation
    // is substr(3, 3) = "Org" and the site is substr(10, 3) = "Hub". A DN of another shape leaves
    // both fields as they were, but its server still becomes the default one below.
    size_t o = dn.find("/o="), ou = dn.find("/ou="), cn = dn.find("/cn=");
    if (o == 0 && ou != std::string::npos && cn != std::string::npos && ou < cn) {
      builder.org_ = dn.substr(3, ou - 3);
      builder.site_ = dn.substr(ou + 4, cn - ou - 4);
    }
    builder.firstServer_ = servers.front().first;
  }
  // The domain is optional here: if the entries cannot be listed, or none has an address with an
  // "@", open() still succeeds and domain_ is left alone. The first match ends the search through
  // the early return.
  std::vector<OrgEntry> entries;
  if (SUCCEEDED(builder.db_->listOrgEntries(&entries)))
    for (const OrgEntry& entry : entries)
      for (const PropValue& p : entry.props)
        if (PROP_ID(p.tag) == PROP_ID(PR_SMTP_ADDRESS) && stringOf(p).find('@') != std::string::npos) {
          builder.domain_ = stringOf(p).substr(stringOf(p).find('@') + 1);
          return builder;
        }
  return builder;
}

// Changes the builder's fields and writes nothing to the database. serverDn() and userDn() read
// them at call time, so this has to run before the servers, users and lists that should carry the
// new names. A slash is refused because it separates the parts of a DN. An empty mailDomain keeps
// the current domain.
HRESULT StoreBuilder::setOrganisation(const std::string& org, const std::string& site,
                                      const std::string& mailDomain) {
  if (org.empty() || site.empty() || org.find('/') != std::string::npos ||
      site.find('/') != std::string::npos)
    return MAPI_E_INVALID_PARAMETER;
  org_ = org;
  site_ = site;
  if (!mailDomain.empty())
    domain_ = mailDomain;
  return S_OK;
}

std::string StoreBuilder::serverDn(const std::string& server) const {
  return "/o=" + org_ + "/ou=" + site_ + "/cn=Configuration/cn=Servers/cn=" + server;
}

// Users and lists share this Recipients container, so a user and a list with the same alias get
// the same DN.
std::string StoreBuilder::userDn(const std::string& alias) const {
  return "/o=" + org_ + "/ou=" + site_ + "/cn=Recipients/cn=" + alias;
}

HRESULT StoreBuilder::addServer(const std::string& name) {
  if (name.empty())
    return MAPI_E_INVALID_PARAMETER;
  // The first name given becomes the default home for users and for a public store that name no
  // server.
  if (firstServer_.empty())
    firstServer_ = name;
  return db_->putServer(name, serverDn(name));
}

// Takes an alias or a full DN and tells them apart by a leading slash: "ann" is expanded through
// userDn(), "/o=..." is looked up as it stands. On failure *out is not touched.
HRESULT StoreBuilder::entryOf(const std::string& alias, DirectoryEntry* out) {
  OrgEntry entry;
  HRESULT hr = db_->findOrgEntryByDn(alias.find('/') == 0 ? alias : userDn(alias), &entry);
  if (FAILED(hr))
    return hr;
  out->displayType = entry.displayType;
  out->dn = entry.dn;
  out->admin = entry.admin;
  out->props = entry.props;
  return S_OK;
}

// Writes the directory entry first and the mailbox store second, since the store is created from
// the finished entry. If creating the store fails, the entry is already in the directory. The out
// argument may be null.
HRESULT StoreBuilder::addUser(const UserLayout& user, DirectoryEntry* out) {
  if (user.alias.empty() || user.alias.find('/') != std::string::npos)
    return MAPI_E_INVALID_PARAMETER;
  std::string server = user.server.empty() ? firstServer_ : user.server;
  // A remote user has its mailbox elsewhere, so it may lack a server, gets no home attributes and
  // no derived address, and never gets a store here.
  bool remote = user.displayType == DT_REMOTE_MAILUSER;
  if (server.empty() && !remote)
    return MAPI_E_NOT_FOUND; // a mail user needs a server for its mailbox
  OrgEntry entry;
  entry.displayType = user.displayType;
  entry.dn = userDn(user.alias);
  entry.admin = user.admin;
  std::string smtp = user.smtp.empty() && !remote ? user.alias + "@" + domain_ : user.smtp;
  entry.props.push_back(makeString(PR_DISPLAY_NAME,
                                   user.displayName.empty() ? user.alias : user.displayName));
  entry.props.push_back(makeString(PR_ACCOUNT, user.alias));
  if (!smtp.empty()) {
    entry.props.push_back(makeString(PR_SMTP_ADDRESS, smtp));
    PropValue proxies;
    proxies.tag = PR_EMS_AB_PROXY_ADDRESSES;
    proxies.byteList = {"SMTP:" + smtp};
    entry.props.push_back(proxies);
  }
  if (!remote) {
    entry.props.push_back(makeString(PR_EMS_AB_HOME_MDB, serverDn(server) + "/cn=Microsoft Private MDB"));
    entry.props.push_back(makeString(PR_EMS_AB_HOME_MTA, serverDn(server) + "/cn=Microsoft MTA"));
  }
  if (!user.targetAddress.empty())
    entry.props.push_back(makeString(PR_EMS_AB_TARGET_ADDRESS, user.targetAddress));
  // The caller's properties are applied last so that they override the defaults built above. The
  // match is on the property id, not the whole tag, so a value of another type replaces the
  // default instead of standing beside it. If the caller repeats an id, the last one wins.
  for (const PropValue& p : user.props) {
    std::erase_if(entry.props, [&](const PropValue& e) { return PROP_ID(e.tag) == PROP_ID(p.tag); });
    entry.props.push_back(p);
  }
  if (HRESULT hr = db_->putOrgEntry(&entry); FAILED(hr))
    return hr;
  DirectoryEntry directory;
  directory.displayType = entry.displayType;
  directory.dn = entry.dn;
  directory.admin = entry.admin;
  directory.props = entry.props;
  if (user.mailbox && !remote && user.displayType == DT_MAILUSER) {
    // The lookup makes it possible to add the same user again: an existing mailbox is found by its
    // DN and kept, and only the directory entry is written anew.
    StoreInfo existing;
    if (FAILED(db_->findStoreByMailbox(entry.dn, &existing))) {
      StoreInfo info;
      if (HRESULT hr = createMailboxStore(*db_, directory, server, &info); FAILED(hr))
        return hr;
    }
  }
  if (out)
    *out = directory;
  return S_OK;
}

// Members are aliases or full DNs and must already be in the directory. An unknown one ends the
// call before setOrgMembers(), by which time the list's own entry has been stored.
HRESULT StoreBuilder::addList(const std::string& alias, const std::string& displayName,
                              const std::vector<std::string>& members) {
  if (alias.empty())
    return MAPI_E_INVALID_PARAMETER;
  OrgEntry list;
  list.displayType = DT_DISTLIST;
  list.dn = userDn(alias);
  list.props = {makeString(PR_DISPLAY_NAME, displayName.empty() ? alias : displayName),
                makeString(PR_ACCOUNT, alias), makeString(PR_SMTP_ADDRESS, alias + "@" + domain_)};
  // The entry has to be stored before the members are set, because list.id, used at the end, is
  // read from the entry that putOrgEntry() was given.
  if (HRESULT hr = db_->putOrgEntry(&list); FAILED(hr))
    return hr;
  std::vector<std::int64_t> ids;
  for (const std::string& member : members) {
    OrgEntry entry;
    if (HRESULT hr = db_->findOrgEntryByDn(member.find('/') == 0 ? member : userDn(member), &entry);
        FAILED(hr))
      return hr;
    ids.push_back(entry.id);
  }
  return db_->setOrgMembers(list.id, ids);
}

// An existing public store counts as success whatever server is named, so the call can be repeated
// and the server argument matters only the first time.
HRESULT StoreBuilder::addPublicStore(const std::string& server) {
  StoreInfo existing;
  if (SUCCEEDED(db_->findPublicStore(&existing)))
    return S_OK;
  std::string name = server.empty() ? firstServer_ : server;
  if (name.empty())
    return MAPI_E_NOT_FOUND;
  StoreInfo info;
  return createPublicStore(*db_, name, &info);
}

// The user and the mailbox are looked up before anything is created, so an unknown alias, or a
// user without a mailbox, leaves no profile behind.
HRESULT StoreBuilder::addProfile(const std::string& profile, const std::string& alias) {
  DirectoryEntry user;
  if (HRESULT hr = entryOf(alias, &user); FAILED(hr))
    return hr;
  StoreInfo store;
  if (HRESULT hr = db_->findStoreByMailbox(user.dn, &store); FAILED(hr))
    return hr;
  if (HRESULT hr = db_->createProfile(profile); FAILED(hr))
    return hr;
  // The fresh uid ties the two records together: the service is registered under it, and the
  // settings section below is saved under the same uid.
  ServiceRecord service{guidBytes(com::newGuid()), "MSEMS", "Microsoft Exchange Server"};
  if (HRESULT hr = db_->addService(profile, service); FAILED(hr))
    return hr;
  return db_->saveSection(profile, service.uid,
                          {makeString(PR_PROFILE_UNRESOLVED_SERVER, store.server),
                           makeString(PR_PROFILE_UNRESOLVED_NAME, "=" + user.dn),
                           makeLong(PR_PROFILE_OPEN_FLAGS, 0x19),
                           makeBool(PR_CONVERSION_PROHIBITED, true)});
}

// ================================================================================
// Folders and messages

HRESULT StoreBuilder::storeOf(const std::string& store, ObjectId* id, std::string* guid,
                              bool* isPublic) {
  // The word "public", in any case, means the public store; anything else is a mailbox owner's
  // alias or full DN. A user whose alias is "public" can therefore be reached here only by DN. The
  // guid and isPublic pointers may be null, as folder() passes them.
  StoreInfo info;
  HRESULT hr = iequals(store, "public") ? db_->findPublicStore(&info)
                                        : db_->findStoreByMailbox(store.find('/') == 0 ? store
                                                                                       : userDn(store),
                                                                  &info);
  if (FAILED(hr))
    return hr;
  *id = info.id;
  if (guid)
    *guid = info.guid;
  if (isPublic)
    *isPublic = info.kind == StoreKind::Public;
  return S_OK;
}

// Walks the path down from the store's root, creating each folder that is missing, and returns the
// last one. A repeated call with the same path finds the folders the first call made. An empty
// path, or one of slashes alone, returns the root folder itself.
Result<ObjectId> StoreBuilder::folder(const std::string& store, const std::string& path,
                                      const std::string& containerClass) {
  ObjectId storeId = 0;
  if (HRESULT hr = storeOf(store, &storeId, nullptr, nullptr); FAILED(hr))
    return fail(hr, "mapi: no store for " + store);
  std::vector<ObjectRecord> roots;
  // Listing without a parent yields the store's top folders. The first live one serves as the
  // root, and a store with none is reported as corrupt, since there is nowhere to start the walk.
  if (HRESULT hr = db_->listChildren(storeId, ObjectKind::Folder, kStateLive, std::nullopt, &roots);
      FAILED(hr) || roots.empty())
    return fail(FAILED(hr) ? hr : MAPI_E_CORRUPT_STORE, "mapi: store without a root folder");
  ObjectId at = roots.front().id;
  size_t start = 0;
  // The test is <= so that the last name, which has no slash after it, is still handled: end is
  // then path.size() and start moves one past it, which ends the loop. For "a//b" the names are
  // "a", "" and "b", and the empty one is skipped, so leading, doubled and trailing slashes do no
  // harm.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty())
      continue;
    // A successful lookup that leaves next at zero means there is no such folder. The variable
    // must start at zero on each round, or the previous folder's id could pass for a match.
    ObjectId next = 0;
    if (HRESULT hr = db_->findFolderByName(at, name, &next); FAILED(hr))
      return fail(hr, "mapi: folder lookup");
    if (!next)
      if (HRESULT hr = db_->createFolder(storeId, at, name, FOLDER_GENERIC, "", true, &next);
          FAILED(hr))
        return fail(hr, "mapi: cannot make folder " + name);
    at = next;
  }
  // The class goes to the last folder of the path, not to parents made on the way, and it is also
  // set on a folder that existed before.
  if (!containerClass.empty())
    if (HRESULT hr = setFolderProps(at, {makeString(PR_CONTAINER_CLASS, containerClass)}); FAILED(hr))
      return fail(hr, "mapi: cannot set the folder's class");
  return at;
}

// The map is keyed by property id, so when an id occurs twice in props the later value is the one
// stored.
HRESULT StoreBuilder::setFolderProps(ObjectId folder, const std::vector<PropValue>& props) {
  PropMap set;
  for (const PropValue& p : props)
    set[PROP_ID(p.tag)] = heldValue(p);
  return db_->updateProps(folder, set, {});
}

// The default and anonymous rows are addressed by the fixed member numbers 0 and -1 and are
// modified. Anybody else is looked up in the directory and added as a new row under an entry id,
// so an unknown name fails before the ACL is touched.
HRESULT StoreBuilder::setPermission(ObjectId folder, const std::string& who, LONG rights) {
  AclChange change;
  change.rights = rights;
  if (iequals(who, "default") || iequals(who, "anonymous")) {
    change.flags = ROW_MODIFY;
    change.member = iequals(who, "default") ? 0 : -1;
  } else {
    DirectoryEntry member;
    if (HRESULT hr = entryOf(who, &member); FAILED(hr))
      return hr;
    change.flags = ROW_ADD;
    change.entryId = entryIdOf(member);
    change.name = member.text(PR_DISPLAY_NAME);
  }
  return db_->modifyAcl(folder, false, {change});
}

// Unlike setPermission(), this does not consult the directory: the entry id is made straight from
// the DN and the name is stored as given. It can thus produce a permission for somebody who has no
// directory entry.
HRESULT StoreBuilder::setStrandedPermission(ObjectId folder, const std::string& dn,
                                            const std::string& name, LONG rights) {
  AclChange change;
  change.flags = ROW_ADD;
  change.rights = rights;
  change.entryId = makeDirectoryEntryId({DT_MAILUSER, dn});
  change.name = name;
  return db_->modifyAcl(folder, false, {change});
}

// One message ready to be saved. The write member holds pointers to props, recipients and the
// elements of attachments in this same object, so the object must not be moved or copied after
// prepare(), and must live until saveMessages() returns.
struct StoreBuilder::PreparedMessage {
  PropMap props;
  std::vector<RecipientRow> recipients;
  std::vector<PropMap> attachments;
  MessageWrite write;
  bool softDeleted = false;
};

// Turns a description into properties, recipient rows and attachments without writing to the
// database; its only database calls are directory lookups. The order matters: defaults first, then
// the caller's properties over them, then the sizes, which need the final values. On failure *why
// may be left empty, and addMessages() then supplies a general text.
HRESULT StoreBuilder::prepare(ObjectId folder, ObjectId store, const MessageLayout& described,
                              PreparedMessage* prepared, std::string* why) {
  PropMap& props = prepared->props;
  ULONGLONG now = nowFileTimeTicks();
  // Zero means "not given". With neither time given both are the current time; with only created
  // given, modified equals it, so that an old message does not look freshly changed.
  ULONGLONG created = described.created ? described.created : now;
  ULONGLONG modified = described.modified ? described.modified : created;
  // Stores by property id, so a later put() of the same id replaces the earlier value. The
  // overrides further down depend on this.
  auto put = [&props](PropValue v) { props[PROP_ID(v.tag)] = heldValue(std::move(v)); };
  put(makeString(PR_SUBJECT, described.subject));
  if (!described.body.empty())
    put(makeString(PR_BODY, described.body));
  put(makeString(PR_MESSAGE_CLASS, described.messageClass));
  // The attachment bit here and PR_HASATTACH below both come from the same list, which keeps them
  // in agreement unless the caller's own properties override one of them.
  LONG flags = (described.read ? MSGFLAG_READ : 0) | (described.attachments.empty() ? 0 : MSGFLAG_HASATTACH) |
               (described.associated ? MSGFLAG_ASSOCIATED : 0);
  put(makeLong(PR_MESSAGE_FLAGS, flags));
  put(makeBool(PR_HASATTACH, !described.attachments.empty()));
  put(makeTime(PR_CREATION_TIME, created));
  put(makeTime(PR_LAST_MODIFICATION_TIME, modified));
  put(makeTime(PR_MESSAGE_DELIVERY_TIME, created));
  put(makeTime(PR_CLIENT_SUBMIT_TIME, created));
  put(makeBinary(PR_SEARCH_KEY, guidBytes(com::newGuid())));
  if (!described.from.empty()) {
    DirectoryEntry sender;
    if (HRESULT hr = entryOf(described.from, &sender); FAILED(hr)) {
      *why = "mapi: unknown sender " + described.from;
      return hr;
    }
    // The same person is written both as the sender and as the one represented, so both sets of
    // four properties name one directory entry. The sender has to be in the directory; a plain
    // outside address is refused, unlike for recipients.
    for (auto [name, type, address, id] :
         {std::tuple{PR_SENDER_NAME, PR_SENDER_ADDRTYPE, PR_SENDER_EMAIL_ADDRESS, PR_SENDER_ENTRYID},
          std::tuple{PR_SENT_REPRESENTING_NAME, PR_SENT_REPRESENTING_ADDRTYPE,
                     PR_SENT_REPRESENTING_EMAIL_ADDRESS, PR_SENT_REPRESENTING_ENTRYID}}) {
      put(makeString(name, sender.text(PR_DISPLAY_NAME)));
      put(makeString(type, "EX"));
      put(makeString(address, sender.dn));
      put(makeBinary(id, entryIdOf(sender)));
    }
  }
  std::vector<RecipientRow>& recipients = prepared->recipients;
  std::string displayTo;
  for (const RecipientLayout& r : described.recipients) {
    RecipientRow row;
    // Taken before the row is appended, so rows are numbered 0, 1, 2 in the order of the
    // description.
    row.rowId = static_cast<LONG>(recipients.size());
    DirectoryEntry entry;
    std::string name;
    if (SUCCEEDED(entryOf(r.who, &entry))) {
      name = entry.text(PR_DISPLAY_NAME);
      row.props = {makeString(PR_DISPLAY_NAME, name),
                   makeString(PR_ADDRTYPE, "EX"),
                   makeString(PR_EMAIL_ADDRESS, entry.dn),
                   makeBinary(PR_ENTRYID, entryIdOf(entry)),
                   makeLong(PR_DISPLAY_TYPE, static_cast<LONG>(entry.displayType)),
                   makeString(PR_SMTP_ADDRESS, entry.text(PR_SMTP_ADDRESS))};
    } else if (r.who.find('@') != std::string::npos) {
      name = r.who;
      OneOffEntryId oneOff{r.who, "SMTP", r.who};
      row.props = {makeString(PR_DISPLAY_NAME, r.who), makeString(PR_ADDRTYPE, "SMTP"),
                   makeString(PR_EMAIL_ADDRESS, r.who), makeBinary(PR_ENTRYID, makeOneOffEntryId(oneOff)),
                   makeLong(PR_DISPLAY_TYPE, DT_MAILUSER)};
    } else {
      *why = "mapi: unknown recipient " + r.who;
      return MAPI_E_NOT_FOUND;
    }
    row.props.push_back(makeLong(PR_RECIPIENT_TYPE, static_cast<LONG>(r.type)));
    // Only To recipients appear in the display line. For To "Ann", Cc "Bob" and To "Cy" it reads
    // "Ann; Cy".
    if (r.type == MAPI_TO)
      displayTo += (displayTo.empty() ? "" : "; ") + name;
    recipients.push_back(std::move(row));
  }
  put(makeString(PR_DISPLAY_TO, displayTo));
  // Applied after the defaults so that a description can replace any of them, such as the flags or
  // the delivery time. PR_MESSAGE_SIZE is the exception, as it is computed and stored afterwards.
  for (const PropValue& p : described.props)
    put(p);

  std::vector<PropMap>& attachmentProps = prepared->attachments;
  for (size_t n = 0; n < described.attachments.size(); ++n) {
    const AttachmentLayout& a = described.attachments[n];
    PropMap ap;
    auto aput = [&ap](PropValue v) { ap[PROP_ID(v.tag)] = heldValue(std::move(v)); };
    // With only a short name given, it also serves as the long name and display name. The reverse
    // does not hold: a long name alone leaves PR_ATTACH_FILENAME out.
    std::string longName = a.longFileName.empty() ? a.fileName : a.longFileName;
    aput(makeLong(PR_ATTACH_METHOD, a.method));
    aput(makeLong(PR_ATTACH_NUM, static_cast<LONG>(n)));
    aput(makeLong(PR_RENDERING_POSITION, -1));
    if (!a.fileName.empty())
      aput(makeString(PR_ATTACH_FILENAME, a.fileName));
    if (!longName.empty()) {
      aput(makeString(PR_ATTACH_LONG_FILENAME, longName));
      aput(makeString(PR_DISPLAY_NAME, longName));
      // The extension keeps its dot and starts at the last one: "report.v2.txt" gives ".txt". A
      // name without a dot gets no extension property.
      size_t dot = longName.find_last_of('.');
      if (dot != std::string::npos)
        aput(makeString(PR_ATTACH_EXTENSION, longName.substr(dot)));
    }
    if (!a.mimeType.empty())
      aput(makeString(PR_ATTACH_MIME_TAG, a.mimeType));
    aput(makeTime(PR_CREATION_TIME, created));
    aput(makeTime(PR_LAST_MODIFICATION_TIME, modified));
    // Data given in the description wins. generatedSize counts only when there is none, and
    // patternBytes() then supplies the content.
    std::uint64_t dataSize = a.data.empty() ? a.generatedSize : a.data.size();
    // Other attachment methods get no data property here, so their data and generatedSize are
    // ignored; content for them has to come through the attachment's own property list.
    if (a.method == static_cast<LONG>(ATTACH_BY_VALUE)) {
      HeldProp data;
      // The tag is set by hand for the staged case below, where the value itself holds no bytes.
      // In the inline case heldValue() replaces the whole object.
      data.value.tag = PR_ATTACH_DATA_BIN;
      if (dataSize <= StoreDatabase::kInlineLimit) {
        data = heldValue(makeBinary(PR_ATTACH_DATA_BIN,
                                    a.data.empty() ? patternBytes(0, static_cast<size_t>(dataSize))
                                                   : a.data));
      } else {
        // Large data goes through staged data a chunk at a time, as a stream's would.
        auto staged = std::make_shared<StagedData>();
        // The last piece is whatever remains, so a size of two and a half chunks makes two full
        // writes and one of half a chunk. The position is passed to patternBytes(), which keeps
        // the pattern running across chunk borders. Generated data is never held here as one
        // string.
        for (std::uint64_t at = 0; at < dataSize; at += StoreDatabase::kChunkSize) {
          size_t piece = static_cast<size_t>(std::min<std::uint64_t>(StoreDatabase::kChunkSize,
                                                                     dataSize - at));
          std::string bytes = a.data.empty() ? patternBytes(at, piece)
                                             : a.data.substr(static_cast<size_t>(at), piece);
          if (HRESULT hr = staged->write(at, bytes.data(), bytes.size()); FAILED(hr)) {
            *why = "mapi: attachment data";
            return hr;
          }
        }
        // The size has to be recorded beside the staged data, because the totals below use
        // held.size for a large property.
        data.size = dataSize;
        data.staged = std::move(staged);
      }
      ap[PROP_ID(PR_ATTACH_DATA_BIN)] = std::move(data);
    }
    // The caller's properties come after the data and can replace any of it, the data property
    // included. Only PR_ATTACH_SIZE is computed afterwards.
    for (const PropValue& p : a.props)
      aput(p);
    // Counted before PR_ATTACH_SIZE is put, so the default properties and the data are in the
    // total but the size property about to be added is not. The cap at 0x7FFFFFFF is there because
    // the property is a signed 32-bit number and a larger total would turn negative.
    std::uint64_t total = 0;
    for (const auto& [id, held] : ap)
      total += held.isLarge() ? held.size : valueSize(held.value);
    aput(makeLong(PR_ATTACH_SIZE, static_cast<LONG>(std::min<std::uint64_t>(total, 0x7FFFFFFF))));
    attachmentProps.push_back(std::move(ap));
  }
  // The message's size covers its own properties and those of its attachments, by now including
  // their PR_ATTACH_SIZE. Recipient rows are not counted. It is capped for the same reason as an
  // attachment's size.
  std::uint64_t size = 0;
  for (const auto& [id, held] : props)
    size += held.isLarge() ? held.size : valueSize(held.value);
  for (const PropMap& ap : attachmentProps)
    for (const auto& [id, held] : ap)
      size += held.isLarge() ? held.size : valueSize(held.value);
  put(makeLong(PR_MESSAGE_SIZE, static_cast<LONG>(std::min<std::uint64_t>(size, 0x7FFFFFFF))));

  // The pointers are taken only now, when the vectors have reached their final length. Had they
  // been taken inside the attachment loop, a later push_back could have moved the elements and
  // left earlier pointers dangling.
  MessageWrite& write = prepared->write;
  write.store = store;
  write.parent = folder;
  write.flags = (described.readOnly ? kFlagReadOnly : 0) | (described.associated ? kFlagAssociated : 0);
  write.props = &props;
  write.recipients = &recipients;
  for (size_t n = 0; n < attachmentProps.size(); ++n)
    write.attachments.push_back({0, static_cast<LONG>(n), false, &attachmentProps[n]});
  prepared->softDeleted = described.softDeleted;
  return S_OK;
}

// A batch of one, so single messages go through the same preparation, saving and deletion as many
// do.
Result<ObjectId> StoreBuilder::addMessage(ObjectId folder, const MessageLayout& described) {
  auto added = addMessages(folder, {described});
  if (!added)
    return added.failure();
  return added->front();
}

// Prepares every message before saving any, so an unknown sender or recipient in the last
// description means that none of the batch is stored. The ids come back in the order
// saveMessages() gives them, which is taken to be the order of the descriptions.
Result<std::vector<ObjectId>> StoreBuilder::addMessages(ObjectId folder,
                                                        const std::vector<MessageLayout>& messages) {
  // The folder's record is loaded to learn which store it belongs to, since each write names both.
  // It also catches a bad folder id before any work is done.
  ObjectRecord record;
  if (HRESULT hr = db_->loadRecord(folder, &record); FAILED(hr))
    return fail(hr, "mapi: no such folder");
  // Each prepared message sits behind its own unique_ptr because the writes point into it. When
  // this vector grows only the owning pointers move, and the messages stay at their addresses.
  std::vector<std::unique_ptr<PreparedMessage>> prepared;
  std::vector<MessageWrite> writes;
  for (const MessageLayout& described : messages) {
    auto message = std::make_unique<PreparedMessage>();
    std::string why;
    if (HRESULT hr = prepare(folder, record.store, described, message.get(), &why); FAILED(hr))
      return fail(hr, why.empty() ? "mapi: cannot prepare the message" : why);
    // Copying the write copies its pointers, which still lead into the prepared message. That is
    // why prepared has to outlive the saveMessages() call.
    writes.push_back(message->write);
    prepared.push_back(std::move(message));
  }
  std::vector<ObjectId> ids;
  if (HRESULT hr = db_->saveMessages(writes, &ids); FAILED(hr))
    return fail(hr, "mapi: cannot save the messages");
  // A message described as deleted is saved like the others and then taken out through
  // deleteMessages(), so it passes through the ordinary deletion. If that step fails, the error is
  // returned although the batch has been saved.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!prepared[i]->softDeleted)
      continue;
    bool partial = false;
    if (HRESULT hr = db_->deleteMessages(folder, {ids[i]}, false, &partial); FAILED(hr))
      return fail(hr, "mapi: cannot delete the message");
  }
  return ids;
}

// ================================================================================
// The description file

namespace {

// One line of the description, split but not yet interpreted. words[0] is the verb, and blank
// lines never become a statement, so it is present in each one buildFromText() keeps. The line
// number is kept for messages, since execution starts only after the whole text has been read.
struct Statement {
  int line = 0;
  std::vector<std::string> words;
  // Keyed by name, so a key repeated on a line keeps its last value. Properties are held in a list
  // instead and keep their order and repetitions.
  std::map<std::string, std::string> options;
  std::vector<std::pair<std::string, std::string>> props; // prop tag=value
  std::vector<std::string> flags;                         // words without "="
};

// Quotes may open and close anywhere in a word and are dropped: subject="a b" is the single word
// subject=a b, and "" alone is an empty word. On failure *error gets the reason without the line
// number, which the caller adds.
bool splitWords(std::string_view line, std::vector<std::string>* out, std::string* error) {
  out->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    // Tested only where a word would begin, so "#" starts a comment there and is ordinary text
    // elsewhere: a#b c #d gives the words a#b and c.
    if (i >= line.size() || line[i] == '#')
      break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      char c = line[i++];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      // A backslash counts only inside quotes and makes the next character literal, which is how a
      // quote gets into a value. There are no letter escapes: \n gives the letter n. Outside
      // quotes a backslash is kept as it is.
      if (quoted && c == '\\' && i < line.size()) {
        word += line[i++];
        continue;
      }
      word += c;
    }
    if (quoted) {
      *error = "unterminated quotes";
      return false;
    }
    out->push_back(std::move(word));
  }
  return true;
}

// Accepts a date alone, taken as midnight, or a date with hours, minutes and seconds. "2020-01-02"
// yields 3 fields and the full form 6; "2020-01-02T10:30" yields 5 and is refused. The time is
// read as UTC because SystemTimeToFileTime() applies no time zone, and that call also rejects
// values such as month 13.
bool parseDate(const std::string& text, ULONGLONG* ticks) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                      &second);
  if (n != 3 && n != 6)
    return false;
  SYSTEMTIME st{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0};
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft))
    return false;
  (void)tm;
  *ticks = fileTimeValue(ft);
  return true;
}

// Base 0 lets the text choose its notation: "16" and "0x10" both give 16, and a leading zero means
// octal, so "010" gives 8. Anything left over after the digits makes the text invalid.
bool parseNumber(const std::string& text, LONGLONG* out) {
  if (text.empty())
    return false;
  char* end = nullptr;
  // strtoll() sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno || *end)
    return false;
  *out = v;
  return true;
}

// The tag decides how the text is read: its low 16 bits are the property type. For 0x0037001F the
// type is 0x001F, PT_UNICODE, and the text is taken as it stands. Types without a case below,
// multi-valued ones among them, are refused.
bool parseProp(const std::string& tagText, const std::string& valueText, PropValue* out) {
  LONGLONG tag = 0;
  if (!parseNumber(tagText, &tag) || tag <= 0 || tag > 0xFFFFFFFFLL)
    return false;
  ULONG t = static_cast<ULONG>(tag);
  switch (PROP_TYPE(t)) {
  case PT_LONG:
  case PT_I2:
  case PT_I8: {
    LONGLONG v = 0;
    if (!parseNumber(valueText, &v))
      return false;
    out->tag = t;
    // Narrowing to LONG lets a 32-bit value be written in hex with its top bit set: 0xFFFFFFFF is
    // stored as -1 rather than 4294967295.
    out->integer = PROP_TYPE(t) == PT_LONG ? static_cast<LONG>(v) : v;
    return true;
  }
  case PT_BOOLEAN:
    if (valueText != "true" && valueText != "false")
      return false;
    *out = makeBool(t, valueText == "true");
    return true;
  case PT_SYSTIME: {
    ULONGLONG ticks = 0;
    if (!parseDate(valueText, &ticks))
      return false;
    *out = makeTime(t, ticks);
    return true;
  }
  // Two hex digits make a byte, in either case: "0aFF" gives the bytes 0A and FF. An odd length is
  // refused, and an empty text gives an empty value.
  case PT_BINARY: {
    if (valueText.size() % 2)
      return false;
    std::string bytes;
    for (size_t i = 0; i < valueText.size(); i += 2) {
      char* end = nullptr;
      std::string pair = valueText.substr(i, 2);
      long v = std::strtol(pair.c_str(), &end, 16);
      // strtol() also accepts a sign or a blank before the digits, so "-1" would pass as a pair.
      // Requiring a hex digit in first place shuts that out, while *end catches a bad second
      // character.
      if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0])))
        return false;
      bytes.push_back(static_cast<char>(v));
    }
    *out = makeBinary(t, bytes);
    return true;
  }
  case PT_STRING8:
  case PT_UNICODE:
    *out = makeString(t, valueText);
    return true;
  default:
    return false;
  }
}

// A role name, in any case, stands for a set of rights. Any other text has to be a number, which
// is used as the rights mask itself, so combinations without a role name can be written too.
bool parseRights(const std::string& text, LONG* rights) {
  static const std::map<std::string, LONG> kRoles = {
      {"none", 0},
      {"reviewer", static_cast<LONG>(frightsReadAny | frightsVisible)},
      {"author", static_cast<LONG>(frightsReadAny | frightsCreate | frightsEditOwned |
                                   frightsDeleteOwned | frightsVisible)},
      {"editor", static_cast<LONG>(frightsReadAny | frightsCreate | frightsEditOwned |
                                   frightsDeleteOwned | frightsEditAny | frightsDeleteAny |
                                   frightsVisible)},
      {"owner", static_cast<LONG>(ROLE_OWNER | frightsContact)}};
  auto it = kRoles.find(toLowerAscii(text));
  if (it != kRoles.end()) {
    *rights = it->second;
    return true;
  }
  LONGLONG v = 0;
  if (!parseNumber(text, &v))
    return false;
  *rights = static_cast<LONG>(v);
  return true;
}

} // namespace

// Works in three passes: split the whole text into statements, carry them out in order, then fill
// in the lists' members. A fault in quoting or in the form of a prop is thus found before the
// database is touched, but a statement that fails later leaves the effects of those before it. On
// failure *error names the line.
HRESULT StoreBuilder::buildFromText(std::string_view text, std::string* error) {
  std::vector<Statement> statements;
  int lineNumber = 0;
  size_t at = 0;
  // With <= the text after the last newline is read as a line as well. If the text ends in a
  // newline this gives one extra empty line, which is skipped below as having no words.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    // Text with Windows line ends leaves a carriage return on each line; without this it would
    // become part of the last word.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    Statement s;
    s.line = lineNumber;
    std::string why;
    std::vector<std::string> words;
    if (!splitWords(line, &words, &why)) {
      *error = "line " + std::to_string(lineNumber) + ": " + why;
      return MAPI_E_INVALID_PARAMETER;
    }
    if (words.empty())
      continue;
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      // The word after "prop" is split at its first "=", so the value may contain more of them. It
      // is consumed here so that it does not also count as an option. A "prop" that ends the line
      // has nothing to consume and is treated like any other word.
      if (w == "prop" && i + 1 < words.size()) {
        size_t eq = words[i + 1].find('=');
        if (eq == std::string::npos) {
          *error = "line " + std::to_string(lineNumber) + ": prop needs tag=value";
          return MAPI_E_INVALID_PARAMETER;
        }
        s.props.emplace_back(words[i + 1].substr(0, eq), words[i + 1].substr(eq + 1));
        ++i;
        continue;
      }
      size_t eq = w.find('=');
      // A word counts as key=value only if the part before "=" is a plain key.
      // "/o=Org/ou=Hub/cn=Recipients/cn=ann" has the key "/o", whose slash keeps the DN a
      // positional word, and a quoted title such as "total a=b" is kept whole by its blank. The
      // first word is exempt because it is the verb.
      if (i > 0 && eq != std::string::npos && eq > 0 &&
          w.substr(0, eq).find_first_of(" /") == std::string::npos)
        s.options[w.substr(0, eq)] = w.substr(eq + 1);
      else
        s.words.push_back(w);
    }
    statements.push_back(std::move(s));
  }

  // Every failure reported this way returns MAPI_E_INVALID_PARAMETER; the underlying cause
  // survives only in the text.
  auto failAt = [&](const Statement& s, const std::string& why) {
    *error = "line " + std::to_string(s.line) + ": " + why;
    return MAPI_E_INVALID_PARAMETER;
  };
  auto propsOf = [&](const Statement& s, std::vector<PropValue>* out) {
    for (const auto& [tag, value] : s.props) {
      PropValue p;
      if (!parseProp(tag, value, &p))
        return false;
      out->push_back(std::move(p));
    }
    return true;
  };
  // Looks for a bare word anywhere after the verb, so flags may stand in any position among the
  // words.
  auto has = [](const Statement& s, const char* word) {
    return std::find(s.words.begin() + 1, s.words.end(), word) != s.words.end();
  };

  // Holds pointers into statements, as pending does. They stay valid because that vector is
  // complete by now and is not changed again.
  std::vector<std::pair<const Statement*, std::vector<std::string>>> lists;
  struct Pending {
    const Statement* statement = nullptr;
    ObjectId folder = 0;
    MessageLayout described;
  } pending;
  // A message is held back until its to, cc, bcc and attach lines have been gathered, and is
  // stored here in one go. The statement pointer is saved before pending is reset, since the error
  // text needs the message's own line rather than the line that triggered the flush.
  auto flush = [&]() -> HRESULT {
    if (!pending.statement)
      return S_OK;
    auto added = addMessage(pending.folder, pending.described);
    const Statement* s = pending.statement;
    pending = Pending{};
    if (!added)
      return failAt(*s, "cannot add the message: " + added.detail());
    return S_OK;
  };

  for (const Statement& s : statements) {
    const std::string& verb = s.words[0];
    bool child = verb == "to" || verb == "cc" || verb == "bcc" || verb == "attach";
    // A statement that does not belong to a message ends the one being gathered. Storing it first
    // keeps the effects in the order of the text.
    if (!child)
      if (HRESULT hr = flush(); FAILED(hr))
        return hr;
    HRESULT hr = S_OK;
    if (verb == "organisation") {
      if (s.words.size() < 3)
        return failAt(s, "organisation <org> <site>");
      auto domain = s.options.find("domain");
      hr = setOrganisation(s.words[1], s.words[2], domain == s.options.end() ? "" : domain->second);
    } else if (verb == "server") {
      if (s.words.size() < 2)
        return failAt(s, "server <name>");
      hr = addServer(s.words[1]);
    } else if (verb == "user" || verb == "remote") {
      if (s.words.size() < 3)
        return failAt(s, verb + " <alias> <display name>");
      UserLayout user;
      user.alias = s.words[1];
      user.displayName = s.words[2];
      if (auto it = s.options.find("server"); it != s.options.end())
        user.server = it->second;
      if (auto it = s.options.find("smtp"); it != s.options.end())
        user.smtp = it->second;
      user.admin = has(s, "admin");
      user.mailbox = !has(s, "nomailbox");
      if (verb == "remote") {
        auto target = s.options.find("target");
        if (target == s.options.end())
          return failAt(s, "remote needs target=<address>");
        user.displayType = DT_REMOTE_MAILUSER;
        user.mailbox = false;
        user.targetAddress = "SMTP:" + target->second;
        user.smtp = target->second;
      }
      if (!propsOf(s, &user.props))
        return failAt(s, "a property value does not fit its tag");
      hr = addUser(user);
    } else if (verb == "list") {
      if (s.words.size() < 3)
        return failAt(s, "list <alias> <display name> <members>");
      // The list is stored without members at first, so that later statements can already refer to
      // it. The words from the fourth on are kept for the last pass, when all users exist.
      hr = addList(s.words[1], s.words[2], {});
      lists.emplace_back(&s, std::vector<std::string>(s.words.begin() + 3, s.words.end()));
    } else if (verb == "public") {
      auto server = s.options.find("server");
      hr = addPublicStore(server == s.options.end() ? "" : server->second);
    } else if (verb == "profile") {
      if (s.words.size() < 3)
        return failAt(s, "profile <name> <alias>");
      hr = addProfile(s.words[1], s.words[2]);
    } else if (verb == "folder" || verb == "acl" || verb == "message") {
      if (s.words.size() < 3)
        return failAt(s, verb + " <store> <path>");
      // The class option belongs to the folder only in a folder statement. In a message statement
      // it is the message's class and must not be set on the folder that holds it.
      auto cls = s.options.find("class");
      std::string folderClass = verb == "folder" && cls != s.options.end() ? cls->second : "";
      // All three verbs create the path if it is missing, so an acl or message line needs no
      // folder line before it.
      auto made = folder(s.words[1], s.words[2], folderClass);
      if (!made)
        return failAt(s, made.detail());
      if (verb == "folder") {
        std::vector<PropValue> props;
        if (!propsOf(s, &props))
          return failAt(s, "a property value does not fit its tag");
        if (!props.empty())
          hr = setFolderProps(made.value(), props);
      } else if (verb == "acl") {
        LONG rights = 0;
        // The rights are the fifth word, and the count is tested first so that words[4] is read
        // only when it exists.
        if (s.words.size() < 5 || !parseRights(s.words[4], &rights))
          return failAt(s, "acl <store> <path> <who> <rights>");
        hr = setPermission(made.value(), s.words[3], rights);
      } else {
        pending.statement = &s;
        pending.folder = made.value();
        MessageLayout& m = pending.described;
        auto opt = [&](const char* key, std::string* out) {
          if (auto it = s.options.find(key); it != s.options.end())
            *out = it->second;
        };
        opt("subject", &m.subject);
        opt("body", &m.body);
        opt("class", &m.messageClass);
        opt("from", &m.from);
        m.read = !has(s, "unread");
        m.readOnly = has(s, "readonly");
        m.associated = has(s, "associated");
        m.softDeleted = has(s, "deleted");
        // A missing date leaves the field as it was in the description, and prepare() supplies the
        // default for zero.
        for (auto [key, out] : {std::pair{"created", &m.created}, {"modified", &m.modified}})
          if (auto it = s.options.find(key); it != s.options.end() && !parseDate(it->second, out))
            return failAt(s, std::string("bad date for ") + key);
        if (!propsOf(s, &m.props))
          return failAt(s, "a property value does not fit its tag");
      }
    } else if (child) {
      // There is no open message if the first statement is a child, or if another kind of
      // statement has come between and flushed it.
      if (!pending.statement)
        return failAt(s, verb + " belongs to a message");
      if (s.words.size() < 2)
        return failAt(s, verb + " needs a value");
      if (verb == "attach") {
        AttachmentLayout a;
        a.fileName = s.words[1];
        if (auto it = s.options.find("long"); it != s.options.end())
          a.longFileName = it->second;
        if (auto it = s.options.find("mime"); it != s.options.end())
          a.mimeType = it->second;
        if (auto it = s.options.find("data"); it != s.options.end())
          a.data = it->second;
        // Gives an attachment a size without spelling out its content, which patternBytes()
        // generates. A data option that is not empty takes precedence, and the size is then
        // ignored.
        if (auto it = s.options.find("size"); it != s.options.end()) {
          LONGLONG size = 0;
          if (!parseNumber(it->second, &size) || size < 0)
            return failAt(s, "bad size");
          a.generatedSize = static_cast<std::uint64_t>(size);
        }
        if (auto it = s.options.find("method"); it != s.options.end()) {
          LONGLONG method = 0;
          if (!parseNumber(it->second, &method))
            return failAt(s, "bad method");
          a.method = static_cast<LONG>(method);
        }
        if (!propsOf(s, &a.props))
          return failAt(s, "a property value does not fit its tag");
        pending.described.attachments.push_back(std::move(a));
      } else {
        ULONG type = verb == "to" ? MAPI_TO : verb == "cc" ? MAPI_CC : MAPI_BCC;
        // One line can name several recipients, and all get the type of its verb: cc ann bob adds
        // two Cc rows.
        for (size_t i = 1; i < s.words.size(); ++i)
          pending.described.recipients.push_back({s.words[i], type});
      }
    } else {
      return failAt(s, "unknown statement '" + verb + "'");
    }
    if (FAILED(hr))
      return failAt(s, std::string("failed: ") + std::string(mapiErrorName(hr)));
  }
  // The last message has no later statement to push it out, so it is stored here.
  if (HRESULT hr = flush(); FAILED(hr))
    return hr;
  // Runs after all statements so that a list may name users, or other lists, that are described
  // below it. addList() stores the entry again and this time sets the members. An error in an
  // earlier statement returns before this point, which leaves the lists without these members.
  for (const auto& [s, members] : lists) {
    OrgEntry list;
    if (HRESULT hr = db_->findOrgEntryByDn(userDn(s->words[1]), &list); FAILED(hr))
      return failAt(*s, "list lost");
    if (HRESULT hr = addList(s->words[1], s->words[2], members); FAILED(hr))
      return failAt(*s, "a member is unknown");
  }
  return S_OK;
}

// ================================================================================
// Printing

namespace {

// Keyed by the full tag, type included, so an id that occurs with another type is not found.
// tagText() then prints the number alone.
const std::map<ULONG, const char*>& tagNames() {
  static const std::map<ULONG, const char*> names = {
      {PR_ATTACH_DATA_BIN, "PR_ATTACH_DATA_BIN"},
      {PR_ATTACH_EXTENSION, "PR_ATTACH_EXTENSION"},
      {PR_ATTACH_FILENAME, "PR_ATTACH_FILENAME"},
      {PR_ATTACH_LONG_FILENAME, "PR_ATTACH_LONG_FILENAME"},
      {PR_ATTACH_PATHNAME, "PR_ATTACH_PATHNAME"},
      {PR_ATTACH_METHOD, "PR_ATTACH_METHOD"},
      {PR_ATTACH_MIME_TAG, "PR_ATTACH_MIME_TAG"},
      {PR_ATTACH_NUM, "PR_ATTACH_NUM"},
      {PR_ATTACH_SIZE, "PR_ATTACH_SIZE"},
      {PR_ATTACH_RENDERING, "PR_ATTACH_RENDERING"},
      {PR_ATTACH_CONTENT_ID, "PR_ATTACH_CONTENT_ID"},
      {PR_ATTACH_CONTENT_LOCATION, "PR_ATTACH_CONTENT_LOCATION"},
      {PR_RENDERING_POSITION, "PR_RENDERING_POSITION"},
      {PR_DISPLAY_NAME, "PR_DISPLAY_NAME"},
      {PR_CREATION_TIME, "PR_CREATION_TIME"},
      {PR_LAST_MODIFICATION_TIME, "PR_LAST_MODIFICATION_TIME"},
  };
  return names;
}

std::string formatValue(const PropValue& v) {
  char buffer[64];
  switch (v.type()) {
  case PT_I2:
  case PT_LONG:
    // The hex half goes through ULONG so that a negative number shows 8 digits instead of 16: -1
    // prints as "-1 (0xFFFFFFFF)".
    std::snprintf(buffer, sizeof buffer, "%lld (0x%08llX)", static_cast<long long>(v.integer),
                  static_cast<unsigned long long>(static_cast<ULONG>(v.integer)));
    return buffer;
  case PT_I8:
  case PT_CURRENCY:
    return std::to_string(v.integer);
  case PT_BOOLEAN:
    return v.integer ? "true" : "false";
  case PT_ERROR:
    return std::string("error ") + std::string(mapiErrorName(static_cast<HRESULT>(v.integer)));
  case PT_SYSTIME: {
    std::time_t t = timeTFromFileTimeValue(static_cast<std::uint64_t>(v.integer));
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
  }
  case PT_STRING8:
  case PT_UNICODE: {
    std::string out = "\"";
    // Quotes and backslashes get a backslash in front, and control characters are written as hex,
    // so a value stays on one output line: a newline prints as \x0A. The cast to unsigned char
    // keeps bytes from 0x80 up from being taken for negative numbers and escaped.
    for (char c : stringOf(v)) {
      if (c == '"' || c == '\\')
        out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) {
        std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned char>(c));
        out += buffer;
        continue;
      }
      out += c;
    }
    return out + "\"";
  }
  case PT_BINARY:
  case PT_CLSID: {
    std::string out;
    // Long values are cut to 32 bytes: a value of 40 bytes prints 64 hex digits followed by "...
    // (40 bytes)".
    size_t shown = std::min<size_t>(v.bytes.size(), 32);
    for (size_t i = 0; i < shown; ++i) {
      std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(v.bytes[i]));
      out += buffer;
    }
    if (shown < v.bytes.size())
      out += "... (" + std::to_string(v.bytes.size()) + " bytes)";
    return out.empty() ? "(empty)" : out;
  }
  default:
    if (v.isMultiValued())
      return "[" + std::to_string(v.count()) + " values]";
    return "?";
  }
}

std::string tagText(ULONG tag) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", tag);
  auto it = tagNames().find(tag);
  return it == tagNames().end() ? std::string(buffer) : std::string(buffer) + " " + it->second;
}

// Gives an empty string both for a missing property and for a large one, whose bytes are not in
// the held value, so callers cannot tell the two apart.
std::string text(const PropMap& props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  return it == props.end() || it->second.isLarge() ? std::string() : stringOf(it->second.value);
}

LONGLONG number(const PropMap& props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  return it == props.end() ? 0 : it->second.value.integer;
}

// Prints one folder, then its messages if asked for, then its subfolders through recursion,
// appending to *out and indenting by two blanks a level. An error part way returns at once and
// leaves what was printed so far in *out.
HRESULT printFolder(StoreDatabase& db, ObjectId id, int depth, bool messages, bool attachments,
                    std::string* out) {
  ObjectRecord record;
  PropMap props;
  if (HRESULT hr = db.loadObject(id, &record, &props); FAILED(hr))
    return hr;
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  // The counts start at zero because the results of the two calls are not looked at; a count that
  // cannot be had prints as none.
  LONG live = 0, deleted = 0;
  db.countChildren(id, ObjectKind::Message, kStateLive, std::nullopt, false, &live);
  db.countChildren(id, ObjectKind::Message, kStateSoftDeleted, std::nullopt, false, &deleted);
  *out += indent + "folder \"" + text(props, PR_DISPLAY_NAME) + "\"";
  if (std::string cls = text(props, PR_CONTAINER_CLASS); !cls.empty())
    *out += " class=" + cls;
  *out += " messages=" + std::to_string(live);
  if (deleted)
    *out += " deleted=" + std::to_string(deleted);
  if (record.state == kStateSoftDeleted)
    *out += " (soft-deleted)";
  *out += "\n";
  // The attachments switch asks for full detail in general: besides attachment properties it turns
  // on the folder's properties and its permissions.
  if (attachments) {
    // The folder's own marks: every property but its name, class and times.
    for (const auto& [propId, held] : props) {
      if (propId == PROP_ID(PR_DISPLAY_NAME) || propId == PROP_ID(PR_CONTAINER_CLASS) ||
          propId == PROP_ID(PR_CREATION_TIME) || propId == PROP_ID(PR_LAST_MODIFICATION_TIME))
        continue;
      *out += indent + "  " + tagText(held.value.tag) + " = " +
              (held.isLarge() ? "(" + std::to_string(held.size) + " bytes)" : formatValue(held.value)) +
              "\n";
    }
    // Permissions are extra detail: if they cannot be loaded the folder is printed without them.
    // Entries that grant nothing are left out.
    std::vector<AclEntry> acl;
    if (SUCCEEDED(db.loadAcl(id, &acl)))
      for (const AclEntry& entry : acl)
        if (entry.rights)
          *out += indent + "  permission \"" + entry.name + "\" " + formatValue(makeLong(PR_MEMBER_RIGHTS, entry.rights)) + "\n";
  }
  if (messages) {
    std::vector<ObjectRecord> items;
    // A state of -1 puts no limit on the state, so soft-deleted messages are listed too and are
    // marked as such below. The subfolders are listed in the same way.
    if (HRESULT hr = db.listChildren(id, ObjectKind::Message, -1, std::nullopt, &items); FAILED(hr))
      return hr;
    for (const ObjectRecord& item : items) {
      LoadedMessage m;
      if (HRESULT hr = db.loadMessage(item.id, &m); FAILED(hr))
        return hr;
      char flags[16];
      std::snprintf(flags, sizeof flags, "0x%08llX",
                    static_cast<unsigned long long>(number(m.props, PR_MESSAGE_FLAGS)));
      *out += indent + "  message \"" + text(m.props, PR_SUBJECT) + "\" class=" +
              text(m.props, PR_MESSAGE_CLASS);
      if (std::string from = text(m.props, PR_SENDER_NAME); !from.empty())
        *out += " from=\"" + from + "\"";
      *out += std::string(" flags=") + flags +
              " size=" + std::to_string(number(m.props, PR_MESSAGE_SIZE)) +
              " recipients=" + std::to_string(m.recipients.size()) +
              " attachments=" + std::to_string(m.attachments.size());
      if (item.state == kStateSoftDeleted)
        *out += " soft-deleted";
      if (item.flags & kFlagReadOnly)
        *out += " read-only";
      if (item.flags & kFlagAssociated)
        *out += " associated";
      *out += "\n";
      for (const RecipientRow& row : m.recipients) {
        std::string name, address, type;
        // A row without a recipient type is shown as "to".
        LONG kind = MAPI_TO;
        for (const PropValue& p : row.props) {
          if (PROP_ID(p.tag) == PROP_ID(PR_DISPLAY_NAME))
            name = stringOf(p);
          else if (PROP_ID(p.tag) == PROP_ID(PR_EMAIL_ADDRESS))
            address = stringOf(p);
          else if (PROP_ID(p.tag) == PROP_ID(PR_ADDRTYPE))
            type = stringOf(p);
          else if (p.tag == PR_RECIPIENT_TYPE)
            kind = static_cast<LONG>(p.integer);
        }
        const char* kindName = kind == MAPI_CC ? "cc" : kind == MAPI_BCC ? "bcc" : "to";
        *out += indent + "    " + kindName + " \"" + name + "\" " + type + ":" + address + "\n";
      }
      for (const LoadedAttachment& a : m.attachments) {
        std::uint64_t dataSize = 0;
        // A large value keeps its length beside it, while a small one is measured by its bytes. An
        // attachment without the data property shows 0.
        if (auto d = a.props.find(PROP_ID(PR_ATTACH_DATA_BIN)); d != a.props.end())
          dataSize = d->second.isLarge() ? d->second.size : d->second.value.bytes.size();
        std::string name = text(a.props, PR_ATTACH_LONG_FILENAME);
        if (name.empty())
          name = text(a.props, PR_ATTACH_FILENAME);
        *out += indent + "    attachment " + std::to_string(a.record.num) + " \"" + name +
                "\" method=" + std::to_string(number(a.props, PR_ATTACH_METHOD)) +
                " data=" + std::to_string(dataSize) + "\n";
        if (!attachments)
          continue;
        for (const auto& [propId, held] : a.props) {
          // The data is skipped because its size is already on the attachment's own line.
          if (propId == PROP_ID(PR_ATTACH_DATA_BIN))
            continue;
          *out += indent + "      " + tagText(held.value.tag) + " = " +
                  (held.isLarge() ? "(" + std::to_string(held.size) + " bytes)"
                                  : formatValue(held.value)) +
                  "\n";
        }
      }
    }
  }
  std::vector<ObjectRecord> children;
  if (HRESULT hr = db.listChildren(id, ObjectKind::Folder, -1, std::nullopt, &children); FAILED(hr))
    return hr;
  // The limit bounds the recursion. Printing starts at depth 1, so a folder at depth 64 is still
  // shown but its subfolders are left out without a note.
  for (const ObjectRecord& child : children)
    if (depth < 64)
      if (HRESULT hr = printFolder(db, child.id, depth + 1, messages, attachments, out); FAILED(hr))
        return hr;
  return S_OK;
}

} // namespace

// An empty store name prints every store. Otherwise it is compared, ignoring case, with the
// owner's alias, the display name and the mailbox DN, and "public" selects the public store. All
// matches are printed, not just the first.
HRESULT printStores(StoreDatabase& db, const std::string& store, bool messages, bool attachments,
                    std::string* out) {
  out->clear();
  std::vector<StoreInfo> stores;
  if (HRESULT hr = db.listStores(&stores); FAILED(hr))
    return hr;
  bool any = false;
  for (const StoreInfo& info : stores) {
    bool isPublic = info.kind == StoreKind::Public;
    // The alias is what follows the last "=": a DN ending in "/cn=Recipients/cn=ann" gives "ann".
    // Without an "=" find_last_of() returns npos, which plus one wraps to 0, so the whole text is
    // used.
    std::string alias = info.mailboxDn.substr(info.mailboxDn.find_last_of('=') + 1);
    if (!store.empty() && !(isPublic && iequals(store, "public")) && !iequals(store, alias) &&
        !iequals(store, info.displayName) && !iequals(store, info.mailboxDn))
      continue;
    any = true;
    *out += "store \"" + info.displayName + "\" " + (isPublic ? "public" : "private");
    if (!isPublic)
      *out += " mailbox=" + info.mailboxDn;
    *out += " server=" + info.server + "\n";
    std::vector<ObjectRecord> roots;
    if (HRESULT hr = db.listChildren(info.id, ObjectKind::Folder, kStateLive, std::nullopt, &roots);
        FAILED(hr))
      return hr;
    for (const ObjectRecord& root : roots)
      if (HRESULT hr = printFolder(db, root.id, 1, messages, attachments, out); FAILED(hr))
        return hr;
  }
  // Finding nothing is an error only when a particular store was asked for; an empty database
  // printed without a filter is a success with no output.
  return any || store.empty() ? S_OK : MAPI_E_NOT_FOUND;
}

} // namespace platform::mapi
