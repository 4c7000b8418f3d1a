// webmail/service/tests/ServiceDiscovery_test.cpp - the start-up discovery against slapd
//
// Two private slapd servers hold the fixture organisation in each directory shape: the
// newer tree (naming contexts in the root entry, configuration container) and the older
// site form (only a default naming context). The site's name carries the characters
// the older form's site name is cleaned of. The discovery fills the module's results
// from either; its failures are reported with the service's texts.

#include "webmail/service/PnOWAServiceModule.h"
#include "webmail/service/ServiceDiscovery.h"

#include "common/ExecutionTrace.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/base/win_error.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectoryShape;
using platform::directory::testing::SlapdOptions;
using platform::directory::testing::SlapdServer;

// Losing the underscore, the dot and the blank turns "Sales_Dept. 2" into "SalesDept2".
constexpr const char* kSite = "Sales_Dept. 2";
constexpr const char* kCleanedSite = "SalesDept2";

// DN attribute types come back in the directory's own letter case.
std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can have.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A trace file that does not exist reads as empty text, so a search for an expected message then
// fails as it should.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// One organisation and the slapd server that holds it. `server` stays null when slapd does not
// start, which each test's SetUp checks before using it.
struct DiscoveryDirectory {
  explicit DiscoveryDirectory(DirectoryShape shape) : organisation(shape) {
    organisation.addSite(kSite);
    organisation.addServer(kSite, "SRV1");
    const bool newer = shape == DirectoryShape::NewerTree;
    // The automatic mailbox name ends in the site name as each shape reports it:
    // "PnOwaAdminSales_Dept. 2" for the newer tree, "PnOwaAdminSalesDept2" for the older. A
    // different name here would leave the search for the primary mailbox without a result.
    mailbox = std::string("PnOwaAdmin") + (newer ? kSite : kCleanedSite);
    organisation.addMailbox("SRV1", mailbox);
    // The mailbox for manual mode, whose name follows no pattern and so cannot be found by the
    // automatic rule.
    organisation.addMailbox("SRV1", "manual");
    SlapdOptions options;
    options.suffixes = {organisation.suffix()};
    // The root entry is what tells the shapes apart: the newer one lists its naming contexts, the
    // older one gets the single default context from the text below.
    options.namingContexts = newer;
    if (!newer)
      options.rootDseLdif = "dn:\ndefaultNamingContext: " + organisation.suffix() + "\n";
    options.initialLdif = organisation.ldif();
    auto started = SlapdServer::start(options);
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(started) << started.detail();
    if (started)
      server = std::move(started.value());
  }
  DirectoryOrganisation organisation;
  std::string mailbox;
  std::unique_ptr<SlapdServer> server;
};

// Shared by all tests of the suite, so each slapd is started once and not for every test. That
// works because the tests change the module and the registry but not the directory's entries.
DiscoveryDirectory* gNewer = nullptr;
DiscoveryDirectory* gOlder = nullptr;

class ServiceDiscoveryTest : public ::testing::TestWithParam<DirectoryShape> {
protected:
  // Tests of both shapes belong to the same suite, so both servers are started here and SetUp
  // picks one by parameter.
  static void SetUpTestSuite() {
    gNewer = new DiscoveryDirectory(DirectoryShape::NewerTree);
    gOlder = new DiscoveryDirectory(DirectoryShape::OlderSite);
  }
  static void TearDownTestSuite() {
    delete gNewer;
    delete gOlder;
    gNewer = gOlder = nullptr;
  }

  // Gives each test a machine root, trace file and module state of its own. The root is switched
  // before the directory settings are written, since that call takes no path and has to find its
  // place through the root.
  void SetUp() override {
    directory_ = GetParam() == DirectoryShape::NewerTree ? gNewer : gOlder;
    ASSERT_TRUE(directory_ && directory_->server);
    auto dir = platform::win::TempDirectory::create({}, "owadisc");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    // Kept in a member so that the folder lasts as long as the fixture; a local would remove it at
    // the end of SetUp.
    dir_ = std::move(dir.value());
    previousRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(dir_.path());
    platform::directory::testing::DirectorySettingsLayout settings;
    settings.servers = {{"DC1", directory_->server->ldapiUri()}};
    settings.defaultServer = "DC1";
    ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(settings));
    traceFile_ = dir_.path() + "/trace.log";
    // The tests read the trace while it is still open, so they rely on the flushed mode to find
    // the text already in the file.
    SetTraceMode("flushed", 5, traceFile_.c_str());
    CPnOWAServiceModule& module = Module();
    module.exchangeServer = "SRV1";
    module.frontEndList.clear(); // no critical-error file: the trace shows the text
    module.settingsFilePath.clear();
    // Results from an earlier test would otherwise make discoveryDone and the names look found.
    module.directory = {};
    // The parameters' key, as the service's installation leaves it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                            &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void TearDown() override {
    Module().directory = {};
    // Tracing stops before the fixture goes, because the trace file lies in dir_, which is removed
    // with it.
    SetTraceMode("none", 0, "");
    platform::win::setMachineRoot(previousRoot_);
  }

  void setParameter(const char* name, const std::string& text) {
    Module().WriteProfileString(kParametersSection, name, text);
  }
  // The overload keeps numbers and texts apart: a literal 0 is an exact match for int, so it is
  // stored as a number and not taken for a null string pointer.
  void setParameter(const char* name, int value) {
    Module().WriteProfileInt(kParametersSection, name, value);
  }
  bool newer() const { return GetParam() == DirectoryShape::NewerTree; }
  // The end shared by the newer tree's expected DNs, in lower case because they are compared that
  // way. It has no meaning for the older shape, whose DNs end in o=org.
  std::string exchangeTail() const {
    return "cn=microsoft exchange,cn=services," +
           lower(directory_->organisation.configurationNamingContext());
  }
  std::string traced() const { return readText(traceFile_); }

  DiscoveryDirectory* directory_ = nullptr;
  platform::win::TempDirectory dir_;
  std::string previousRoot_;
  std::string traceFile_;
};

TEST_P(ServiceDiscoveryTest, FindsTheServerSiteAndMailboxInEitherShape) {
  const DirectoryOrganisation& org = directory_->organisation;
  setParameter(kGroupNameValue, "Bx Users");
  // No mode is set, so this run takes the automatic way and must work out the mailbox name from
  // the site.
  ASSERT_EQ(InitialiseDetermineGroupName(), 1) << traced();
  const OwaDirectoryResults& found = Module().directory;
  EXPECT_TRUE(found.discoveryDone);
  EXPECT_EQ(found.platinum, newer());
  EXPECT_EQ(found.defaultNamingContext, org.defaultNamingContext());
  EXPECT_EQ(found.configurationNamingContext, org.configurationNamingContext());
  EXPECT_EQ(found.schemaNamingContext, org.schemaNamingContext());
  EXPECT_EQ(lower(found.serverDn), lower(org.serverDn("SRV1")));
  // The admin group: the server DN without its first RDN, or, newer, its first two.
  const std::string site = lower(kSite);
  // In the newer tree, cn=SRV1,cn=servers,cn=<site>,cn=administrative groups and so on loses two
  // parts and begins with the site; in the older one, losing one part leaves cn=servers in front.
  EXPECT_EQ(lower(found.adminGroupDn),
            newer() ? "cn=" + site + ",cn=administrative groups,cn=org," + exchangeTail()
                    : "cn=servers,cn=configuration,ou=" + site + ",o=org");
  EXPECT_EQ(lower(found.organisationDn),
            newer() ? "cn=org," + exchangeTail() : std::string("o=org"));
  // The legacy name is the same for both shapes and is compared in its exact letter case, unlike
  // the DNs above.
  EXPECT_EQ(found.serverLegacyDn,
            "/o=Org/ou=" + std::string(kSite) + "/cn=Configuration/cn=Servers/cn=SRV1");
  EXPECT_EQ(found.siteDn, "/o=Org/ou=" + std::string(kSite));
  // The older site name loses quotes, commas, dots, underscores and blanks; the newer
  // one is the administrative group's name as it stands.
  EXPECT_EQ(found.siteName, newer() ? kSite : kCleanedSite);
  EXPECT_EQ(found.mailboxName, directory_->mailbox);
  EXPECT_EQ(found.groupName, "Bx Users");

  std::string dn;
  // Takes no name: it looks for the mailbox that the discovery left in the module's results, so it
  // has to come after a successful discovery.
  ASSERT_EQ(FindPrimaryMailboxDn(dn), 1) << traced();
  EXPECT_EQ(dn, "/o=Org/ou=" + std::string(kSite) + "/cn=Recipients/cn=" + directory_->mailbox);
}

TEST_P(ServiceDiscoveryTest, ManualModeTakesTheMailboxNameParameterOrFails) {
  // Zero switches the automatic mode off; the mailbox name is then taken from the parameter, with
  // no part of the site in it.
  setParameter(kAutomaticModeValue, 0);
  setParameter(kMailboxNameValue, "manual");
  ASSERT_EQ(InitialiseDetermineGroupName(), 1) << traced();
  EXPECT_EQ(Module().directory.mailboxName, "manual");
  std::string dn;
  ASSERT_EQ(FindPrimaryMailboxDn(dn), 1);
  EXPECT_EQ(dn, "/o=Org/ou=" + std::string(kSite) + "/cn=Recipients/cn=manual");
  EXPECT_NE(traced().find("InitialiseDetermineGroupName using Manual Mode"), std::string::npos);

  setParameter(kMailboxNameValue, "");
  // Without this reset, discoveryDone would still be true from the successful run above and the
  // check below would mean nothing.
  Module().directory = {};
  EXPECT_EQ(InitialiseDetermineGroupName(), 0);
  EXPECT_FALSE(Module().directory.discoveryDone);
  EXPECT_NE(traced().find("Service failed since no mailbox name specified in registry"),
            std::string::npos);
}

// The first three rows fail in the search for the server. The last two pass the discovery, since
// manual mode takes the mailbox name unchecked, and fail when the mailbox is searched. "SRV*" and
// "man*" would match SRV1 and manual if the star worked as a wildcard, so finding nothing shows
// that the names are matched as plain text.
TEST_P(ServiceDiscoveryTest, UnknownOrHostileNamesFindNothing) {
  struct Case {
    const char* server;
    const char* mailbox; // manual mode's mailbox name
    int discovery;
    const char* text;
  } cases[] = {
      {"NOPE", "manual", 0, "Service failed to get LDAP result for the search for the Exchange server."},
      {"SRV*", "manual", 0, "Service failed to get LDAP result for the search for the Exchange server."},
      {"x)(cn=*", "manual", 0, "Service failed to get LDAP result for the search for the Exchange server."},
      {"SRV1", "man*", 1, "LDAP search for the primary mailbox failed to get any results"},
      {"SRV1", "x)(uid=*", 1, "LDAP search for the primary mailbox failed to get any results"},
  };
  setParameter(kAutomaticModeValue, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + std::string(" / ") + c.mailbox);
    Module().exchangeServer = c.server;
    Module().directory = {};
    setParameter(kMailboxNameValue, c.mailbox);
    ASSERT_EQ(InitialiseDetermineGroupName(), c.discovery) << traced();
    if (c.discovery) {
      // A value set beforehand shows that a failed search leaves the caller's string alone.
      std::string dn = "unchanged";
      EXPECT_EQ(FindPrimaryMailboxDn(dn), 0);
      EXPECT_EQ(dn, "unchanged");
    }
    EXPECT_NE(traced().find(std::string("ReportCriticalFailure:EventLogged ") + c.text),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(BothShapes, ServiceDiscoveryTest,
                         ::testing::Values(DirectoryShape::NewerTree, DirectoryShape::OlderSite),
                         [](const auto& info) {
                           // Ends the test names with the shape, so a failure shows which
                           // directory it concerns; the default would be a bare index.
                           return info.param == DirectoryShape::NewerTree ? "NewerTree"
                                                                          : "OlderSite";
                         });

// A root entry with schema and root-domain contexts but no configuration context
// belongs to no directory the service knows: the discovery stops.
TEST(ServiceDiscoveryContexts, ContextsThatDoNotBelongTogetherStopTheDiscovery) {
  // Runs outside the fixture, so it makes its own server, machine root and trace. The entries are
  // a normal older organisation; the unusual part is the root entry.
  DirectoryOrganisation org(DirectoryShape::OlderSite);
  org.addSite("Site");
  org.addServer("Site", "SRV1");
  SlapdOptions options;
  options.suffixes = {org.suffix()};
  options.rootDseLdif = "dn:\ndefaultNamingContext: o=Org\nschemaNamingContext: cn=Schema,o=Org\n";
  options.initialLdif = org.ldif();
  auto started = SlapdServer::start(options);
  ASSERT_TRUE(started) << started.detail();
  auto dir = platform::win::TempDirectory::create({}, "owactx");
  ASSERT_TRUE(dir.ok());
  // Kept so that the last line can put it back for the tests that follow in this process.
  const std::string previous = platform::win::machineRoot();
  platform::win::setMachineRoot(dir.value().path());
  platform::directory::testing::DirectorySettingsLayout settings;
  settings.servers = {{"DC1", started.value()->ldapiUri()}};
  settings.defaultServer = "DC1";
  ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(settings));
  const std::string trace = dir.value().path() + "/trace.log";
  SetTraceMode("flushed", 5, trace.c_str());
  // The server named here exists in the directory, so the stop comes from the contexts and not
  // from a failed search.
  Module().exchangeServer = "SRV1";
  Module().frontEndList.clear();
  Module().directory = {};
  EXPECT_EQ(InitialiseDetermineGroupName(), 0);
  EXPECT_FALSE(Module().directory.discoveryDone);
  EXPECT_NE(readText(trace).find("naming contexts that do not belong together"), std::string::npos);
  SetTraceMode("none", 0, "");
  platform::win::setMachineRoot(previous);
}

// Checks the functions that work on text alone; no directory or module state is involved.
TEST(ServiceDiscoveryNames, LegacyDnsSitesAndServerDnParts) {
  struct LegacyCase {
    const char* dn;
    const char* legacy;
  } legacy[] = {
      {"cn=SRV,cn=Servers,ou=Site,o=Org", "/o=Org/ou=Site/cn=Servers/cn=SRV"},
      {"cn=\"A, B\",ou=Site,o=Org", "/o=Org/ou=Site/cn=A, B"},
      {"o=Org", "/o=Org"},
  };
  // The parts are put in reverse order, each with a slash in front, so o=Org moves from last to
  // first. A comma inside quotes does not divide parts, and the quotes themselves are dropped: "A,
  // B" stays one name.
  for (const LegacyCase& c : legacy)
    EXPECT_EQ(LdapDnToLegacyDn(c.dn), c.legacy) << c.dn;

  struct SiteCase {
    const char* legacyDn;
    bool ok;
    const char* name;
    const char* siteDn;
  } sites[] = {
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV", true, "Site", "/o=Org/ou=Site"},
      {"/o=Org/ou=Long Site/cn=x", true, "Long Site", "/o=Org/ou=Long Site"},
      {"/o=Org", false, "", ""},          // no "=" after the fourth character
      {"/o=Org/ou=Site", false, "", ""},  // no "/" after it
  };
  // The search for "=" starts after the fourth character to pass over the one in "/o=". In
  // "/o=Org/ou=Site/cn=..." it finds the one at index 9; the name runs from there to the slash at
  // index 14, and the site DN is the 14 characters before that slash.
  for (const SiteCase& c : sites) {
    std::string name, dn;
    ASSERT_EQ(SiteOfLegacyDn(c.legacyDn, &name, &dn), c.ok) << c.legacyDn;
    if (c.ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(dn, c.siteDn);
    }
  }

  struct SplitCase {
    const char* serverDn;
    bool platinum;
    bool ok;
    const char* adminGroup;
    const char* organisation;
  } splits[] = {
      {"CN=S,CN=Servers,CN=G,CN=Administrative Groups,CN=O,CN=Microsoft Exchange", true, true,
       "CN=G,CN=Administrative Groups,CN=O,CN=Microsoft Exchange", "CN=O,CN=Microsoft Exchange"},
      {"cn=S,cn=Servers,cn=Configuration,ou=Site,o=Org", false, true,
       "cn=Servers,cn=Configuration,ou=Site,o=Org", "o=Org"},
      {"cn=S,cn=Servers,cn=Configuration,ou=Site", false, false, "", ""},
      {"CN=S", true, false, "", ""},
  };
  // The group begins at the third part in the newer form and at the second in the older, while the
  // organisation is the fifth part onward in both. A DN of four parts, as in the third row,
  // therefore has no organisation and is refused.
  for (const SplitCase& c : splits) {
    std::string group, organisation;
    ASSERT_EQ(SplitServerDn(c.serverDn, c.platinum, &group, &organisation), c.ok) << c.serverDn;
    if (c.ok) {
      EXPECT_EQ(group, c.adminGroup);
      EXPECT_EQ(organisation, c.organisation);
    }
  }
}

} // namespace
