// server/tests/MailboxIterator_slapd_test.cpp - the service's mailbox walk against slapd
//
// Both directory shapes, each scope, in discovery and settings mode: exactly the
// scope's mailboxes reach FoundMailbox with their store and server names; system
// mailboxes never do, in any letter case; a store's back-links come in chunks of ten
// (the client's value range, as the original directory server pages them) and a false
// from FoundMailbox asks for no further chunk; the connection falls back in order and
// only a serverless answer is remembered; refused, failing and hostile searches.

#include "server/MailboxIterator.h"

#include "server/ServerDirectorySettings.h"
#include "server/tests/server_directory_fixture.h"

#include "common/FolderIteratorDirectory.h"

#include "platform/directory/ldap_fault.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/win/profile.h"

#include <algorithm>
#include <set>

namespace {

using namespace server_directory_test;
using platform::directory::FaultyLdapBackend;
using platform::directory::LdapCall;
using platform::directory::openLdapBackend;
using platform::directory::setLdapBackend;

// Stands in for the service's own iterator: it keeps a record of each mailbox the walk hands over
// and can end the walk at a chosen point. It also opens some inherited members to the tests, which
// can then check the directory form and the settings file the walk chose.
class RecordingMailboxIterator : public MailboxIterator {
public:
  using MailboxIterator::MailboxIterator;

  // Holds copies of the texts, so the record stays valid after the call that delivered them.
  struct Seen {
    std::string store;
    std::string server;
    std::string legacyDn;
    bool isMailUser = false;
  };
  std::vector<Seen> seen;
  int stopAfter = -1; // answer false on this many-th mailbox

  bool FoundMailbox(const SString &storeName, const SString &server, const SString &legacyDN,
                    LPUNKNOWN mailUser) override {
    platform::com::ComPtr<IMailUser> user;
    // Asks the object for its mail user interface instead of trusting the pointer's presence. A
    // null pointer counts as no mail user, and the ComPtr releases the obtained reference on
    // return.
    bool isUser = mailUser && SUCCEEDED(mailUser->QueryInterface(
                                  IID_IMailUser, reinterpret_cast<void **>(user.put())));
    seen.push_back({storeName, server, legacyDN, isUser});
    // The count includes the mailbox just stored. With stopAfter 1 the first call compares 1 < 1
    // and answers false, and with -1 the walk is never stopped.
    return stopAfter < 0 || static_cast<int>(seen.size()) < stopAfter;
  }
  // Sorted, because the order in which the directory returns mailboxes is not part of what is
  // tested. Duplicates are kept, so a mailbox delivered twice makes a comparison with the expected
  // list fail.
  std::vector<std::string> legacyDns() const {
    std::vector<std::string> out;
    for (const auto &s : seen)
      out.push_back(s.legacyDn);
    std::sort(out.begin(), out.end());
    return out;
  }
  int platinum() const { return exchange2000; }
  const SString &iteration() const { return iterationDN; }
  const SString &settings() const { return settingsFile; }
};

int occurrences(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Connects the directory fixture with the recording iterator. A test first calls prepare for one
// directory shape, then builds a walk and compares what it saw with the list from expected. Tests
// of settings mode also fill the [Server] section beforehand.
class MailboxIteratorTest : public ServerDirectoryFixture {
protected:
  void SetUp() override {
    ServerDirectoryFixture::SetUp();
    // A failed ASSERT in the base SetUp does not stop this function, so the address book is opened
    // only when the directory came up.
    if (!HasFatalFailure())
      useAddressBook();
  }
  void prepare(DirectoryShape shape) {
    useDirectory(shape);
    // Drops the trace of the switch and of earlier shapes, so that later trace checks see this
    // shape's walks.
    debug_.clear();
  }
  // Lists the mailboxes of the given servers without the ghost, which the directory names but the
  // address book cannot open. The list is sorted to match legacyDns.
  std::vector<std::string> expected(DirectoryShape shape, std::vector<const char *> servers) {
    std::vector<std::string> all;
    const auto &d = servers_(shape);
    for (const char *server : servers)
      for (const auto &legacy : d.organisation.mailboxLegacyDns(server))
        if (legacy != d.ghostLegacyDn)
          all.push_back(legacy);
    return sorted(all);
  }
  static ShapeDirectory &servers_(DirectoryShape shape) { return servers().of(shape); }
  void writeServer(const char *key, const std::string &value) {
    ASSERT_TRUE(
        WritePrivateProfileStringA(kServerSection, key, value.c_str(), settingsFile().c_str()));
  }
  std::string readServer(const char *key) {
    // A missing key and an empty one both read as "", so a test that expects "" accepts either.
    char value[1100] = "";
    GetPrivateProfileStringA(kServerSection, key, "", value, sizeof value, settingsFile().c_str());
    return value;
  }
  // The [Server] keys the start-up writes, for settings-mode walks.
  void writeSettingsOf(DirectoryShape shape) {
    const auto &org = servers_(shape).organisation;
    // The two shapes keep the organisation in different places: the newer one below the
    // configuration naming context, the older one at the suffix itself. The schema naming context
    // is written for the newer shape alone.
    bool newer = shape == DirectoryShape::NewerTree;
    writeServer(kPlatinumKey, newer ? "1" : "0");
    writeServer(kServerIterationDnKey, org.serverIterationDn("EXCH1"));
    writeServer(kAdminGroupIterationDnKey, org.adminGroupIterationDn(kSite1));
    writeServer(kOrganisationIterationDnKey,
                newer ? "CN=Org,CN=Microsoft Exchange,CN=Services," + org.configurationNamingContext()
                      : org.suffix());
    if (newer)
      writeServer(kSchemaNamingContextKey, org.schemaNamingContext());
  }
};

const DirectoryShape kShapes[] = {DirectoryShape::NewerTree, DirectoryShape::OlderSite};
const char *nameOf(DirectoryShape shape) {
  return shape == DirectoryShape::NewerTree ? "newer" : "older";
}

// Compares the full set of mailboxes, so one that is missing, surplus or repeated fails the test.
// Each wider scope adds a server: EXCH1 alone, then EXCH2 of the same site, then EXCH3.
TEST_F(MailboxIteratorTest, DiscoveryWalksExactlyTheScopeInBothShapes) {
  struct Case {
    int scope;
    std::vector<const char *> servers;
  };
  const Case cases[] = {{MailboxIterator::kServerScope, {"EXCH1"}},
                        {MailboxIterator::kAdminGroupScope, {"EXCH1", "EXCH2"}},
                        {MailboxIterator::kOrganisationScope, {"EXCH1", "EXCH2", "EXCH3"}}};
  for (DirectoryShape shape : kShapes) {
    prepare(shape);
    const auto &d = servers_(shape);
    const bool newer = shape == DirectoryShape::NewerTree;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(nameOf(shape)) + " scope " + std::to_string(c.scope));
      debug_.clear();
      // The last argument selects discovery: the walk learns the directory's form and names from
      // the directory itself and not from a settings file.
      RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH1", c.scope,
                                    true);
      EXPECT_TRUE(walk.settings().empty()) << "discovery mode has no settings file";
      ASSERT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
      EXPECT_EQ(walk.platinum(), newer ? 1 : 0) << "the root entry tells the form";
      EXPECT_EQ(walk.legacyDns(), expected(shape, c.servers));
      std::set<std::string> stores;
      for (const auto &s : walk.seen) {
        stores.insert(s.store);
        EXPECT_TRUE(s.isMailUser) << s.legacyDn << " reached FoundMailbox as no mail user";
        if (newer) {
          EXPECT_TRUE(s.server.empty()) << s.server;
        }
      }
      // The newer shape names a store of its own for each server, while in the older shape the
      // server's entry takes that role and its DN in slash form is the store name.
      std::set<std::string> wantStores;
      for (const char *server : c.servers)
        wantStores.insert(newer ? d.organisation.storeName(server)
                                : ConvertDnToSlashForm(SString(d.organisation.serverDn(server))));
      EXPECT_EQ(stores, wantStores);
      // The server name is delivered in the older shape only. The mailbox "bob" lives on EXCH2, so
      // it is looked for when the scope goes beyond EXCH1.
      if (!newer) {
        auto exch2 = std::find_if(walk.seen.begin(), walk.seen.end(),
                                  [](const auto &s) { return s.legacyDn.find("/cn=bob") !=
                                                             std::string::npos; });
        if (c.servers.size() > 1) {
          ASSERT_NE(exch2, walk.seen.end());
          EXPECT_EQ(exch2->server, "EXCH2");
          EXPECT_EQ(exch2->store, "/o=Org/ou=Main Site.1/cn=Configuration/cn=Servers/cn=EXCH2");
        }
      }
      // EXCH1's 25 back-links plus its system objects come in chunks of ten.
      EXPECT_TRUE(traced("processing in chunks")) << trace().substr(0, 3000);
      EXPECT_TRUE(traced("Found chunk size 10 from attribute")) << trace().substr(0, 3000);
      // The last request starts at 20, after the values 0 to 9 and 10 to 19. It returns fewer than
      // ten values, which is how the walk knows that the list has ended. EXCH1 is in every scope,
      // so these checks hold for all cases.
      EXPECT_TRUE(traced(std::string(newer ? "HomeMDBBL" : "Home-MDB-BL") + ";range=20-*"));
      EXPECT_TRUE(traced("less than a full chunk of mailboxes in the last chunk of data"));
      EXPECT_TRUE(traced("MailboxIterator done"));
    }
  }
}

TEST_F(MailboxIteratorTest, SystemMailboxesNeverReachFoundMailboxInAnyLetterCase) {
  for (DirectoryShape shape : kShapes) {
    SCOPED_TRACE(nameOf(shape));
    prepare(shape);
    const auto &d = servers_(shape);
    // The ones filed as recipients would open: only the walk's rule can keep them out.
    for (const auto &legacy : d.systemLegacyDns) {
      // System mailboxes filed elsewhere are passed over here, since this loop only has to show
      // that those among the recipients can be opened.
      if (lower(legacy).find("/cn=recipients/") == std::string::npos)
        continue;
      ULONG cb = 0;
      // Declared inside the loop, so each entry id is freed before the next one is requested.
      platform::mapi::MapiBuffer<ENTRYID> id;
      ASSERT_EQ(HrCreateDirEntryIdEx(book_.get(), const_cast<LPSTR>(legacy.c_str()), &cb, id.put()),
                S_OK)
          << legacy;
    }
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH1",
                                  MailboxIterator::kServerScope, true);
    ASSERT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
    // Without this an empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(d.systemLegacyDns.empty());
    for (const auto &system : d.systemLegacyDns) {
      for (const auto &s : walk.seen)
        EXPECT_NE(lower(s.legacyDn), lower(system)) << "system mailbox walked";
      // The trace line proves that the walk met the mailbox and turned it down. Its absence from
      // the record alone could also mean that it was never found.
      EXPECT_TRUE(traced("IterateMailboxes rejecting '" + system + "'")) << system;
    }
  }
}

TEST_F(MailboxIteratorTest, AMailboxTheAddressBookLacksIsPassedOver) {
  for (DirectoryShape shape : kShapes) {
    SCOPED_TRACE(nameOf(shape));
    prepare(shape);
    const auto &d = servers_(shape);
    // The walk covers the whole organisation, so the ghost is among the back-links. It must be
    // skipped with a trace line while the walk goes on and still reports completion.
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH3",
                                  MailboxIterator::kOrganisationScope, true);
    ASSERT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
    EXPECT_EQ(walk.legacyDns(), expected(shape, {"EXCH1", "EXCH2", "EXCH3"}));
    EXPECT_TRUE(traced("IterateMailboxes:HrCreateDirEntryIdEx failed"));
    EXPECT_TRUE(traced(d.ghostLegacyDn)) << trace();
  }
}

TEST_F(MailboxIteratorTest, FalseFromFoundMailboxEndsTheWalkWithoutAnotherChunk) {
  for (DirectoryShape shape : kShapes) {
    SCOPED_TRACE(nameOf(shape));
    prepare(shape);
    const auto &d = servers_(shape);
    // No fault is set here. The wrapper passes calls on to the real backend and is used for its
    // count of searches.
    FaultyLdapBackend counting(openLdapBackend());
    setLdapBackend(&counting);
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH1",
                                  MailboxIterator::kOrganisationScope, true);
    walk.stopAfter = 1;
    EXPECT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
    // The real backend must be back before the ASSERT below can return, because the wrapper is a
    // local object and the global pointer must not outlive it.
    setLdapBackend(nullptr);
    ASSERT_EQ(walk.seen.size(), 1u);
    EXPECT_TRUE(traced("IterateMailboxes:FoundMailbox returned FALSE"));
    EXPECT_FALSE(traced("requesting next chunk of data"));
    EXPECT_FALSE(traced("found store '" + d.organisation.storeName("EXCH2") + "'"))
        << "no further store is read";
    // Discovery reads the root entry (and, newer, asks the organisation's names on a
    // second connection); then one store search; then (newer) one legacy-DN search
    // per back-link read up to the first mailbox. No chunk search.
    const int rootAndNames = shape == DirectoryShape::NewerTree ? 3 : 1;
    const int legacyLookups = occurrences(trace(), "MailboxIterator::GetLegacyDN called");
    // For example, two legacy-DN lookups in the newer shape make 3 + 1 + 2 = 6 searches, and none
    // in the older shape makes 1 + 1 = 2. A search for a further chunk or store would raise the
    // count.
    EXPECT_EQ(counting.calls(LdapCall::Search), rootAndNames + 1 + legacyLookups);
  }
}

// Three connections are tried in turn: the remembered directory server, the Exchange server and
// the serverless one. DEAD is a name that does not answer, so each case decides which step
// succeeds. A name is written back in the last case alone, where the serverless answer replaces
// DEAD with SHAPE.
TEST_F(MailboxIteratorTest, SettingsModeFallsBackInOrderAndRemembersOnlyServerless) {
  struct Case {
    const char *ldapServer; // in the settings file; "" none
    const char *exchangeServer;
    std::string rememberedAfter;
  };
  const Case cases[] = {
      {"EXCH2", "DEAD", "EXCH2"}, // the remembered server answers
      {"DEAD", "EXCH1", "DEAD"},  // the Exchange server answers: nothing is written
      {"", "EXCH1", ""},
      {"DEAD", "DEAD", "SHAPE"}, // only the serverless connection answers
  };
  for (DirectoryShape shape : kShapes) {
    prepare(shape);
    const auto &d = servers_(shape);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(nameOf(shape)) + " " + c.ldapServer + "/" + c.exchangeServer);
      writeSettingsOf(shape);
      // A null value deletes the key. This is needed because writeSettingsOf does not touch it,
      // and the name remembered or set in the case before would otherwise still be there.
      WritePrivateProfileStringA(kServerSection, kLdapServerKey,
                                 *c.ldapServer ? c.ldapServer : nullptr, settingsFile().c_str());
      debug_.clear();
      RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), c.exchangeServer,
                                    MailboxIterator::kAdminGroupScope, false);
      // The settings file is looked up on the share of the Exchange server, so its path follows
      // from the server name even when that server does not answer directory calls.
      EXPECT_EQ(walk.settings(), SString(std::string("\\\\") + c.exchangeServer +
                                         "\\Add-ins\\PlimServer\\BxSettings.qarv"));
      EXPECT_EQ(walk.platinum(), shape == DirectoryShape::NewerTree ? 1 : 0)
          << "read from Platinum at construction";
      ASSERT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
      EXPECT_EQ(walk.legacyDns(), expected(shape, {"EXCH1", "EXCH2"}));
      EXPECT_EQ(readServer(kLdapServerKey), c.rememberedAfter);
    }
    // Discovery mode has no settings file: a serverless answer is remembered nowhere.
    WritePrivateProfileStringA(kServerSection, kLdapServerKey, nullptr, settingsFile().c_str());
    RecordingMailboxIterator discovery(book_.get(), d.organisation.siteDn(kSite1), "DEAD",
                                       MailboxIterator::kAdminGroupScope, true);
    ASSERT_EQ(discovery.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
    EXPECT_EQ(discovery.legacyDns(), expected(shape, {"EXCH1", "EXCH2"}));
    EXPECT_EQ(readServer(kLdapServerKey), "");
  }
}

TEST_F(MailboxIteratorTest, SettingsModeReadsEachScopesKey) {
  for (DirectoryShape shape : kShapes) {
    prepare(shape);
    writeSettingsOf(shape);
    const auto &d = servers_(shape);
    // Plain numbers are used here, which also fixes their meaning: 0 is the organisation, 1 the
    // admin group and 2 the server. The settings are written once per shape, so the scope alone
    // decides which iteration DN is read.
    for (int scope : {0, 1, 2}) {
      SCOPED_TRACE(std::string(nameOf(shape)) + " scope " + std::to_string(scope));
      RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH1", scope,
                                    false);
      ASSERT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
      std::vector<const char *> want = scope == 0   ? std::vector<const char *>{"EXCH1", "EXCH2",
                                                                               "EXCH3"}
                                       : scope == 1 ? std::vector<const char *>{"EXCH1", "EXCH2"}
                                                    : std::vector<const char *>{"EXCH1"};
      EXPECT_EQ(walk.legacyDns(), expected(shape, want));
    }
  }
}

TEST_F(MailboxIteratorTest, RefusedAndFailingStoreSearchesGiveTheirResults) {
  // The older shape is used because its discovery makes a single search before the stores. The
  // newer one makes three, and the call number given to failCall below would hit another search.
  prepare(DirectoryShape::OlderSite);
  const auto &d = servers_(DirectoryShape::OlderSite);
  {
    // The reader may see that the site is there but not search below it.
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "DENIED",
                                  MailboxIterator::kAdminGroupScope, true);
    EXPECT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkAccessDenied) << trace();
    // 0x32 is the LDAP result code for insufficient rights. The walk reports it as a result of its
    // own, apart from a general failure.
    EXPECT_TRUE(traced("IterateMailboxes:ldap_search_s failed 0x032")) << trace();
    EXPECT_TRUE(walk.seen.empty());
  }
  struct Case {
    ULONG code;
    int result;
  };
  for (const Case c : {Case{LDAP_OPERATIONS_ERROR, MailboxIterator::kWalkOperationsError},
                       Case{LDAP_SERVER_DOWN, MailboxIterator::kWalkFailed},
                       Case{LDAP_INSUFFICIENT_RIGHTS, MailboxIterator::kWalkAccessDenied}}) {
    SCOPED_TRACE(c.code);
    // A new wrapper for each case starts its call count from zero, so "the second search" means
    // the same in each round.
    FaultyLdapBackend faulty(openLdapBackend());
    setLdapBackend(&faulty);
    faulty.failCall(LdapCall::Search, 2, c.code); // 1 is the root entry, 2 the stores
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH1",
                                  MailboxIterator::kAdminGroupScope, true);
    EXPECT_EQ(walk.IterateMailboxes(), c.result) << trace();
    setLdapBackend(nullptr);
    EXPECT_TRUE(walk.seen.empty());
  }
  {
    FaultyLdapBackend faulty(openLdapBackend());
    setLdapBackend(&faulty);
    // The first bind is refused, so no search can follow. 0x31 in the trace is the LDAP code for
    // invalid credentials.
    faulty.failCall(LdapCall::Bind, 1, LDAP_INVALID_CREDENTIALS);
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "EXCH1",
                                  MailboxIterator::kAdminGroupScope, true);
    EXPECT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkFailed);
    setLdapBackend(nullptr);
    EXPECT_TRUE(traced("IterateMailboxes:ldap_bind_s failed 0x031")) << trace();
  }
  {
    // Here the serverless connection must fail as well. With the Exchange server alone being DEAD,
    // a discovery walk still completes through it, as the fallback test shows.
    useDirectory(DirectoryShape::OlderSite, "DEAD");
    RecordingMailboxIterator walk(book_.get(), d.organisation.siteDn(kSite1), "DEAD",
                                  MailboxIterator::kAdminGroupScope, true);
    EXPECT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkFailed) << "nothing answers";
  }
}

// Names containing filter or DN characters must be taken as plain text. If "EXCH1)(cn=*" went into
// a filter as it stands, the bracket would close the term and the rest would match every entry
// with a cn. The expected outcome is that no mailbox is delivered.
TEST_F(MailboxIteratorTest, HostileServerAndSiteNamesWidenNoSearch) {
  for (DirectoryShape shape : kShapes) {
    prepare(shape);
    const auto &d = servers_(shape);
    const std::string site = d.organisation.siteDn(kSite1);
    struct Case {
      std::string server;
      std::string siteDn;
      int scope;
    };
    const Case cases[] = {
        {"*)(", site, MailboxIterator::kServerScope},
        {"EXCH1)(cn=*", site, MailboxIterator::kServerScope},
        {"*", site, MailboxIterator::kServerScope},
        {"EXCH1,cn=Servers", site, MailboxIterator::kServerScope},
        // The older form takes organisation and site from the site DN; the newer one
        // asks the directory for them instead.
        {"EXCH1", "/o=Org/ou=*)(", MailboxIterator::kAdminGroupScope},
        {"EXCH1", "/o=*)(/ou=" + std::string(kSite1), MailboxIterator::kOrganisationScope},
    };
    for (const auto &c : cases) {
      // The newer shape does not take these names from the site DN, so such a case would walk real
      // mailboxes there and is left out.
      if (shape == DirectoryShape::NewerTree && c.siteDn != site)
        continue;
      SCOPED_TRACE(std::string(nameOf(shape)) + " '" + c.server + "' '" + c.siteDn + "'");
      RecordingMailboxIterator walk(book_.get(), c.siteDn, c.server, c.scope, true);
      int result = walk.IterateMailboxes();
      EXPECT_TRUE(walk.seen.empty()) << "reached " << walk.seen.size() << " mailboxes";
      // The exact result is left open, since finding nothing and failing are both acceptable.
      // Access denied is ruled out because it would mean that the search reached the part of the
      // tree closed to the reader.
      EXPECT_NE(result, MailboxIterator::kWalkAccessDenied);
    }
  }
}

} // namespace
