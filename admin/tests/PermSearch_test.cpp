// admin/tests/PermSearch_test.cpp - the permission search and its changes on a real store's access lists
//
// MapiFixture's organisation (alice, bob, svc the administrator, carol added) with public
// folders shared to named users, Default and Anonymous rows, entries for members the
// directory no longer knows and a contact-only entry. The search runs as svc (or as bob,
// who may see only folder contacts); changes are checked on the lists themselves and by
// what a user's own session may then do with the folder. The all-mailboxes walk goes
// through the organisation's directory on a private slapd.

#include "admin/PermIterator.h"
#include "admin/PermResults.h"

#include "common/tests/mapi_fixture.h"

#include "common/FolderIteratorDirectory.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/mapi/entry_id_impl.h"
#include "platform/mapi/store_db_impl.h"
#include "platform/win/path.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

namespace {

using platform::com::ComPtr;
using platform::mapi::ObjectId;

// The first DN serves as both the DN and the name of a stranded entry. The second is only a name
// and is paired with the DN of "sid". The invalid-member search is expected to find both forms.
constexpr const char* kGoneDn = "/o=Org/ou=Site/cn=Recipients/cn=gone";
constexpr const char* kSidName = "NT User:S-1-5-21-1-2-3-500";

// The helpers pass state through the fixture: search() fills results_ under criteria_, and
// makeChanges() then works on those same results under the criteria as they stand at that moment.
// A test may therefore edit criteria_ or a result's status between the two calls.
class PermSearchTest : public MapiFixture {
protected:
  static void SetUpTestSuite() {
    // The last argument 0 keeps a Qt platform already chosen in the environment; offscreen is only
    // the fallback for running without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    MapiFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a builder that may not be ready.
    if (HasFatalFailure())
      return;
    // The map sends the server name SRV1 to the fixture's own directory. The temporary stream
    // closes at the end of its statement, so the file is complete before the variable is set and
    // the map reloaded.
    mapFile_ = dir_.path() + "/network.map";
    std::ofstream(mapFile_) << "SRV1=" << dir_.path() << "\n";
    setenv(platform::win::kNetworkMapVariable, mapFile_.c_str(), 1);
    platform::win::reloadNetworkMap();
    std::filesystem::create_directories(dir_.path() + "/shares/Add-ins/PlimServer");
    platform::mapi::UserLayout carol;
    carol.alias = "carol";
    carol.displayName = "Carol Cole";
    ASSERT_EQ(builder_->addUser(carol), S_OK);
    ASSERT_EQ(builder_->addProfile("carol", "carol"), S_OK);
    projects_ = folder("public", "IPM_SUBTREE/Projects", "IPF.Note");
    designs_ = folder("public", "IPM_SUBTREE/Projects/Designs", "IPF.Note.Custom");
    contacts_ = folder("public", "IPM_SUBTREE/Addresses", "IPF.Contact");
    // In these rights 0x1 is read, 0x200 folder contact and 0x400 visible. Default with 0x400 can
    // therefore see Projects but not read it, bob's 0x401 adds reading, and alice's 0x7FB holds
    // all three.
    ASSERT_EQ(builder_->setPermission(projects_, "default", 0x400), S_OK);
    ASSERT_EQ(builder_->setPermission(projects_, "anonymous", 0x0), S_OK);
    ASSERT_EQ(builder_->setPermission(projects_, "alice", 0x7FB), S_OK);
    ASSERT_EQ(builder_->setPermission(projects_, "bob", 0x401), S_OK);
    // A stranded entry takes a DN, a name and rights. This one carries its DN as its name too,
    // which is what makes the invalid-member search pick it up.
    ASSERT_EQ(builder_->setStrandedPermission(projects_, kGoneDn, kGoneDn, 0x41B), S_OK);
    ASSERT_EQ(builder_->setStrandedPermission(projects_, builder_->userDn("sid"), kSidName, 0x401),
              S_OK);
    // Fred is stranded as well but keeps an ordinary name, so he is the counterexample: the
    // invalid-member search must not report him.
    ASSERT_EQ(builder_->setStrandedPermission(projects_, builder_->userDn("fred"), "Fred", 0x401),
              S_OK);
    ASSERT_EQ(builder_->setPermission(designs_, "bob", 0x47B), S_OK);
    ASSERT_EQ(builder_->setPermission(contacts_, "carol", 0x600), S_OK); // a folder contact
    ASSERT_EQ(builder_->setPermission(contacts_, "default", 0x400), S_OK);
    // The session is opened once the users and rights are in place. The address book comes from
    // this session, so TearDown releases the book first.
    admin_ = logon("svc");
    ASSERT_EQ(admin_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put()), S_OK);
    // Defaults come first, then the one departure from them: WhatFolders 2 is the value search()
    // turns into "walk the public folders".
    criteria_.SetFirstStart();
    criteria_.WhatFolders = 2;
  }
  // The book and the session go before the base class takes the store down. The map is reloaded
  // after the variable is cleared, so that a later test does not inherit SRV1 pointing at this
  // test's directory.
  void TearDown() override {
    book_.reset();
    admin_.reset();
    unsetenv(platform::win::kNetworkMapVariable);
    platform::win::reloadNetworkMap();
    MapiFixture::TearDown();
  }

  // Creates the folder and returns its id. ASSERT cannot be used in a function that returns a
  // value, so a failure is recorded with EXPECT and 0 is returned.
  ObjectId folder(const std::string& store, const std::string& path, const std::string& cls) {
    auto made = builder_->folder(store, path, cls);
    EXPECT_TRUE(made.ok()) << made.detail();
    return made.ok() ? made.value() : 0;
  }

  // The search as `session`'s user over the criteria's range.
  bool search(IMAPISession* session, std::function<bool()> cancel = {}) {
    // Clearing destroys the previous results, so a pointer obtained from resultOf() is invalid
    // after the next search.
    results_.clear();
    PermIterator walk(nullptr, criteria_, results_, "SRV1", "/o=Org/ou=Site", false);
    // The value 2 selects everything, for folders and mailboxes alike. WhatMBoxes 1 hands over the
    // PolicyMailboxes list instead, and any other value passes null, so no mailbox list is given.
    walk.SetProcessRange(criteria_.WhatFolders == 2, criteria_.WhatMBoxes == 2,
                         criteria_.WhatFolderRootID, "",
                         criteria_.WhatMBoxes == 1 ? &criteria_.PolicyMailboxes : nullptr);
    // An empty std::function tests false, so a search without a cancel argument installs no cancel
    // test at all.
    if (cancel)
      walk.SetCancelTest(cancel);
    progress_.clear();
    // Only a text equal to the one just before it is dropped, so progress_ keeps the order of the
    // texts and would still show one that came back later.
    walk.SetProgressObserver([&](const std::string& text) {
      if (progress_.empty() || progress_.back() != text)
        progress_.push_back(text);
    });
    bool done = walk.Run(session);
    // These two are read after Run and kept in the fixture because the iterator ends with this
    // function.
    incomplete_ = walk.IsIncomplete();
    mailboxFailures_ = walk.GetMailboxFailures();
    return done;
  }

  // A set, because the search gives one result per list entry and a folder with several entries
  // would otherwise appear several times. Use lines() where order or number matters.
  std::set<std::string> folders() const {
    std::set<std::string> out;
    for (const auto& r : results_)
      out.insert(r->folderName);
    return out;
  }
  // "folder|member|status" of every result.
  std::vector<std::string> lines() const {
    // The order of the results is kept, and the tests that compare whole vectors depend on it.
    std::vector<std::string> out;
    for (const auto& r : results_)
      out.push_back(r->folderName + "|" + r->memberName + "|" + std::to_string(r->status));
    return out;
  }
  // The separator is part of the prefix, so asking for "Projects" cannot match a folder whose name
  // merely begins with it. rfind from position 0 is a plain starts-with test.
  std::vector<std::string> linesOf(const std::string& folderName) const {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.rfind(folderName + "|", 0) == 0)
        out.push_back(l);
    return out;
  }

  // "name=rights" of the folder's list as the store keeps it.
  std::map<std::string, int> acl(ObjectId folder) {
    // Reads the list from the database rather than through a MAPI session, so the check does not
    // depend on the rights of a logged-on user.
    std::vector<platform::mapi::AclEntry> entries;
    EXPECT_EQ(builder_->database().loadAcl(folder, &entries), S_OK);
    std::map<std::string, int> out;
    for (const auto& e : entries) {
      std::string name = e.name;
      // An entry without a name is keyed by the DN in its entry id, or by "?" if that cannot be
      // parsed. Two entries ending up with the same key fail the expectation below.
      if (name.empty()) {
        auto parsed = platform::mapi::parseDirectoryEntryId(e.entryId);
        name = parsed ? parsed->dn : "?";
      }
      EXPECT_EQ(out.count(name), 0u) << "one entry per member: " << name;
      out[name] = e.rights;
    }
    return out;
  }

  // The name is set by hand because the tests look for it afterwards, in the result's memberName
  // and as the key in acl(). The caller owns the entry.
  std::unique_ptr<ExtendedUserId> userEntry(const char* alias, const char* name) {
    auto user = entryOf(book_.get(), alias);
    user->SetName(name);
    return user;
  }

  // Whether `alias`'s own session may read the messages of the public folder `path`.
  bool mayRead(const char* alias, const char* folderName) {
    // Each call logs on afresh, so the answer reflects the rights at that moment and not those an
    // earlier session may have seen.
    ComPtr<IMAPISession> session = logon(alias);
    ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangeStoreByProvider(
                  session.get(), reinterpret_cast<const BYTE*>(pbExchangeProviderPublicGuid),
                  store.put()),
              S_OK);
    ComPtr<IMAPIFolder> root;
    EXPECT_EQ(HrOpenExchangePublicFolders(store.get(), root.put()), S_OK);
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    // The lookup goes by display name among the direct children of the public folder root, so
    // "Projects" is found but a folder nested below it, such as Designs, would not be.
    EXPECT_EQ(HrMAPIFindFolder(root.get(), folderName, &cb, id.put()), S_OK);
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    // Opening must succeed even for a user who may not read, since being visible is enough for
    // that. Whether reading is allowed is decided by the contents table alone.
    EXPECT_EQ(store->OpenEntry(cb, id.get(), nullptr, MAPI_BEST_ACCESS, &type,
                               reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    ComPtr<IMAPITable> contents;
    return folder && SUCCEEDED(folder->GetContentsTable(0, contents.put()));
  }

  // Runs the changes over the current results_ as the administrator, with no parent window, and
  // returns the pair {succeeded, failed}.
  std::pair<int, int> makeChanges(std::function<bool()> cancel = {}) {
    PermResults dialog(nullptr, criteria_, results_);
    if (cancel)
      dialog.SetCancelTest(cancel);
    changeProgress_.clear();
    dialog.SetProgressObserver([&](const std::string& text) { changeProgress_.push_back(text); });
    // Both start at -1, so a count that MakeChanges failed to set could not pass for a real zero.
    int succeeded = -1, failed = -1;
    // The return value has the opposite sense to the search's Run: true here means the changes
    // were cancelled, while true from Run means the walk finished.
    cancelled_ = dialog.MakeChanges(admin_.get(), succeeded, failed);
    return {succeeded, failed};
  }

  // Returns the first match, or null if there is none. results_ keeps ownership, so the pointer
  // lasts only until the next search.
  PermResult* resultOf(const std::string& folderName, const std::string& member) {
    for (auto& r : results_)
      if (r->folderName == folderName && r->memberName == member)
        return r.get();
    return nullptr;
  }

  std::string mapFile_;
  ObjectId projects_ = 0, designs_ = 0, contacts_ = 0;
  ComPtr<IMAPISession> admin_;
  ComPtr<IAddrBook> book_;
  PermSearchCriteria criteria_;
  PermResultArray results_;
  bool incomplete_ = false;
  bool cancelled_ = false;
  std::vector<std::string> progress_; // the search's progress texts, repeats dropped
  std::vector<std::string> changeProgress_; // those of the last changes
  int mailboxFailures_ = 0;
};

// Each case searches the public folders together with alice's mailbox, so that class filters meet
// both the fixture's folders and standard ones such as Inbox and Calendar.
TEST_F(PermSearchTest, TheFolderFilterPassesFoldersByClassNameTopAndFreeBusy) {
  struct Case {
    // Folders named in neither set are not checked, so a case lists only those that matter to its
    // filter.
    const char* what;
    std::function<void(PermSearchCriteria&)> set;
    std::set<std::string> in, out;
  };
  const Case cases[] = {
      {"no filter", [](PermSearchCriteria&) {},
       {"Projects", "Designs", "Addresses", "Top of Information Store", "Inbox", "Calendar"},
       {"Free/busy"}},
      {"messages only",
       [](PermSearchCriteria& c) { c.bytype = c.type_msg = 1; },
       {"Projects", "Inbox"},
       {"Designs", "Addresses", "Calendar", "Top of Information Store"}},
      {"contacts and appointments",
       [](PermSearchCriteria& c) { c.bytype = c.type_cont = c.type_appt = 1; },
       {"Addresses", "Contacts", "Calendar"},
       {"Projects", "Designs", "Inbox"}},
      {"by name, without regard to case",
       [](PermSearchCriteria& c) {
         c.byname = 1;
         c.folder_name = "PROJECTS";
       },
       {"Projects"},
       {"Designs", "Inbox", "Top of Information Store"}},
      {"by name with the top folder",
       [](PermSearchCriteria& c) {
         // The top folder does not match the name "inbox"; it must come through on its own flag,
         // while Projects and Calendar stay out.
         c.byname = 1;
         c.folder_name = "inbox";
         c.mboxtype_top = 1;
       },
       {"Inbox", "Top of Information Store"},
       {"Projects", "Calendar"}},
      {"free/busy only with its flag",
       [](PermSearchCriteria& c) {
         // The name matches no folder, so whatever is found can only have come through the
         // free/busy flag.
         c.byname = 1;
         c.folder_name = "Nothing";
         c.freebusy = 1;
       },
       {"Free/busy"},
       {"Projects", "Inbox", "Top of Information Store"}},
  };
  for (const Case& c : cases) {
    // Filters must not carry over from one case to the next. The mailbox list is emptied
    // explicitly as well, so that alice is not added again with each case.
    criteria_.SetFirstStart();
    criteria_.WhatFolders = 2;
    criteria_.WhatMBoxes = 1;
    criteria_.PolicyMailboxes.clear();
    criteria_.PolicyMailboxes.push_back(entryOf(book_.get(), "alice"));
    c.set(criteria_);
    ASSERT_TRUE(search(admin_.get())) << c.what;
    std::set<std::string> found = folders();
    for (const std::string& name : c.in)
      EXPECT_EQ(found.count(name), 1u) << c.what << ": " << name;
    for (const std::string& name : c.out)
      EXPECT_EQ(found.count(name), 0u) << c.what << ": " << name;
  }
  // The criteria of the last case still stand, with the free/busy flag set, so the empty result
  // also shows that this assignee setting overrides that flag.
  criteria_.SearchAssignee = kAssignNone;
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_TRUE(results_.empty()) << "assignee 3 walks no store's folders, nor free/busy";
}

// Needs two sources that agree on the site and server names: the directory supplies the mailboxes
// to walk, and the store supplies the folders and their lists.
TEST_F(PermSearchTest, EveryMailboxOfTheDirectoryIsSearchedWithItsProgressAndChangedThroughItsOwner) {
  using platform::directory::testing::DirectoryOrganisation;
  using platform::directory::testing::DirectoryShape;
  // The directory of the store's organisation on a private slapd, with ghost, whose
  // mailbox the store does not have.
  DirectoryOrganisation org(DirectoryShape::NewerTree, "Org");
  org.addSite("Site");
  org.addServer("Site", "SRV1");
  for (const char* alias : {"svc", "carol", "ghost", "bob", "alice"})
    org.addMailbox("SRV1", alias);
  org.addSystemMailboxes("SRV1");
  platform::directory::testing::SlapdOptions options;
  options.suffixes = {org.suffix()};
  options.namingContexts = true;
  options.initialLdif = org.ldif();
  auto slapd = platform::directory::testing::SlapdServer::start(options);
  ASSERT_TRUE(slapd) << slapd.detail();
  platform::directory::testing::DirectorySettingsLayout layout;
  // The same server is registered with and without its port, so a lookup by either spelling
  // reaches the private slapd.
  layout.servers = {{"SRV1", slapd.value()->ldapUri()}, {"SRV1:389", slapd.value()->ldapUri()}};
  layout.defaultServer = "SRV1";
  layout.bindDn = slapd.value()->readerDn();
  layout.password = slapd.value()->readerPassword();
  ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(layout));
  // This is the directory SetUp created under the path that SRV1 maps to, so the settings are in
  // place before the search runs.
  std::string settings = dir_.path() + "/shares/Add-ins/PlimServer/" + kSettingsFileName;
  for (auto [key, value] : {std::pair{kServerIterationDnKey, org.serverIterationDn("SRV1")},
                            std::pair{kSchemaNamingContextKey, org.schemaNamingContext()},
                            std::pair{kPlatinumKey, std::string("1")}})
    ASSERT_TRUE(WritePrivateProfileStringA(kServerSection, key, value.c_str(), settings.c_str()));
  ObjectId calendar = folder("alice", "Top of Information Store/Calendar", "IPF.Appointment");
  ASSERT_EQ(builder_->setPermission(calendar, "bob", 0x401), S_OK);
  ObjectId tasks = folder("carol", "Top of Information Store/Tasks", "IPF.Task");
  ASSERT_EQ(builder_->setPermission(tasks, "bob", 0x41B), S_OK);

  criteria_.SearchAssignee = kAssignListed;
  criteria_.SearchUsers.push_back(entryOf(book_.get(), "bob"));
  // With Default and Anonymous switched off and only bob listed, each expected line is one of
  // bob's four entries: two in public folders, one in alice's mailbox and one in carol's.
  criteria_.SearchDefault = criteria_.SearchAnon = 0;
  criteria_.WhatMBoxes = 2;
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Projects|Bob Baker|0", "Designs|Bob Baker|0",
                                               "Calendar|Bob Baker|0", "Tasks|Bob Baker|0"}))
      << newTrace();
  // A mailbox that cannot be opened is counted and passed over; the search still returns true and
  // goes on to the others.
  EXPECT_EQ(mailboxFailures_, 1) << "ghost has no mailbox to log on to";
  PermResult* inAlices = resultOf("Calendar", "Bob Baker");
  ASSERT_TRUE(inAlices);
  EXPECT_EQ(inAlices->storeName, "Alice Able");
  EXPECT_FALSE(inAlices->isPublic);
  EXPECT_EQ(inAlices->mailboxDN, "/o=Org/ou=Site/cn=Recipients/cn=alice");
  // Public folders counted one by one, then each store's mailboxes by their share done:
  // alice, bob, carol, ghost and svc (the system mailboxes are passed over).
  ASSERT_FALSE(progress_.empty());
  // Counts the leading public folder texts, and n is then where the mailbox texts begin. The text
  // at index n must carry n + 1, so a skipped or repeated number fails.
  size_t n = 0;
  for (; n < progress_.size() && progress_[n].find("public folders") != std::string::npos; ++n)
    EXPECT_EQ(progress_[n], "Searching - processed " + std::to_string(n + 1) + " public folders");
  EXPECT_GE(n, 3u);
  // The share is the number of mailboxes already passed out of five: 0/5, 1/5, 2/5 and 4/5. The
  // missing 60% is ghost's place, fourth in order, where no mailbox could be opened.
  EXPECT_EQ(std::vector<std::string>(progress_.begin() + static_cast<long>(n), progress_.end()),
            (std::vector<std::string>{"Searching - processed 0% of mailboxes from store 1 of 1",
                                      "Searching - processed 20% of mailboxes from store 1 of 1",
                                      "Searching - processed 40% of mailboxes from store 1 of 1",
                                      "Searching - processed 80% of mailboxes from store 1 of 1"}));

  // Selected mailboxes are counted without stores.
  criteria_.WhatFolders = 0;
  // With two mailboxes selected the texts show 0 and then 1, because the number is that of the
  // mailboxes already processed.
  criteria_.WhatMBoxes = 1;
  criteria_.PolicyMailboxes.push_back(entryOf(book_.get(), "alice"));
  criteria_.PolicyMailboxes.push_back(entryOf(book_.get(), "carol"));
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(progress_, (std::vector<std::string>{"Searching - processed 0 mailboxes",
                                                 "Searching - processed 1 mailboxes"}));

  // The mailboxes' entries are changed through each owner's mailbox logon.
  criteria_.WhatFolders = 2;
  criteria_.WhatMBoxes = 2;
  // bob is still the only listed user, so the search finds the same four entries as the first one
  // and all four must be deleted.
  criteria_.DoAction = kActionDelete;
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(makeChanges(), std::make_pair(4, 0)) << newTrace();
  EXPECT_EQ(acl(calendar).count("Bob Baker"), 0u);
  EXPECT_EQ(acl(tasks).count("Bob Baker"), 0u);
  EXPECT_EQ(acl(projects_).count("Bob Baker"), 0u);
}

// Narrows the search to Projects and changes the member criteria step by step, so each part starts
// from what the part before it left set.
TEST_F(PermSearchTest, MemberTestsFindInvalidUsersListedUsersAndTheSpecialEntries) {
  criteria_.byname = 1;
  criteria_.folder_name = "Projects";
  criteria_.SearchAssignee = kAssignInvalid;
  criteria_.SearchDefault = criteria_.SearchAnon = 0;
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string("Projects|") + kGoneDn + "|0",
                                               std::string("Projects|") + kSidName + "|0"}))
      << "Fred is no invalid name";
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_TRUE(results_[0]->entryIdError);
  EXPECT_EQ(results_[0]->storeName, "Public Folders");
  EXPECT_TRUE(results_[0]->isPublic);

  criteria_.SearchAssignee = kAssignListed;
  criteria_.SearchUsers.push_back(entryOf(book_.get(), "bob"));
  criteria_.SearchDefault = criteria_.SearchAnon = 1;
  ASSERT_TRUE(search(admin_.get()));
  // The results follow the order of the list, with Default first and Anonymous last, although
  // SetUp gave Anonymous its row before bob.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Projects|Default|0", "Projects|Bob Baker|0",
                                               "Projects|Anonymous|0"}));
  EXPECT_EQ(results_[1]->memberKind, kMemberUser);
  EXPECT_EQ(results_[0]->memberKind, kMemberDefault);
  EXPECT_EQ(results_[2]->memberKind, kMemberAnonymous);

  criteria_.SearchAnon = 0;
  criteria_.SearchPermission = kCompareAtLeast;
  criteria_.SearchRole = 6; // Reviewer
  // Must follow the choice of role, since it turns the role into the rights that are compared.
  criteria_.ComputeRights();
  criteria_.SearchUsers.clear();
  criteria_.SearchAssignee = kAssignAny;
  criteria_.DoAction = kActionDelete;
  // SearchDefault is still 1, so Default is absent because of its rights alone: its 0x400 lacks
  // the read bit of a reviewer's 0x401. The five entries found all contain 0x401.
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Projects|Alice Able|0", "Projects|Bob Baker|0",
                                               std::string("Projects|") + kGoneDn + "|0",
                                               std::string("Projects|") + kSidName + "|0",
                                               "Projects|Fred|0"}))
      << "Default (None) is less than a reviewer";
  // Without the comparison Default comes back, but marked with status 4 because the action is a
  // delete.
  criteria_.SearchPermission = kCompareAny;
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(linesOf("Projects").front(), "Projects|Default|4") << "deleting Default is not allowed";
  EXPECT_FALSE(incomplete_);
}

TEST_F(PermSearchTest, AListOfFolderContactsOnlyIsMarkedAndLeftAlone) {
  // Bob owns no public folder: he sees only the folder contacts, and no Default entry.
  ComPtr<IMAPISession> bob = logon("bob");
  // bob's session can read only part of each list: carol's 0x600 and alice's 0x7FB both contain
  // the contact bit 0x200. The search still succeeds, but it must report itself incomplete.
  ASSERT_TRUE(search(bob.get()));
  EXPECT_EQ(linesOf("Addresses"), (std::vector<std::string>{"Addresses|Carol Cole|4"}));
  PermResult* carol = resultOf("Addresses", "Carol Cole");
  ASSERT_TRUE(carol);
  EXPECT_TRUE(carol->contactOnly);
  EXPECT_EQ(DescribeRights(carol->rights, carol->contactOnly), "Contact");
  EXPECT_EQ(linesOf("Projects"), (std::vector<std::string>{"Projects|Alice Able|4"}))
      << "the owner is a folder contact too";
  EXPECT_TRUE(incomplete_);
}

TEST_F(PermSearchTest, CancelStopsTheSearchBetweenFolders) {
  // The test answers false twice and true from the third poll on, so fewer than three folders can
  // have been reached. The second search, without it, shows that there are at least three to find.
  int polls = 0;
  EXPECT_FALSE(search(admin_.get(), [&] { return ++polls > 2; }));
  EXPECT_LT(folders().size(), 3u);
  EXPECT_TRUE(search(admin_.get()));
  EXPECT_GE(folders().size(), 3u);
}

// The steps build on each other: each one starts from the list the step before left in the store,
// so they cannot be reordered.
TEST_F(PermSearchTest, EachActionMakesItsRowsAndUsersSessionsFollow) {
  criteria_.byname = 1;
  criteria_.folder_name = "Projects";
  criteria_.SearchAssignee = kAssignListed;
  criteria_.SearchUsers.push_back(entryOf(book_.get(), "bob"));
  criteria_.SearchDefault = criteria_.SearchAnon = 0;
  EXPECT_TRUE(mayRead("bob", "Projects"));

  // Assign a role: bob becomes an editor.
  criteria_.DoAction = kActionAssignRole;
  criteria_.DoAssignRole = 2;
  // Role 2 becomes the rights 0x47B here; without this call the changed role would not reach the
  // rights to be assigned.
  criteria_.ComputeRights();
  ASSERT_TRUE(search(admin_.get()));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(makeChanges(), std::make_pair(1, 0));
  EXPECT_EQ(results_[0]->status, kPermDone);
  // A successful change also updates the result in memory, so the results agree with the store
  // without a new search.
  EXPECT_EQ(results_[0]->rights, 0x47B);
  EXPECT_EQ(acl(projects_)["Bob Baker"], 0x47B);
  EXPECT_EQ(makeChanges(), std::make_pair(0, 0)) << "Done results are not sent again";

  // Delete: bob's entry goes and he falls back to Default (None), which may not read.
  criteria_.DoAction = kActionDelete;
  // A new search is needed because the earlier result is marked done and would be skipped.
  ASSERT_TRUE(search(admin_.get()));
  EXPECT_EQ(makeChanges(), std::make_pair(1, 0));
  EXPECT_EQ(acl(projects_).count("Bob Baker"), 0u);
  EXPECT_FALSE(mayRead("bob", "Projects"));

  // Reassign the removed member's entry to carol: she takes its rights.
  criteria_.SearchAssignee = kAssignInvalid;
  criteria_.DoAction = kActionReassign;
  criteria_.ReassignUsers.push_back(userEntry("carol", "Carol Cole"));
  ASSERT_TRUE(search(admin_.get()));
  ASSERT_EQ(results_.size(), 2u);
  results_[1]->status = kPermIgnore; // the SID entry stays
  // carol has no entry of her own yet, so she gets Default's 0x400: the folder is visible to her
  // but not readable.
  EXPECT_FALSE(mayRead("carol", "Projects"));
  EXPECT_EQ(makeChanges(), std::make_pair(1, 0));
  auto list = acl(projects_);
  EXPECT_EQ(list.count(kGoneDn), 0u);
  EXPECT_EQ(list["Carol Cole"], 0x41B);
  EXPECT_EQ(list[kSidName], 0x401) << "the ignored entry of the same kind is untouched";
  EXPECT_EQ(results_[0]->memberName, "Carol Cole");
  EXPECT_EQ(results_[0]->status, kPermDone);
  EXPECT_TRUE(mayRead("carol", "Projects"));

  // Reassigning to a user who holds an entry already changes hers: no second entry.
  results_[1]->status = kPermToDo;
  // No new search is made: the first result is done and is skipped, and only the SID entry, set
  // back to be done, is changed.
  EXPECT_EQ(makeChanges(), std::make_pair(1, 0));
  list = acl(projects_);
  EXPECT_EQ(list.count(kSidName), 0u);
  // carol's 0x41B is replaced, not combined: 0x41B | 0x401 would have stayed 0x41B.
  EXPECT_EQ(list["Carol Cole"], 0x401) << "the reassigned entry's rights";
}

TEST_F(PermSearchTest, AnAddIsMadeOncePerFolderAndAVanishedEntryStaysToDo) {
  criteria_.DoAction = kActionAdd;
  criteria_.DoAddnewRole = 4;
  criteria_.ComputeRights();
  criteria_.AddNewUsers.push_back(userEntry("carol", "Carol Cole"));
  criteria_.byname = 1;
  criteria_.folder_name = "Projects";
  ASSERT_TRUE(search(admin_.get()));
  ASSERT_GT(results_.size(), 3u) << "several entries of one folder";
  // The search lists the folder once for each of its entries, but adding carol is one change to
  // the folder. The count is therefore 1, while every result of that folder is marked done.
  EXPECT_EQ(makeChanges(), std::make_pair(1, 0)) << newTrace();
  for (const auto& r : results_)
    EXPECT_EQ(r->status, kPermDone) << r->memberName;
  EXPECT_EQ(acl(projects_)["Carol Cole"], 0x41B);
  EXPECT_TRUE(mayRead("carol", "Projects"));

  // An entry removed behind the search's back: neither done nor failed.
  criteria_.AddNewUsers.clear();
  criteria_.DoAction = kActionDelete;
  criteria_.SearchAssignee = kAssignListed;
  criteria_.SearchUsers.push_back(entryOf(book_.get(), "alice"));
  criteria_.SearchDefault = criteria_.SearchAnon = 0;
  ASSERT_TRUE(search(admin_.get()));
  ASSERT_EQ(results_.size(), 1u);
  // Alice's entry removed with the store itself, then the change tried.
  std::vector<platform::mapi::AclEntry> all;
  // Loaded to find the member id of alice's entry, which the removal row needs. results_ is left
  // as it was and still describes the entry once it is gone.
  ASSERT_EQ(builder_->database().loadAcl(projects_, &all), S_OK);
  for (const auto& e : all)
    if (e.name == "Alice Able") {
      platform::mapi::AclChange removal;
      removal.flags = ROW_REMOVE;
      removal.member = e.member;
      ASSERT_EQ(builder_->database().modifyAcl(projects_, false, {removal}), S_OK);
    }
  EXPECT_EQ(makeChanges(), std::make_pair(0, 0));
  EXPECT_EQ(results_[0]->status, kPermToDo);
}

TEST_F(PermSearchTest, CancelStopsTheChangesBeforeTheNextResult) {
  criteria_.DoAction = kActionAssignRole;
  criteria_.DoAssignRole = 0;
  criteria_.ComputeRights();
  criteria_.byname = 1;
  criteria_.folder_name = "Projects";
  criteria_.SearchDefault = criteria_.SearchAnon = 0;
  ASSERT_TRUE(search(admin_.get()));
  // Projects has seven entries; without Default and Anonymous that leaves alice, bob, the two
  // invalid names and Fred.
  ASSERT_EQ(results_.size(), 5u);
  int polls = 0;
  // The third poll answers true, so two results are changed and the third is untouched. Each text
  // gives the number already processed, so the last one before the stop says 1 of 5.
  EXPECT_EQ(makeChanges([&] { return ++polls > 2; }), std::make_pair(2, 0));
  EXPECT_TRUE(cancelled_);
  EXPECT_EQ(changeProgress_, (std::vector<std::string>{"Processed 0 of 5", "Processed 1 of 5"}));
  EXPECT_EQ(results_[2]->status, kPermToDo);
  EXPECT_EQ(makeChanges(), std::make_pair(3, 0)) << "the rest, and only the rest";
  EXPECT_EQ(changeProgress_.size(), 5u) << "every result is counted, done ones too";
  EXPECT_EQ(changeProgress_.back(), "Processed 4 of 5");
}

TEST_F(PermSearchTest, TheCsvFileReadsBackAsTheResultsAndAFailedWriteSaysSo) {
  // Fills results_ by hand, without a search, so that the texts can hold the characters a CSV
  // writer must quote: quotation marks, commas and line breaks.
  auto add = [&](const char* folderName, const char* path, int rights, bool contact) {
    auto r = std::make_unique<PermResult>();
    r->storeName = "Public Folders";
    r->folderName = folderName;
    r->path = path;
    r->memberName = "Bob \"the builder\", Baker";
    r->rights = rights;
    r->contactOnly = contact;
    results_.push_back(std::move(r));
  };
  add("Say \"hi\"", "\\Projects", 0x47B, false);
  // 0x1 is reading without being visible, which matches no named role, so the rights are written
  // as a bracketed list.
  add("Plain", "", 0x1, false);
  // The contact flag outweighs the rights: despite 0x7FB the role column must read "Contact".
  add("Line\nbreak", "\\", 0x7FB, true);
  std::string path = dir_.path() + "/results.csv";
  ASSERT_TRUE(WritePermResultsCsv(path, results_));
  // Opened in binary so that the line ends are compared exactly as written. The header's 35
  // characters include its closing carriage return and line feed.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.substr(0, 35), "store$,path$,name$,mailbox$,role$\r\n");
  EXPECT_NE(text.find("\"Say \"\"hi\"\"\",\"Bob \"\"the builder\"\", Baker\",\"Editor\"\r\n"),
            std::string::npos)
      << text;
  // Python's csv module reads the same rows back.
  std::string script = dir_.path() + "/read.py";
  // The temporary stream is closed at the end of the statement, so the script is complete before
  // Python runs. The empty newline argument stops Python from altering line breaks inside quoted
  // fields.
  std::ofstream(script) << "import csv, io, sys\n"
                           "rows = list(csv.reader(io.open(sys.argv[1], newline='')))\n"
                           "print(repr(rows))\n";
  std::string command = "python3 " + script + " " + path + " > " + dir_.path() + "/rows.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream rowsIn(dir_.path() + "/rows.txt");
  std::string rows((std::istreambuf_iterator<char>(rowsIn)), {});
  // repr doubles each backslash and the C++ literal doubles it again, so four here stand for one
  // in the field.
  EXPECT_EQ(rows, "[['store$', 'path$', 'name$', 'mailbox$', 'role$'], "
                  "['Public Folders', '\\\\Projects', 'Say \"hi\"', 'Bob \"the builder\", Baker', "
                  "'Editor'], "
                  "['Public Folders', '', 'Plain', 'Bob \"the builder\", Baker', '[RdInvis]'], "
                  "['Public Folders', '\\\\', 'Line\\nbreak', 'Bob \"the builder\", Baker', "
                  "'Contact']]\n");
  // The parent folders do not exist, so the file cannot be created and the function must return
  // false.
  EXPECT_FALSE(WritePermResultsCsv(dir_.path() + "/no/such/folder/results.csv", results_));
}

} // namespace
