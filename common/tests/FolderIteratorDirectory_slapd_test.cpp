// common/tests/FolderIteratorDirectory_slapd_test.cpp - mailbox enumeration against slapd
//
// A fixture organisation of three servers and 200 mailboxes in each directory shape,
// and a server with 2,500 mailboxes in each: the walk gives exactly the named server's
// (or site's) mailboxes in byte order of their legacy DNs, drops the system mailboxes
// in any letter case, reads long back-link lists in ranges, matches nothing for a
// hostile server name, counts a stale back-link and goes on, and stops when aborted.

#include "common/FolderIteratorDirectory.h"

#include "common/ExecutionTrace.h"
#include "platform/directory/ldap_backend.h"
#include "platform/directory/ldap_fault.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/win/debug_output.h"
#include "platform/win/machine_root.h"
#include "platform/win/profile.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace {

using platform::directory::FaultyLdapBackend;
using platform::directory::LdapCall;
using platform::directory::openLdapBackend;
using platform::directory::setLdapBackend;
using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectorySettingsLayout;
using platform::directory::testing::DirectoryShape;
using platform::directory::testing::SlapdOptions;
using platform::directory::testing::SlapdServer;

// Runs FolderIteratorDirectory against slapd processes filled with known organisations and
// compares the mailboxes it reports with the fixture's own lists. Four directories, a three-server
// and a one-server layout in each of two shapes, are built and started once for the suite and
// shared through global pointers. Each test then gets its own machine root, directory settings and
// trace recorder. RecordingWalk stands at the end of the path: it collects what the walk would
// process, can ask for an abort, and exposes the counters and settings the tests check.
constexpr const char *kGroup1 = "First Administrative Group";
constexpr const char *kGroup2 = "Second Administrative Group";
// With a range limit of 1000 values this needs three reads: 0-999, 1000-1999 and a last one of
// 500.
constexpr int kBigStore = 2500;

std::string lower(std::string text) {
  for (auto &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The server pointer stays null until start() succeeds, and SetUp relies on that to notice a slapd
// that did not come up. The system DNs are kept apart because they must be absent from each walk.
struct Directory {
  DirectoryOrganisation organisation;
  std::unique_ptr<SlapdServer> server;
  std::vector<std::string> systemLegacyDns;
};

// Three servers, 200 mailboxes: EXCH1 and EXCH2 in the first group (site), EXCH3 in
// the second; EXCH2's mailboxes differ in letter case and one of them has a legacy DN of
// the other group; every server has its system mailboxes.
Directory *organisationOfThreeServers(DirectoryShape shape) {
  // The caller owns the result. TearDownTestSuite deletes it, which also destroys its server.
  auto *d = new Directory{DirectoryOrganisation(shape), nullptr, {}};
  auto &org = d->organisation;
  org.addSite(kGroup1);
  org.addSite(kGroup2);
  org.addServer(kGroup1, "EXCH1");
  org.addServer(kGroup1, "EXCH2");
  org.addServer(kGroup2, "EXCH3");
  char alias[16];
  for (int i = 0; i < 90; ++i) {
    std::snprintf(alias, sizeof alias, "one%03d", i);
    org.addMailbox("EXCH1", alias);
  }
  // These first characters separate byte order from alphabetical order: in ASCII "Z" is 5A, "_" is
  // 5F and "b" is 62, so Zed comes first and bob last.
  for (const char *special : {"Zed", "bob", "_under"})
    org.addMailbox("EXCH2", special);
  if (shape == DirectoryShape::NewerTree) {
    // Legacy DNs that differ only in letter case.
    int n = 0;
    // The aliases are numbered (alice-1, alice-2, alice-3) so that the three entries differ by
    // more than letter case, which leaves the legacy DN as the place where case alone tells them
    // apart.
    for (const char *name : {"alice", "Alice", "ALICE"}) {
      DirectoryOrganisation::Mailbox variant;
      variant.alias = "alice-" + std::to_string(++n);
      variant.legacyDn = org.siteDn(kGroup1) + "/cn=Recipients/cn=" + name;
      org.addMailbox("EXCH2", variant);
    }
  } else {
    // The older form's legacy DN is the DN: the same container written in two cases.
    org.addMailbox("EXCH2", "alice");
    org.addMailbox("EXCH2", "alice-a");
    DirectoryOrganisation::Mailbox loud;
    loud.alias = "alice-u";
    loud.container = "cn=RECIPIENTS,ou=" + std::string(kGroup1) + "," + org.suffix();
    org.addMailbox("EXCH2", loud);
  }
  if (shape == DirectoryShape::NewerTree) {
    // This mailbox lives on EXCH2 while its legacy DN belongs to the second group. It must appear
    // in EXCH2's walk, which shows that mailboxes are chosen by their store and not by their DN.
    DirectoryOrganisation::Mailbox moved;
    moved.alias = "moved";
    moved.legacyDn = org.siteDn(kGroup2) + "/cn=Recipients/cn=moved";
    org.addMailbox("EXCH2", moved);
  } else {
    DirectoryOrganisation::Mailbox moved;
    moved.alias = "moved";
    moved.container = "cn=Recipients,ou=" + std::string(kGroup2) + "," + org.suffix();
    org.addMailbox("EXCH2", moved);
  }
  // These bring EXCH2 to 70 mailboxes: 3 special names, 3 forms of alice, 1 moved and 63 here.
  // With 90 on EXCH1 and 40 on EXCH3 that makes 200.
  for (int i = 0; i < 63; ++i) {
    std::snprintf(alias, sizeof alias, "two%03d", i);
    org.addMailbox("EXCH2", alias);
  }
  for (int i = 0; i < 40; ++i) {
    std::snprintf(alias, sizeof alias, "three%03d", i);
    org.addMailbox("EXCH3", alias);
  }
  for (const char *server : {"EXCH1", "EXCH2", "EXCH3"}) {
    // The returned DNs are collected so that a test can check that none of them is walked.
    auto system = org.addSystemMailboxes(server);
    d->systemLegacyDns.insert(d->systemLegacyDns.end(), system.begin(), system.end());
  }
  // A list is no mailbox. Its two members live on EXCH2, whose expected count stays at 70.
  org.addDistributionList("All Two", {"Zed", "bob"});
  return d;
}

Directory *organisationOfOneBigServer(DirectoryShape shape) {
  auto *d = new Directory{DirectoryOrganisation(shape), nullptr, {}};
  auto &org = d->organisation;
  org.addSite(kGroup1);
  org.addServer(kGroup1, "BIG");
  char alias[16];
  // The aliases run from user2499 down to user0000. Padding to four digits makes byte order the
  // same as numeric order.
  for (int i = 0; i < kBigStore; ++i) {
    // Added in descending order, so sorting is seen to happen.
    std::snprintf(alias, sizeof alias, "user%04d", kBigStore - 1 - i);
    org.addMailbox("BIG", alias);
  }
  return d;
}

void start(Directory *d) {
  SlapdOptions options;
  options.suffixes = {d->organisation.suffix()};
  // Naming contexts are switched on for the newer shape alone. The walk tells the two forms apart
  // by the root entry, so this setting has to match the shape.
  options.namingContexts = d->organisation.shape() == DirectoryShape::NewerTree;
  options.initialLdif = d->organisation.ldif();
  auto started = SlapdServer::start(options);
  // A failure is recorded and the server left null, so SetUp stops each test instead of letting it
  // use a missing server.
  if (!started) {
    ADD_FAILURE() << "slapd: " << started.detail();
    return;
  }
  d->server = std::move(started.value());
}

// Shared by all tests of the suite and set between SetUpTestSuite and TearDownTestSuite. The
// organisations are not changed after suite setup, so the tests do not depend on their order.
Directory *gNewer = nullptr;
Directory *gOlder = nullptr;
Directory *gBigNewer = nullptr;
Directory *gBigOlder = nullptr;

// The walk with its mailbox callback recorded.
class RecordingWalk : public FolderIteratorDirectory {
public:
  using FolderIteratorDirectory::FolderIteratorDirectory;

  struct Seen {
    std::string store;
    std::string mailbox;
    std::string user;
  };
  std::vector<Seen> seen;
  // A negative value switches the abort off. With 5, the walk is asked to stop once five mailboxes
  // have been recorded.
  int abortAfter = -1;

  bool ShouldIteratorAbort() override {
    return abortAfter >= 0 && static_cast<int>(seen.size()) >= abortAfter;
  }
  std::vector<std::string> mailboxes() const {
    std::vector<std::string> out;
    for (const auto &s : seen)
      out.push_back(s.mailbox);
    return out;
  }
  // The settings file at a local path (the share paths resolve once the machine's
  // network map names the server), with the form read from it.
  void useSettingsFile(const std::string &path) {
    settingsFile = path;
    ReadPlatinum();
  }
  // These accessors read state inherited from the base class, so the tests can see what the walk
  // counted and decided.
  int failures() const { return mailboxFailures; }
  int platinum() const { return exchange2000; }
  int scope() const { return mailboxScope; }
  const SString &listFile() const { return mailboxListFile; }
  const SString &settings() const { return settingsFile; }

protected:
  // Takes the place of the base class's step for one mailbox: the three names are recorded and no
  // mailbox is opened. Returning true lets the walk go on.
  bool ProcessDirectoryMailbox(const SString &storeDN, const SString &mailboxDN,
                               const SString &userObjectDN) override {
    seen.push_back({storeDN, mailboxDN, userObjectDN});
    // The counter belongs to the base class. As this override replaces the step, it has to advance
    // the counter itself.
    ++mailboxIndex;
    return true;
  }
};

class MailboxEnumerationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    gNewer = organisationOfThreeServers(DirectoryShape::NewerTree);
    gOlder = organisationOfThreeServers(DirectoryShape::OlderSite);
    gBigNewer = organisationOfOneBigServer(DirectoryShape::NewerTree);
    gBigOlder = organisationOfOneBigServer(DirectoryShape::OlderSite);
    for (Directory *d : {gNewer, gOlder, gBigNewer, gBigOlder})
      start(d);
    // The stale value is added after the start, on the newer three-server directory alone. That is
    // why the tests expect one failure there and none in the older shape. The blank line at the
    // end closes the LDIF change record.
    if (gNewer->server) {
      // A back-link whose user object is gone.
      auto stale = gNewer->server->modify(
          "dn: " + gNewer->organisation.storeDn("EXCH2") +
          "\nchangetype: modify\nadd: homeMDBBL\nhomeMDBBL: CN=gone,CN=Users," +
          gNewer->organisation.suffix() + "\n\n");
      if (!stale)
        ADD_FAILURE() << stale.detail();
    }
  }
  static void TearDownTestSuite() {
    // The references make the assignment below reach the globals. A list of plain pointers would
    // null copies and leave the globals pointing at deleted objects.
    for (Directory *&d :
         {std::ref(gNewer), std::ref(gOlder), std::ref(gBigNewer), std::ref(gBigOlder)}) {
      delete d;
      d = nullptr;
    }
  }

  void SetUp() override {
    for (Directory *d : {gNewer, gOlder, gBigNewer, gBigOlder})
      ASSERT_TRUE(d->server) << "slapd did not start";
    auto root = platform::win::TempDirectory::create({}, "mbx");
    ASSERT_TRUE(root) << root.detail();
    root_ = std::move(root.value());
    // The old root is saved before it is replaced, so TearDown can put it back for tests that run
    // later in the same process.
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_.path());
    settingsFile_ = root_.path() + "/BxSettings.qarv";
    // The root is already switched at this point, so the settings written here are meant for this
    // test's machine and not for the one it runs on.
    writeDirectory(1000);
    platform::win::setDebugOutputSink(&debug_);
    SetTraceMode("debugger", 4, "");
    // Drops what the setup itself traced, so searches in the trace see the test's own output.
    debug_.clear();
  }
  void TearDown() override {
    // Tracing is turned off before its sink is taken away, because the recorder is a member that
    // dies with the test.
    SetTraceMode("none", 3, "");
    platform::win::setDebugOutputSink(nullptr);
    // Some tests install a backend that is a local variable and is gone by now. Resetting the
    // pointer keeps the next test from calling into it.
    setLdapBackend(nullptr);
    platform::win::setMachineRoot(savedRoot_);
  }

  // Directory servers of the test machine: each organisation by name, the Exchange
  // servers by their own names, DEAD a closed port, NEWER the default.
  void writeDirectory(int maxValueRange) {
    DirectorySettingsLayout fixture;
    fixture.servers = {
        {"NEWER", gNewer->server->ldapiUri()},     {"OLDER", gOlder->server->ldapiUri()},
        {"BIGNEW", gBigNewer->server->ldapiUri()}, {"BIGOLD", gBigOlder->server->ldapiUri()},
        {"EXCH3", gNewer->server->ldapiUri()},     {"DEAD", "ldap://127.0.0.1:1/"}};
    fixture.defaultServer = "NEWER";
    // Caps how many values of one attribute a single read returns, which is what makes the walk
    // continue a long back-link list in ranges.
    fixture.maxValueRange = maxValueRange;
    auto written = platform::directory::testing::writeDirectorySettings(fixture);
    ASSERT_TRUE(written) << written.detail();
  }

  void writeSetting(const char *key, const std::string &value) {
    // A failed assertion leaves this helper but not the calling test, which then goes on with the
    // setting unwritten and the failure recorded.
    ASSERT_TRUE(
        WritePrivateProfileStringA(kServerSection, key, value.c_str(), settingsFile_.c_str()));
  }

  std::string trace() const { return debug_.joined(); }

  platform::win::TempDirectory root_;
  std::string savedRoot_;
  std::string settingsFile_;
  platform::win::DebugOutputRecorder debug_;
};

// Discovery mode: the names come from the root entry and the server's entry.
TEST_F(MailboxEnumerationTest, NamedServerGivesExactlyItsMailboxesInOrder) {
  for (Directory *d : {gNewer, gOlder}) {
    const auto &org = d->organisation;
    bool newer = org.shape() == DirectoryShape::NewerTree;
    debug_.clear();
    // Scope 0 asks for the named server alone. With discovery on, no settings file is prepared, so
    // the form has to come from the root entry.
    RecordingWalk walk(0, "EXCH2", org.siteDn(kGroup1), 4, true, "PlimServer",
                       newer ? "NEWER" : "OLDER", 389);
    ASSERT_TRUE(walk.ProcessAllMailboxes()) << trace();
    EXPECT_EQ(walk.platinum(), newer ? 1 : 0) << "the root entry tells the form";
    auto want = org.mailboxLegacyDns("EXCH2");
    // The fixed number guards the fixture itself: if its own list were empty or included system
    // mailboxes, comparing the two lists would prove less.
    ASSERT_EQ(want.size(), 70u);
    // Comparing whole vectors checks content, order and duplicates at once.
    EXPECT_EQ(walk.mailboxes(), want) << (newer ? "newer" : "older");
    for (const auto &s : walk.seen) {
      EXPECT_EQ(s.store, org.storeName("EXCH2"));
      EXPECT_FALSE(s.user.empty());
    }
    // Byte order: the fixture's names that differ only in case come upper case first.
    auto firstOf = [&](const std::string &tail) {
      return std::find_if(
                 walk.seen.begin(), walk.seen.end(),
                 [&](const auto &s) { return s.mailbox.find(tail) != std::string::npos; }) -
             walk.seen.begin();
    };
    if (newer) {
      EXPECT_LT(firstOf("/cn=ALICE"), firstOf("/cn=Alice"));
      EXPECT_LT(firstOf("/cn=Alice"), firstOf("/cn=alice"));
    } else {
      EXPECT_LT(firstOf("/cn=RECIPIENTS/"), firstOf("/cn=Recipients/"));
    }
    EXPECT_EQ(walk.failures(), newer ? 1 : 0) << "the stale back-link is counted and passed over";
    // 32 is LDAP's "no such object", the answer for a back-link whose user entry is gone.
    if (newer) {
      EXPECT_NE(trace().find("FolderIterator::GetLegacyDN ldap_search failed 32"),
                std::string::npos);
    }
    // Both sides are lowered because a system mailbox has to be dropped in whatever letter case
    // its DN is written.
    for (const auto &system : d->systemLegacyDns)
      for (const auto &s : walk.seen)
        EXPECT_NE(lower(s.mailbox), lower(system)) << "system mailbox walked";
    EXPECT_NE(trace().find("since it's not a standard mailbox"), std::string::npos);
    EXPECT_NE(trace().find("FolderIterator:lpdap_msgfree returned 0"), std::string::npos);
  }
}

TEST_F(MailboxEnumerationTest, SiteScopeWalksEachStoreOfTheGroup) {
  for (Directory *d : {gNewer, gOlder}) {
    const auto &org = d->organisation;
    bool newer = org.shape() == DirectoryShape::NewerTree;
    // Scope 1 covers the whole group of the named server, so naming EXCH1 must bring in EXCH2's
    // store as well.
    RecordingWalk walk(1, "EXCH1", org.siteDn(kGroup1), 4, true, "PlimServer",
                       newer ? "NEWER" : "OLDER", 389);
    ASSERT_TRUE(walk.ProcessAllMailboxes()) << trace();
    std::vector<std::string> one, two;
    // Whatever is not in EXCH1's store lands in the second list. A stray mailbox of EXCH3 would
    // therefore make the comparison with EXCH2 fail.
    for (const auto &s : walk.seen)
      (s.store == org.storeName("EXCH1") ? one : two).push_back(s.mailbox);
    EXPECT_EQ(one, org.mailboxLegacyDns("EXCH1"));
    EXPECT_EQ(two, org.mailboxLegacyDns("EXCH2"));
    // 90 on EXCH1 and 70 on EXCH2.
    EXPECT_EQ(walk.seen.size(), 160u) << "EXCH3 of the other group is not walked";
  }
}

TEST_F(MailboxEnumerationTest, FileModeReadsTheSettingsAndRemembersTheServerThatAnswered) {
  const auto &org = gNewer->organisation;
  // Without discovery the walk takes the form and the DNs it needs from the settings file, so they
  // must be written before the file is read.
  writeSetting(kPlatinumKey, "1");
  writeSetting(kServerIterationDnKey, org.serverIterationDn("EXCH3"));
  writeSetting(kSchemaNamingContextKey, org.schemaNamingContext());

  RecordingWalk named(0, "EXCH3", org.siteDn(kGroup2), 4, false, "PlimServer", "", 389);
  // This builds the share paths from the server name. They are checked now, because
  // useSettingsFile then replaces the settings path with a local one.
  named.LoadDirectorySettings();
  EXPECT_EQ(named.settings(), SString("\\\\EXCH3\\Add-ins\\PlimServer\\BxSettings.qarv"));
  EXPECT_EQ(named.listFile(), SString("\\\\EXCH3\\Add-ins\\PlimServer\\BxMail.qarv"));
  named.useSettingsFile(settingsFile_);
  EXPECT_EQ(named.platinum(), 1);
  ASSERT_TRUE(named.ProcessAllMailboxes()) << trace();
  EXPECT_EQ(named.mailboxes(), org.mailboxLegacyDns("EXCH3"));

  // An Exchange server the directory cannot be reached through: the serverless
  // connection answers and its host is remembered for the next walks.
  RecordingWalk serverless(0, "DEAD", org.siteDn(kGroup2), 4, false, "PlimServer", "", 389);
  serverless.useSettingsFile(settingsFile_);
  ASSERT_TRUE(serverless.ProcessAllMailboxes()) << trace();
  EXPECT_EQ(serverless.mailboxes(), org.mailboxLegacyDns("EXCH3"));
  // The default server of the fixture is NEWER, so that is the host a serverless connection
  // reaches and the name that must be remembered.
  EXPECT_EQ(serverless.LoadLDAPServer(), SString("NEWER"));
}

TEST_F(MailboxEnumerationTest, LongBackLinkListsAreReadInRanges) {
  for (Directory *d : {gBigNewer, gBigOlder}) {
    const auto &org = d->organisation;
    bool newer = org.shape() == DirectoryShape::NewerTree;
    debug_.clear();
    RecordingWalk walk(0, "BIG", org.siteDn(kGroup1), 4, true, "PlimServer",
                       newer ? "BIGNEW" : "BIGOLD", 389);
    ASSERT_TRUE(walk.ProcessAllMailboxes()) << trace();
    auto want = org.mailboxLegacyDns("BIG");
    ASSERT_EQ(want.size(), size_t(kBigStore));
    EXPECT_EQ(walk.mailboxes(), want) << "each of the 2,500 once, in order";
    std::string attribute = newer ? "homeMDBBL" : "Home-MDB-BL";
    // The trace is searched in lower case because the attribute name appears both as homeMDBBL and
    // as HomeMDBBL.
    std::string text = lower(trace());
    EXPECT_NE(
        text.find(lower("Found chunk size 1000 from attribute '" + attribute + ";range=0-999'")),
        std::string::npos)
        << trace().substr(0, 2000);
    // The last request starts at 2000 and leaves its end open with "*", since the walk does not
    // know how many values remain.
    EXPECT_NE(text.find(lower("attr '" + std::string(newer ? "HomeMDBBL" : "Home-MDB-BL") +
                              ";range=2000-*'")),
              std::string::npos);
    // 2500 less two full chunks of 1000 leaves 500, and a chunk that is not full marks the end of
    // the list.
    EXPECT_NE(text.find("got 500 mailboxes, less than a full chunk"), std::string::npos);
    EXPECT_EQ(walk.failures(), 0);
  }
}

TEST_F(MailboxEnumerationTest, AChunkThatFailsKeepsWhatWasRead) {
  const auto &org = gBigOlder->organisation;
  // Wraps the real backend, so calls other than the chosen one still reach slapd. It is declared
  // before the walk and so outlives it.
  FaultyLdapBackend faulty(openLdapBackend());
  setLdapBackend(&faulty);
  // Search 1 is the root entry, 2 the stores, 3 the second chunk.
  faulty.failCall(LdapCall::Search, 3, LDAP_SERVER_DOWN);
  RecordingWalk walk(0, "BIG", org.siteDn(kGroup1), 4, true, "PlimServer", "BIGOLD", 389);
  ASSERT_TRUE(walk.ProcessAllMailboxes()) << trace();
  // The first 1000 values arrive with the store search itself, so a failure in the third search
  // loses the second chunk and what follows it, but not these.
  EXPECT_EQ(walk.seen.size(), 1000u) << "the first chunk is still walked";
  auto walked = walk.mailboxes();
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
  EXPECT_EQ(walk.failures(), 1) << "the unread rest of the store counts as a failure";
  // 81 is LDAP_SERVER_DOWN, the error injected above.
  EXPECT_NE(trace().find(
                "ProcessAllMailboxes failed to find next chunk of data (err 81) - aborting store"),
            std::string::npos);
}

TEST_F(MailboxEnumerationTest, HostileServerNamesMatchNothing) {
  for (Directory *d : {gNewer, gOlder}) {
    const auto &org = d->organisation;
    bool newer = org.shape() == DirectoryShape::NewerTree;
    // Each name holds characters with a meaning in a filter or a DN: a wildcard, a comma that
    // begins another name part, a parenthesis that closes a filter term, and a backslash that
    // escapes what follows. Taken literally, none of them names a server in the fixture.
    for (const char *hostile : {"*", "EXCH*", "EXCH2,CN=Servers", "EXCH2)(cn=*", "EXCH2\\"}) {
      debug_.clear();
      RecordingWalk walk(0, hostile, org.siteDn(kGroup1), 4, true, "PlimServer",
                         newer ? "NEWER" : "OLDER", 389);
      EXPECT_FALSE(walk.ProcessAllMailboxes()) << hostile;
      EXPECT_TRUE(walk.seen.empty()) << hostile << " reached " << walk.seen.size() << " mailboxes";
      // 0x020 is 32, "no such object": the name was looked up as it stands and not found.
      EXPECT_NE(trace().find("FolderIterator::ProcessAllMailboxes:ldap_search_s failed 0x020"),
                std::string::npos)
          << hostile << ": " << trace().substr(0, 3000);
    }
  }
}

TEST_F(MailboxEnumerationTest, HostileServerNameFindsNoGroupToWalk) {
  // In site scope the server name only finds the administrative group's real name; a
  // site DN whose X.500 name differs shows whether a server was found.
  RecordingWalk real(1, "EXCH1", "/o=Org/ou=Old Site Name", 4, true, "PlimServer", "NEWER", 389);
  ASSERT_TRUE(real.ProcessAllMailboxes()) << trace();
  // Which stores were reached is the question here, so the many mailboxes are reduced to the set
  // of their stores.
  std::set<std::string> stores;
  for (const auto &seen : real.seen)
    stores.insert(seen.store);
  EXPECT_EQ(stores, (std::set<std::string>{gNewer->organisation.storeName("EXCH1"),
                                           gNewer->organisation.storeName("EXCH2")}))
      << "EXCH1's group, found by the server's name";
  EXPECT_NE(trace().find("FolderIterator::CheckE2KOrgSite setting org 'Org', site '" +
                         std::string(kGroup1) + "'"),
            std::string::npos);
  // The walk above proves that this site DN works with a real server name. The same DN with these
  // names must therefore fail because of the name alone.
  for (const char *hostile : {"*", "EXCH*", "*)(cn=EXCH3"}) {
    RecordingWalk walk(1, hostile, "/o=Org/ou=Old Site Name", 4, true, "PlimServer", "NEWER", 389);
    EXPECT_FALSE(walk.ProcessAllMailboxes()) << hostile;
    EXPECT_TRUE(walk.seen.empty()) << hostile << " reached " << walk.seen.size() << " mailboxes";
  }
}

TEST_F(MailboxEnumerationTest, AbortStopsBeforeTheNextMailbox) {
  const auto &org = gNewer->organisation;
  RecordingWalk walk(1, "EXCH1", org.siteDn(kGroup1), 4, true, "PlimServer", "NEWER", 389);
  walk.abortAfter = 5;
  // An abort is not an error, so the result alone does not tell a stopped walk from a finished
  // one.
  EXPECT_TRUE(walk.ProcessAllMailboxes()) << "an aborted walk unwinds with true";
  // Exactly five shows that the abort is asked about before each mailbox. A check made once per
  // store would let all of EXCH1 through.
  EXPECT_EQ(walk.seen.size(), 5u);
}

TEST_F(MailboxEnumerationTest, OnlyServerAndSiteScopesWalkMailboxes) {
  // The fourth argument is the mailbox scope. A 2 there is kept as it is and refused, while a 4 is
  // replaced by a scope derived from the first argument.
  RecordingWalk walk(2, "EXCH1", gNewer->organisation.siteDn(kGroup1), 2, true, "PlimServer",
                     "NEWER", 389);
  EXPECT_FALSE(walk.ProcessAllMailboxes());
  EXPECT_NE(trace().find("attempt to process mailboxes when mailbox scope is 2 - aborting"),
            std::string::npos);
  RecordingWalk replicated(2, "EXCH1", gNewer->organisation.siteDn(kGroup1), 4, true, "PlimServer",
                           "NEWER", 389);
  EXPECT_EQ(replicated.scope(), 1) << "scope 4 takes the processing scope, 2 read as 1";
  RecordingWalk shortForm;
  EXPECT_FALSE(shortForm.ProcessAllMailboxes()) << "the short form walks no mailboxes";
}

TEST_F(MailboxEnumerationTest, ConnectionAndBindFailuresEndTheWalk) {
  RecordingWalk unreachable(0, "EXCH1", gNewer->organisation.siteDn(kGroup1), 4, true, "PlimServer",
                            "DEAD", 389);
  DirectorySettingsLayout fixture;
  // This layout has no default server, so the nameless attempt that follows the named one has
  // nowhere to go either.
  fixture.servers = {{"DEAD", "ldap://127.0.0.1:1/"}};
  ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(fixture));
  EXPECT_FALSE(unreachable.ProcessAllMailboxes());
  EXPECT_NE(trace().find("ldap_open for named server 'DEAD' failed, trying nameless connection"),
            std::string::npos);
  EXPECT_NE(trace().find("ldap_open for explicit server 'DEAD' port '389' and nameless failed 81"),
            std::string::npos)
      << trace();

  // The full layout is put back so that the next walk connects, and the injected bind failure is
  // what ends it.
  writeDirectory(1000);
  FaultyLdapBackend faulty(openLdapBackend());
  setLdapBackend(&faulty);
  faulty.failCall(LdapCall::Bind, 1, LDAP_INVALID_CREDENTIALS);
  RecordingWalk refused(0, "EXCH1", gNewer->organisation.siteDn(kGroup1), 4, true, "PlimServer",
                        "NEWER", 389);
  EXPECT_FALSE(refused.ProcessAllMailboxes());
  // 0x031 is 49, LDAP's code for invalid credentials.
  EXPECT_NE(trace().find("FolderIterator::ProcessAllMailboxes:ldap_bind_s failed 0x031"),
            std::string::npos);
  EXPECT_TRUE(refused.seen.empty());
}

TEST_F(MailboxEnumerationTest, FolderListServersOfTheScope) {
  for (Directory *d : {gNewer, gOlder}) {
    const auto &org = d->organisation;
    bool newer = org.shape() == DirectoryShape::NewerTree;
    // The two shapes write their DNs differently, so the settings are written anew for each
    // directory.
    writeSetting(kAdminGroupIterationDnKey, org.adminGroupIterationDn(kGroup1));
    writeSetting(kServerIterationDnKey, org.serverIterationDn("EXCH3"));
    writeSetting(kSchemaNamingContextKey, org.schemaNamingContext());
    writeSetting(kLdapServerKey, newer ? "NEWER" : "OLDER");
    std::string slash1 = org.storeName("EXCH1");
    // A store name is the server's name followed by a slash and one more part. Cutting at the last
    // slash leaves the server's own name, which is what the folder list returns.
    std::string server1 = slash1.substr(0, slash1.rfind('/'));
    std::string slash2 = org.storeName("EXCH2");
    std::string server2 = slash2.substr(0, slash2.rfind('/'));
    std::string slash3 = org.storeName("EXCH3");
    std::string server3 = slash3.substr(0, slash3.rfind('/'));

    struct Case {
      int scope;
      // Scope 0 gives EXCH3 although the walk is made for EXCH1, because the server iteration DN
      // in the settings names EXCH3. Scopes 1 and 2 both list the servers of the first group,
      // which leaves EXCH3 out.
      std::vector<std::string> want;
    } cases[] = {{0, {server3}}, {1, {server1, server2}}, {2, {server1, server2}}};
    // The form has to be in the file before useSettingsFile runs, since the walk reads it there.
    writeSetting(kPlatinumKey, newer ? "1" : "0");
    for (const auto &c : cases) {
      RecordingWalk walk(c.scope, "EXCH1", org.siteDn(kGroup1), 4, false, "PlimServer", "", 389);
      walk.useSettingsFile(settingsFile_);
      std::vector<SString> servers;
      ASSERT_TRUE(walk.GetFolderListServers(servers)) << trace();
      std::vector<std::string> got(servers.begin(), servers.end());
      EXPECT_EQ(got, c.want) << (newer ? "newer" : "older") << " scope " << c.scope;
    }
    // The scope check refuses 3, so no settings file has to be given to this walk.
    RecordingWalk bad(3, "EXCH1", org.siteDn(kGroup1), 4, false, "PlimServer", "", 389);
    std::vector<SString> none;
    EXPECT_FALSE(bad.GetFolderListServers(none));
    EXPECT_NE(trace().find("GetFolderList::Called with bad scope 3 - aborting"), std::string::npos);
  }
}

} // namespace
