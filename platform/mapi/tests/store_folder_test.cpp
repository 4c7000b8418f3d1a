// platform/mapi/tests/store_folder_test.cpp - stores, folder trees, contents, permissions

#include "mapi_test_support.h"

#include "platform/mapi/store_impl.h"

#include <algorithm>

namespace platform::mapi::testing {
namespace {

// Takes one cell of each row as text, in table order, so a comparison with a list of names checks
// the order too. `column` counts within the tag list given to allRows, and each row must have more
// than `column` cells, as the index is not checked.
std::vector<std::string> names(const std::vector<std::vector<PropValue>>& rows, size_t column = 0) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    out.push_back(stringOf(row[column]));
  return out;
}

// Returns a copy of the cell's bytes, so the id can be used after the rows are gone. An entry id
// is counted binary and may hold zero bytes, which is why its length has to come from size().
std::string entryIdOfRow(const std::vector<PropValue>& row, size_t column) {
  return row[column].bytes;
}

// Gives a view into `id`, not a copy: the string must stay alive and unchanged while the pointer
// is in use. The cast drops const because the MAPI calls take a non-const pointer; the length is
// passed apart, as id.size().
LPENTRYID asEntry(const std::string& id) {
  return reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data()));
}

// Each test starts with alice logged on and her own mailbox open. Other users and other stores are
// opened inside the tests that need them.
class FolderTest : public OrgFixture {
protected:
  // The base fixture is set up before the logon. If the store does not open, the ASSERT is a fatal
  // failure in SetUp, and googletest then skips the test body, so tests may use store_ without
  // checking it.
  void SetUp() override {
    OrgFixture::SetUp();
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    ASSERT_TRUE(store_);
  }
  // Releases in the reverse order of SetUp: the store before the session it was opened through,
  // and both before the base fixture is torn down.
  void TearDown() override {
    store_.reset();
    session_.reset();
    OrgFixture::TearDown();
  }

  // An entry id of no bytes stands for the store's root folder in IMsgStore::OpenEntry. EXPECT is
  // used because ASSERT can stand only in a function returning void; a failed open gives back an
  // empty pointer.
  ComPtr<IMAPIFolder> root() {
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    EXPECT_EQ(store_->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type,
                                reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    return folder;
  }

  // Makes and saves a message, then returns its entry id for later deletes, copies and opens. The
  // message joins the folder's contents with SaveChanges, not with CreateMessage.
  std::string addMessage(IMAPIFolder* folder, const char* subject) {
    ComPtr<IMessage> message;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, message.put()), S_OK);
    EXPECT_EQ(setText(message.get(), PR_SUBJECT, subject), S_OK);
    // A KEEP_OPEN flag is needed because the object is asked for its entry id after the save; a
    // save without one would leave it unusable.
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READONLY), S_OK);
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    // The id is copied by its byte count before the buffer that owns it is freed.
    std::string out(reinterpret_cast<char*>(id->Value.bin.lpb), id->Value.bin.cb);
    MAPIFreeBuffer(id);
    return out;
  }

  // `flags` chooses the view: 0 lists the live messages, SHOW_SOFT_DELETES the deleted ones still
  // kept. If the table does not open, the EXPECT records it and an empty list comes back instead
  // of a null pointer being read.
  std::vector<std::string> subjects(IMAPIFolder* folder, ULONG flags = 0) {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(flags, table.put()), S_OK);
    return table ? names(allRows(table.get(), {PR_SUBJECT})) : std::vector<std::string>{};
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
};

TEST_F(FolderTest, AMailboxHasItsStandardFoldersAndStoreProperties) {
  ComPtr<IMAPITable> hierarchy;
  // Without CONVENIENT_DEPTH the table holds just the root's direct children, and the comparison
  // below fixes both their names and their order.
  ASSERT_EQ(root()->GetHierarchyTable(0, hierarchy.put()), S_OK);
  EXPECT_EQ(names(allRows(hierarchy.get(), {PR_DISPLAY_NAME})),
            (std::vector<std::string>{"Top of Information Store", "Views", "Common Views", "Finder",
                                      "Freebusy Data"}));
  ComPtr<IMAPIFolder> ipm = folderByTag(store_.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPITable> deep;
  // CONVENIENT_DEPTH lists the folders below the children as well, each with its level in
  // PR_DEPTH. Inbox is not among the five direct children above, so with those at level 1 it is
  // expected at level 2.
  ASSERT_EQ(root()->GetHierarchyTable(CONVENIENT_DEPTH, deep.put()), S_OK);
  auto rows = allRows(deep.get(), {PR_DISPLAY_NAME, PR_DEPTH});
  auto inboxRow = std::find_if(rows.begin(), rows.end(),
                               [](const auto& row) { return stringOf(row[0]) == "Inbox"; });
  // This must end the test when Inbox is absent, since the next line would read through the end
  // iterator.
  ASSERT_NE(inboxRow, rows.end());
  EXPECT_EQ((*inboxRow)[1].integer, 2);
  EXPECT_EQ(textProp(ipm.get(), PR_DISPLAY_NAME), "Top of Information Store");
  EXPECT_EQ(textProp(folderByTag(store_.get(), PR_IPM_OUTBOX_ENTRYID).get(), PR_DISPLAY_NAME), "Outbox");
  EXPECT_EQ(textProp(folderByTag(store_.get(), PR_IPM_WASTEBASKET_ENTRYID).get(), PR_DISPLAY_NAME),
            "Deleted Items");
  EXPECT_EQ(textProp(store_.get(), PR_MAILBOX_OWNER_NAME), "Alice Able");
  // The bit that marks a public store has to be clear on a mailbox;
  // AdministrativePrivilegeOpensAnyMailbox checks that the public store has it set.
  EXPECT_EQ(longProp(store_.get(), PR_STORE_SUPPORT_MASK) & STORE_PUBLIC_FOLDERS, 0);
  // The receive folder of every IPM class is the inbox.
  ULONG cb = 0;
  // GetReceiveFolder allocates both the id and the class string, and the caller frees each with
  // MAPIFreeBuffer, as at the end of the test.
  LPENTRYID id = nullptr;
  LPTSTR explicitClass = nullptr;
  ASSERT_EQ(store_->GetReceiveFolder(const_cast<LPSTR>("IPM.Note.Special"), 0, &cb, &id,
                                     &explicitClass),
            S_OK);
  // The class returned is the registered one that matched, not the one asked for:
  // "IPM.Note.Special" falls back by its prefix to "IPM".
  EXPECT_STREQ(explicitClass, "IPM");
  ULONG same = 0;
  LPSPropValue inboxId = nullptr;
  ASSERT_EQ(HrGetOneProp(inbox(store_.get()).get(), PR_ENTRYID, &inboxId), S_OK);
  // Ids are compared through the store, not byte by byte, because MAPI lets two different byte
  // strings name one object.
  ASSERT_EQ(store_->CompareEntryIDs(cb, id, inboxId->Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(inboxId->Value.bin.lpb), 0, &same),
            S_OK);
  EXPECT_TRUE(same);
  MAPIFreeBuffer(inboxId);
  MAPIFreeBuffer(id);
  MAPIFreeBuffer(explicitClass);
}

// Folder names are unique without regard to case, and a folder's property changes need no save.
// Both are checked through a second object: `again` for the name, `seen` for the property.
TEST_F(FolderTest, FoldersAreCreatedOnceAndTheirPropertiesWrittenAtOnce) {
  ComPtr<IMAPIFolder> ipm = folderByTag(store_.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> projects;
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Projects"), nullptr, nullptr, 0,
                              projects.put()),
            S_OK);
  ComPtr<IMAPIFolder> again;
  // "PROJECTS" differs from "Projects" in case alone and still collides.
  EXPECT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("PROJECTS"), nullptr, nullptr, 0,
                              again.put()),
            MAPI_E_COLLISION);
  // With OPEN_IF_EXISTS the same clash opens the existing folder. S_OK alone would not prove that,
  // so the two entry ids are compared below.
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("projects"), nullptr, nullptr,
                              OPEN_IF_EXISTS, again.put()),
            S_OK);
  ULONG same = 0;
  LPSPropValue a = nullptr, b = nullptr;
  ASSERT_EQ(HrGetOneProp(projects.get(), PR_ENTRYID, &a), S_OK);
  ASSERT_EQ(HrGetOneProp(again.get(), PR_ENTRYID, &b), S_OK);
  ASSERT_EQ(session_->CompareEntryIDs(a->Value.bin.cb, reinterpret_cast<LPENTRYID>(a->Value.bin.lpb),
                                      b->Value.bin.cb, reinterpret_cast<LPENTRYID>(b->Value.bin.lpb),
                                      0, &same),
            S_OK);
  EXPECT_TRUE(same);
  // Copied out before the buffers are freed, because the id is used again to open the folder in
  // the second session.
  std::string id(reinterpret_cast<char*>(a->Value.bin.lpb), a->Value.bin.cb);
  MAPIFreeBuffer(a);
  MAPIFreeBuffer(b);
  // A folder property is in the store as soon as it is set (no SaveChanges).
  ASSERT_EQ(setLong(projects.get(), PROP_TAG(PT_LONG, 0x64A9), 5), S_OK);
  // A second logon gives its own session and store object, so the value read back comes through
  // the store and not from what `projects` holds in memory.
  ComPtr<IMAPISession> other = logon("alice");
  ComPtr<IMsgStore> otherStore = privateStore(other.get());
  ComPtr<IMAPIFolder> seen;
  ULONG type = 0;
  ASSERT_EQ(otherStore->OpenEntry(static_cast<ULONG>(id.size()), asEntry(id), nullptr, 0, &type,
                                  reinterpret_cast<LPUNKNOWN*>(seen.put())),
            S_OK);
  // OpenEntry hands back an untyped pointer through the cast, so the reported type is what shows
  // that using `seen` as a folder is right.
  EXPECT_EQ(type, MAPI_FOLDER);
  EXPECT_EQ(longProp(seen.get(), PROP_TAG(PT_LONG, 0x64A9)), 5);
  EXPECT_EQ(longProp(ipm.get(), PR_SUBFOLDERS, 0) != 0, true);
}

// Follows one message through two stages: a plain delete hides it but keeps it, and a hard delete
// removes it for good.
TEST_F(FolderTest, DeletedMessagesAreKeptUntilHardDeleted) {
  ComPtr<IMAPIFolder> in = inbox(store_.get());
  std::string keep = addMessage(in.get(), "keep");
  std::string drop = addMessage(in.get(), "drop");
  // `bin` points into `drop`, and `list` points at `bin`. All three must stay unchanged until the
  // hard delete below, which uses the same list.
  SBinary bin{static_cast<ULONG>(drop.size()), reinterpret_cast<LPBYTE>(drop.data())};
  ENTRYLIST list{1, &bin};
  ASSERT_EQ(in->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  EXPECT_EQ(subjects(in.get()), std::vector<std::string>{"keep"});
  // The flag replaces the view instead of widening it: the table shows "drop" and leaves out the
  // live "keep".
  EXPECT_EQ(subjects(in.get(), SHOW_SOFT_DELETES), std::vector<std::string>{"drop"});
  ComPtr<IMessage> hidden;
  ULONG type = 0;
  EXPECT_EQ(in->OpenEntry(bin.cb, asEntry(drop), nullptr, 0, &type,
                          reinterpret_cast<LPUNKNOWN*>(hidden.put())),
            MAPI_E_NOT_FOUND);
  // The id stays valid after a soft delete, but opening it needs the same flag as listing it; the
  // plain open above reports it as not found.
  EXPECT_EQ(in->OpenEntry(bin.cb, asEntry(drop), nullptr, SHOW_SOFT_DELETES, &type,
                          reinterpret_cast<LPUNKNOWN*>(hidden.put())),
            S_OK);
  EXPECT_EQ(textProp(hidden.get(), PR_SUBJECT), "drop");
  // Lets go of the message before it is removed, so that no open object refers to it during the
  // hard delete.
  hidden.reset();
  // A hard delete also takes a message that is already soft-deleted, so the list needs no change.
  ASSERT_EQ(in->DeleteMessages(&list, 0, nullptr, DELETE_HARD_DELETE), S_OK);
  EXPECT_TRUE(subjects(in.get(), SHOW_SOFT_DELETES).empty());
  // An id of another folder's message is passed over with a warning.
  ComPtr<IMAPIFolder> drafts;
  ASSERT_EQ(folderByTag(store_.get(), PR_IPM_SUBTREE_ENTRYID)
                ->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Other"), nullptr, nullptr, 0,
                               drafts.put()),
            S_OK);
  SBinary keepBin{static_cast<ULONG>(keep.size()), reinterpret_cast<LPBYTE>(keep.data())};
  ENTRYLIST keepList{1, &keepBin};
  // `keep` lies in the inbox, not in this folder. The result is a MAPI_W_ code, which SUCCEEDED()
  // accepts, so the test compares the exact value; the next line shows that the message is still
  // in the inbox.
  EXPECT_EQ(drafts->DeleteMessages(&keepList, 0, nullptr, 0), MAPI_W_PARTIAL_COMPLETION);
  EXPECT_EQ(subjects(in.get()), std::vector<std::string>{"keep"});
}

TEST_F(FolderTest, MessagesAreCopiedAndMovedAndFoldersDeleted) {
  ComPtr<IMAPIFolder> in = inbox(store_.get());
  ComPtr<IMAPIFolder> ipm = folderByTag(store_.get(), PR_IPM_SUBTREE_ENTRYID);
  ComPtr<IMAPIFolder> archive;
  ASSERT_EQ(ipm->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Archive"), nullptr, nullptr, 0,
                              archive.put()),
            S_OK);
  std::string one = addMessage(in.get(), "one");
  std::string two = addMessage(in.get(), "two");
  SBinary bins[2] = {{static_cast<ULONG>(one.size()), reinterpret_cast<LPBYTE>(one.data())},
                     {static_cast<ULONG>(two.size()), reinterpret_cast<LPBYTE>(two.data())}};
  // One list for each call, so the copy and the move act on different messages: "one" ends up in
  // both folders and "two" in the archive alone.
  ENTRYLIST first{1, &bins[0]};
  ASSERT_EQ(in->CopyMessages(&first, nullptr, archive.get(), 0, nullptr, 0), S_OK);
  ENTRYLIST second{1, &bins[1]};
  ASSERT_EQ(in->CopyMessages(&second, nullptr, archive.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_EQ(subjects(in.get()), std::vector<std::string>{"one"});
  auto archived = subjects(archive.get());
  // The archive's row order is not part of what is checked, so the subjects are sorted before the
  // comparison.
  std::sort(archived.begin(), archived.end());
  EXPECT_EQ(archived, (std::vector<std::string>{"one", "two"}));
  // An empty id means the root for OpenEntry, but DeleteFolder must refuse it instead of taking it
  // for some folder.
  EXPECT_EQ(ipm->DeleteFolder(0, nullptr, 0, nullptr, 0), MAPI_E_INVALID_ENTRYID);
  LPSPropValue archiveId = nullptr;
  ASSERT_EQ(HrGetOneProp(archive.get(), PR_ENTRYID, &archiveId), S_OK);
  // Without DEL_MESSAGES a folder that holds messages is refused. The archive has two at this
  // point, and the refusal must leave it in place for the next call.
  EXPECT_EQ(ipm->DeleteFolder(archiveId->Value.bin.cb,
                              reinterpret_cast<LPENTRYID>(archiveId->Value.bin.lpb), 0, nullptr, 0),
            MAPI_E_HAS_MESSAGES);
  // DEL_MESSAGES permits the contents to go with the folder, and DELETE_HARD_DELETE asks for
  // removal instead of a soft delete.
  EXPECT_EQ(ipm->DeleteFolder(archiveId->Value.bin.cb,
                              reinterpret_cast<LPENTRYID>(archiveId->Value.bin.lpb), 0, nullptr,
                              DEL_MESSAGES | DELETE_HARD_DELETE),
            S_OK);
  MAPIFreeBuffer(archiveId);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(ipm->GetHierarchyTable(0, table.put()), S_OK);
  auto left = names(allRows(table.get(), {PR_DISPLAY_NAME}));
  EXPECT_EQ(std::count(left.begin(), left.end(), "Archive"), 0);
}

// Bob goes through the same steps before and after alice grants him rights: first he is refused
// the contents, then he may read but not write, and he may not edit the permission list.
TEST_F(FolderTest, PermissionsDecideWhatOtherUsersMay) {
  ComPtr<IMAPIFolder> in = inbox(store_.get());
  addMessage(in.get(), "private mail");
  // Bob opens alice's mailbox without administrative privilege.
  ComPtr<IMAPISession> bob = logon("bob");
  ComPtr<IMsgStore> bobStore = privateStore(bob.get());
  ComPtr<IExchangeManageStore> manage;
  ASSERT_EQ(bobStore->QueryInterface(IID_IExchangeManageStore, manage.putVoid()), S_OK);
  // The store is named by the server's distinguished name with the private database's name added,
  // and the mailbox by its owner's distinguished name.
  std::string server = builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB";
  std::string mailbox = builder_->userDn("alice");
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  // Flags 0 ask for no administrative privilege. Neither making the id nor opening the store is
  // refused here; the permissions take effect at the folder's contents.
  ASSERT_EQ(manage->CreateStoreEntryID(server.data(), mailbox.data(), 0, &cb, &id), S_OK);
  ComPtr<IMsgStore> aliceForBob;
  ASSERT_EQ(bob->OpenMsgStore(0, cb, id, nullptr, MAPI_BEST_ACCESS, aliceForBob.put()), S_OK);
  MAPIFreeBuffer(id);
  ComPtr<IMAPIFolder> bobsView = inbox(aliceForBob.get());
  ComPtr<IMAPITable> denied;
  EXPECT_EQ(bobsView->GetContentsTable(0, denied.put()), MAPI_E_NO_ACCESS);
  // Alice's permission list: Default and Anonymous; bob as a reviewer comes between them.
  ComPtr<IExchangeModifyTable> acl;
  ASSERT_EQ(in->OpenProperty(PR_ACL_TABLE, &IID_IExchangeModifyTable, 0, MAPI_DEFERRED_ERRORS,
                             reinterpret_cast<LPUNKNOWN*>(acl.put())),
            S_OK);
  ComPtr<IMAPITable> before;
  ASSERT_EQ(acl->GetTable(0, before.put()), S_OK);
  auto rows = allRows(before.get(), {PR_MEMBER_ID, PR_MEMBER_NAME});
  ASSERT_EQ(rows.size(), 2u);
  // Member ids 0 and -1 are the fixed ones of Default and Anonymous. A named member gets a
  // positive id, 1 for bob below.
  EXPECT_EQ(rows[0][0].integer, 0);
  EXPECT_EQ(rows[1][0].integer, -1);
  DirectoryEntry bobEntry;
  ASSERT_EQ(directoryFor(machine_->root())->findByDn(builder_->userDn("bob"), &bobEntry), S_OK);
  // Must outlive both ModifyTable calls that use `mods`, because the row added below points into
  // this string.
  std::string bobId = entryIdOf(bobEntry);
  // A new member is given by entry id and rights, with no member id or name. The store supplies
  // those: the table read afterwards shows id 1 and "Bob Baker".
  SPropValue add[2] = {{PR_ENTRYID, 0, {}}, {PR_MEMBER_RIGHTS, 0, {}}};
  add[0].Value.bin = {static_cast<ULONG>(bobId.size()), reinterpret_cast<LPBYTE>(bobId.data())};
  add[1].Value.l = static_cast<LONG>(frightsReadAny | frightsVisible);
  ROWLIST mods{1, {{ROW_ADD, 2, add}}};
  ASSERT_EQ(acl->ModifyTable(0, &mods), S_OK);
  ComPtr<IMAPITable> after;
  ASSERT_EQ(acl->GetTable(0, after.put()), S_OK);
  rows = allRows(after.get(), {PR_MEMBER_ID, PR_MEMBER_NAME, PR_MEMBER_RIGHTS});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(stringOf(rows[1][1]), "Bob Baker");
  EXPECT_EQ(rows[1][0].integer, 1);
  EXPECT_EQ(rows[2][0].integer, -1);
  // Now bob reads, but may not change, and sees only the folder's contacts.
  ComPtr<IMAPITable> allowed;
  // `bobsView` was opened before the grant and is not reopened, so the rights must be looked up at
  // the call and not fixed when the folder was opened.
  ASSERT_EQ(bobsView->GetContentsTable(0, allowed.put()), S_OK);
  auto mail = allRows(allowed.get(), {PR_ENTRYID, PR_SUBJECT, PR_ACCESS_LEVEL});
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0][2].integer, 0) << "read-only for bob";
  std::string messageId = entryIdOfRow(mail[0], 0);
  ComPtr<IMessage> message;
  ULONG type = 0;
  // MAPI_MODIFY demands write access, so the open fails outright. MAPI_BEST_ACCESS would have let
  // it fall back to read-only.
  EXPECT_EQ(aliceForBob->OpenEntry(static_cast<ULONG>(messageId.size()), asEntry(messageId), nullptr,
                                   MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(message.put())),
            MAPI_E_NO_ACCESS);
  ComPtr<IExchangeModifyTable> bobsAcl;
  // Opening the permission table is allowed to bob; the limits show in what GetTable returns and
  // in ModifyTable's refusal.
  ASSERT_EQ(bobsView->OpenProperty(PR_ACL_TABLE, &IID_IExchangeModifyTable, 0, 0,
                                   reinterpret_cast<LPUNKNOWN*>(bobsAcl.put())),
            S_OK);
  ComPtr<IMAPITable> contactsOnly;
  ASSERT_EQ(bobsAcl->GetTable(0, contactsOnly.put()), S_OK);
  EXPECT_TRUE(allRows(contactsOnly.get(), {PR_MEMBER_ID}).empty()) << "no Default entry shown";
  // The same change that succeeded for alice, so the error can come from bob's rights alone and
  // not from a malformed list.
  EXPECT_EQ(bobsAcl->ModifyTable(0, &mods), MAPI_E_NO_ACCESS);
}

// A member the directory no longer knows keeps its name but shows an error entry id; a
// list of changes is made whole or not at all.
TEST_F(FolderTest, PermissionListShowsRemovedMembersAndChangesAllOrNothing) {
  ComPtr<IMAPIFolder> in = inbox(store_.get());
  LPSPropValue id = nullptr;
  ASSERT_EQ(HrGetOneProp(in.get(), PR_ENTRYID, &id), S_OK);
  // The builder sets permissions by the store's own object number, which is taken here from the
  // inbox's entry id.
  auto parsed = parseObjectEntryId(
      std::string(reinterpret_cast<char*>(id->Value.bin.lpb), id->Value.bin.cb));
  MAPIFreeBuffer(id);
  ASSERT_TRUE(parsed);
  const std::string goneDn = "/o=Org/ou=Site/cn=Recipients/cn=gone";
  // The member is written straight into the store under a name the directory does not have. Its
  // row is expected to show that distinguished name, having no display name to look up.
  ASSERT_EQ(builder_->setStrandedPermission(parsed->object, goneDn, goneDn, 0x41B), S_OK);
  ASSERT_EQ(builder_->setPermission(parsed->object, "bob", 0x401), S_OK);
  ComPtr<IExchangeModifyTable> acl;
  ASSERT_EQ(in->OpenProperty(PR_ACL_TABLE, &IID_IExchangeModifyTable, 0, MAPI_DEFERRED_ERRORS,
                             reinterpret_cast<LPUNKNOWN*>(acl.put())),
            S_OK);
  // Asks for a new table at each call, so every read shows the permissions as they are then.
  auto read = [&] {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(acl->GetTable(0, table.put()), S_OK);
    return allRows(table.get(), {PR_MEMBER_ID, PR_MEMBER_NAME, PR_MEMBER_RIGHTS, PR_ENTRYID});
  };
  auto rows = read();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0].integer, 0) << "Default first";
  EXPECT_EQ(stringOf(rows[1][1]), goneDn);
  // A cell that cannot be given keeps its property id and has its type changed to PT_ERROR, so
  // code that reads the cell must look at the type first.
  EXPECT_EQ(rows[1][3].tag, PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID)));
  EXPECT_EQ(stringOf(rows[2][1]), "Bob Baker");
  EXPECT_EQ(rows[2][3].tag, PR_ENTRYID);
  EXPECT_EQ(rows[3][0].integer, -1) << "Anonymous last";
  // Bob's rights changed, then a member that is not there removed: nothing changes.
  SPropValue modify[2] = {{PR_MEMBER_ID, 0, {}}, {PR_MEMBER_RIGHTS, 0, {}}};
  modify[0].Value.li.QuadPart = rows[2][0].integer;
  modify[1].Value.l = 0x7FB;
  SPropValue missing{PR_MEMBER_ID, 0, {}};
  // No row has the member id 99, so the second change of the list has to fail.
  missing.Value.li.QuadPart = 99;
  // ROWLIST declares room for one entry, so a list of two is laid out in a buffer whose size comes
  // from CbNewROWLIST.
  std::vector<BYTE> buffer(CbNewROWLIST(2));
  auto* list = reinterpret_cast<ROWLIST*>(buffer.data());
  list->cEntries = 2;
  list->aEntries[0] = {ROW_MODIFY, 2, modify};
  list->aEntries[1] = {ROW_REMOVE, 1, &missing};
  // The valid change stands first on purpose: if the list were applied entry by entry, bob would
  // already have 0x7FB when the second entry failed. The read below must still give 0x401.
  EXPECT_EQ(acl->ModifyTable(0, list), MAPI_E_NOT_FOUND);
  EXPECT_EQ(read()[2][2].integer, 0x401);
  // The removed member's entry goes by its member id.
  SPropValue gone{PR_MEMBER_ID, 0, {}};
  // With no entry id to go by, the member id from the table is what identifies this row.
  gone.Value.li.QuadPart = rows[1][0].integer;
  ROWLIST removal{1, {{ROW_REMOVE, 1, &gone}}};
  ASSERT_EQ(acl->ModifyTable(0, &removal), S_OK);
  rows = read();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(stringOf(rows[1][1]), "Bob Baker");
}

TEST_F(FolderTest, AdministrativePrivilegeOpensAnyMailbox) {
  std::string server = builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB";
  std::string mailbox = builder_->userDn("bob");
  // Alice is no administrator.
  ComPtr<IMsgStore> refused;
  // The mailbox exists and the names are well formed, so the refusal is about alice's missing
  // privilege. The service account makes the same call below and succeeds.
  EXPECT_EQ(HrMailboxLogon(session_.get(), store_.get(), server.data(), mailbox.data(),
                           refused.put()),
            MAPI_E_NO_ACCESS);
  ComPtr<IMAPISession> svc = logon("svc");
  ComPtr<IMsgStore> svcStore = privateStore(svc.get());
  ComPtr<IMsgStore> bobs;
  ASSERT_EQ(HrMailboxLogon(svc.get(), svcStore.get(), server.data(), mailbox.data(), bobs.put()),
            S_OK);
  EXPECT_EQ(textProp(bobs.get(), PR_MAILBOX_OWNER_NAME), "Bob Baker");
  // Asks for write access. Bob has granted the service account nothing in this test, so the
  // message added next rests on the administrative logon.
  ComPtr<IMAPIFolder> bobsInbox = inbox(bobs.get(), MAPI_MODIFY);
  ASSERT_TRUE(bobsInbox);
  addMessage(bobsInbox.get(), "from the service");
  std::string unknown = builder_->userDn("nobody");
  ComPtr<IMsgStore> none;
  // An unknown mailbox gives a different error from a refused one, once the caller has the
  // privilege.
  EXPECT_EQ(HrMailboxLogon(svc.get(), svcStore.get(), server.data(), unknown.data(), none.put()),
            MAPI_E_NOT_FOUND);
  // An empty mailbox name opens the public store.
  ComPtr<IMsgStore> pub;
  ASSERT_EQ(HrMailboxLogon(svc.get(), svcStore.get(), server.data(), const_cast<LPSTR>(""),
                           pub.put()),
            S_OK);
  EXPECT_NE(longProp(pub.get(), PR_STORE_SUPPORT_MASK) & STORE_PUBLIC_FOLDERS, 0);
  ASSERT_EQ(HrMailboxLogoff(bobs.put()), S_OK);
  // The mailbox table is for administrators.
  ComPtr<IExchangeManageStore> manage;
  ASSERT_EQ(svcStore->QueryInterface(IID_IExchangeManageStore, manage.putVoid()), S_OK);
  ComPtr<IMAPITable> mailboxes;
  // The server is given by its short name and in lower case, although the fixture names it SRV1.
  ASSERT_EQ(manage->GetMailboxTable(const_cast<LPSTR>("srv1"), mailboxes.put(), 0), S_OK);
  auto rows = allRows(mailboxes.get(), {PR_DISPLAY_NAME, PR_CONTENT_COUNT});
  // The count is that of the fixture's mailboxes, so a mailbox added to or taken from the
  // organization changes it.
  EXPECT_EQ(rows.size(), 4u);
  ComPtr<IExchangeManageStore> alicesManage;
  ASSERT_EQ(store_->QueryInterface(IID_IExchangeManageStore, alicesManage.putVoid()), S_OK);
  EXPECT_EQ(alicesManage->GetMailboxTable(nullptr, mailboxes.put(), 0), MAPI_E_NO_ACCESS);
}

TEST_F(FolderTest, PublicFoldersInheritTheirParentsPermissions) {
  ComPtr<IMsgStore> pub;
  ASSERT_EQ(HrOpenExchangeStoreByProvider(
                session_.get(), reinterpret_cast<const BYTE*>(pbExchangeProviderPublicGuid), pub.put()),
            S_OK);
  ComPtr<IMAPIFolder> top;
  ASSERT_EQ(HrOpenExchangePublicFolders(pub.get(), top.put()), S_OK);
  EXPECT_EQ(textProp(top.get(), PR_DISPLAY_NAME), "IPM_SUBTREE");
  ComPtr<IMAPIFolder> shared;
  // Refused to alice, so `shared` stays empty here and is filled by the open further down.
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Shared"), nullptr, nullptr, 0,
                              shared.put()),
            MAPI_E_NO_ACCESS)
      << "authors post but do not make folders";
  // The builder makes the folder directly in the store, past the check that stopped alice. No
  // permissions are set on it, so what she may do there comes from its parent.
  auto made = builder_->folder("public", "IPM_SUBTREE/Shared");
  ASSERT_TRUE(made.ok());
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  // The search ignores case as folder creation does: "shared" finds "Shared".
  ASSERT_EQ(HrMAPIFindFolder(top.get(), "shared", &cb, &id), S_OK);
  ULONG type = 0;
  ASSERT_EQ(pub->OpenEntry(cb, id, nullptr, MAPI_MODIFY, &type,
                           reinterpret_cast<LPUNKNOWN*>(shared.put())),
            S_OK);
  MAPIFreeBuffer(id);
  // The right to create messages was not set on this folder, so it must have been inherited; the
  // post that follows uses it.
  EXPECT_NE(longProp(shared.get(), PR_RIGHTS) & frightsCreate, 0);
  addMessage(shared.get(), "posted");
  ComPtr<IExchangeManageStore> manage;
  ASSERT_EQ(pub->QueryInterface(IID_IExchangeManageStore, manage.putVoid()), S_OK);
  ComPtr<IMAPITable> folders;
  // MDB_IPM limits the list to the folders users see. One row is expected, so IPM_SUBTREE itself
  // is not listed, and the path "Shared" is counted from it.
  ASSERT_EQ(manage->GetPublicFolderTable(const_cast<LPSTR>("SRV1"), folders.put(), MDB_IPM), S_OK);
  auto rows = allRows(folders.get(), {PR_DISPLAY_NAME, PR_FOLDER_PATHNAME, PR_CONTENT_COUNT});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stringOf(rows[0][1]), "Shared");
  EXPECT_EQ(rows[0][2].integer, 1);
}

} // namespace
} // namespace platform::mapi::testing
