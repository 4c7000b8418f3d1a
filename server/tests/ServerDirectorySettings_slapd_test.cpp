// server/tests/ServerDirectorySettings_slapd_test.cpp - the start-up's directory facts
//
// Against slapd in both directory shapes: the server section the start-up writes (and
// that the mailbox walk then finds its way with), the [Settings] defaults, manual mode,
// each failure as a critical failure with its text, hostile names included, and a
// directory root that offers a schema but no configuration naming context.

#include "server/ServerDirectorySettings.h"

#include "server/GlobalSession.h"
#include "server/MailboxIterator.h"
#include "server/ServiceParameters.h"
#include "server/tests/server_directory_fixture.h"

#include "platform/directory/ldap_fault.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

#include <algorithm>
#include <functional>
#include <sstream>

namespace {

using namespace server_directory_test;
using platform::directory::FaultyLdapBackend;
using platform::directory::LdapCall;
using platform::directory::openLdapBackend;
using platform::directory::setLdapBackend;

// Default handed to the profile reads, so that an absent key can be told from a key with an empty
// value.
constexpr const char *kMissing = "(missing)";

// Gives an empty string when the file does not exist, which is how the tests recognise that no
// critical error was written. Binary mode keeps the line ends as they are on disk.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Keeps the legacy DN of each mailbox the walk reports, in the order of the walk. Returning true
// lets the walk go on to the next mailbox, so found holds the whole scope at the end.
class CollectingIterator : public MailboxIterator {
public:
  using MailboxIterator::MailboxIterator;
  std::vector<std::string> found;
  bool FoundMailbox(const SString &, const SString &, const SString &legacyDN,
                    LPUNKNOWN) override {
    found.push_back(legacyDN);
    return true;
  }
};

class ServerDirectorySettingsTest : public ServerDirectoryFixture {
protected:
  void SetUp() override {
    ServerDirectoryFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the share would be built on a fixture that is not ready.
    if (HasFatalFailure())
      return;
    share_ = std::make_unique<ServerShare>(root_ + "/shares/Add-ins", "THISPC");
  }
  void TearDown() override {
    // The share goes first, while the fixture its folder belongs to is still up.
    share_.reset();
    ServerDirectoryFixture::TearDown();
  }

  std::string value(const char *section, const char *key) {
    // The profile call cuts a longer value to 1099 characters and a terminating null.
    char text[1100] = "";
    GetPrivateProfileStringA(section, key, kMissing, text, sizeof text, settingsFile().c_str());
    return text;
  }
  std::string server(const char *key) { return value(kServerSection, key); }
  std::string settings(const char *key) { return value(kSettingsSection, key); }
  // Lets several cases share one fixture: no key, parameter, critical error or trace text of an
  // earlier case can satisfy the checks of the next. Call it before a case writes its own settings
  // or parameters, because it would wipe them.
  void freshStart() {
    std::filesystem::remove(settingsFile());
    std::filesystem::remove(share_->PathOf(kCriticalErrorFileName));
    platform::win::deleteKeyTree(HKEY_LOCAL_MACHINE, kServiceKey);
    debug_.clear();
  }
  std::string criticalError() { return readFile(share_->PathOf(kCriticalErrorFileName)); }

  std::unique_ptr<ServerShare> share_;
};

const DirectoryShape kShapes[] = {DirectoryShape::NewerTree, DirectoryShape::OlderSite};
const char *nameOf(DirectoryShape shape) {
  return shape == DirectoryShape::NewerTree ? "newer" : "older";
}

TEST_F(ServerDirectorySettingsTest, EachShapeFillsTheServerSectionTheWalkThenFollows) {
  useAddressBook();
  for (DirectoryShape shape : kShapes) {
    SCOPED_TRACE(nameOf(shape));
    useDirectory(shape);
    freshStart();
    const auto &org = servers().of(shape).organisation;
    const bool newer = shape == DirectoryShape::NewerTree;
    // Plants the two removed keys first. Without them the kMissing checks below would pass even if
    // the start-up removed nothing.
    for (const char *stale : {kRemovedHomeMdbKey, kRemovedDomainKey})
      ASSERT_TRUE(WritePrivateProfileStringA(kServerSection, stale, "old", settingsFile().c_str()));
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kGroupNameParameter, "Plim Users"));
    // This parameter is what makes the processing scope come out as "1" further down; without it
    // the default would be "0".
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kSiteServerParameter, "SITE"));

    ServerDirectorySettings directory(*share_, "EXCH1");
    ASSERT_EQ(directory.InitialiseSettingsFile(), 1) << criticalError() << trace();
    EXPECT_EQ(directory.Facts().completed, 1);
    EXPECT_EQ(directory.Facts().groupName, "Plim Users");
    EXPECT_EQ(criticalError(), "");

    // Automatic mode is in force because no mode parameter was written, so the mailbox name comes
    // from the directory and not from the registry.
    const std::string mailbox = serviceAlias(shape);
    const std::string site = org.siteDn(kSite1);
    EXPECT_EQ(server(kServerKey), "EXCH1");
    EXPECT_EQ(server(kPlatinumKey), newer ? "1" : "0");
    EXPECT_EQ(server(kMailboxNameKey), mailbox) << "the prefix and the site's name";
    EXPECT_EQ(server(kSiteDnKey), site);
    EXPECT_EQ(server(kServerGroupNameKey), "Plim Users");
    EXPECT_EQ(server(kMailboxDnKey), site + "/cn=Recipients/cn=" + mailbox);
    EXPECT_EQ(server(kLdapServerKey), kMissing) << "no LDAP server was configured";
    EXPECT_EQ(server(kRemovedHomeMdbKey), kMissing);
    EXPECT_EQ(server(kRemovedDomainKey), kMissing);
    // Both sides are lowered because the letter case of a DN carries no meaning for these names,
    // and the two may spell it differently.
    EXPECT_EQ(lower(server(kServerIterationDnKey)), lower(org.serverDn("EXCH1")));
    // The newer root offers four naming contexts and each gets its key. The older shape has the
    // organisation alone as its default context, so the other three keys must stay absent rather
    // than be written empty.
    if (newer) {
      const std::string configuration = org.configurationNamingContext();
      EXPECT_EQ(server(kDefaultNamingContextKey), org.defaultNamingContext());
      EXPECT_EQ(server(kConfigurationNamingContextKey), configuration);
      EXPECT_EQ(server(kSchemaNamingContextKey), org.schemaNamingContext());
      EXPECT_EQ(server(kRootDomainNamingContextKey), org.defaultNamingContext());
      EXPECT_EQ(lower(server(kAdminGroupIterationDnKey)),
                lower("CN=Main Site.1,CN=Administrative Groups,CN=Org,CN=Microsoft Exchange,"
                      "CN=Services," + configuration));
      EXPECT_EQ(lower(server(kOrganisationIterationDnKey)),
                lower("CN=Org,CN=Microsoft Exchange,CN=Services," + configuration));
      EXPECT_TRUE(traced("InitialiseSettingsFile decided Exchange server type is 2000"));
    } else {
      EXPECT_EQ(server(kDefaultNamingContextKey), "o=Org");
      for (const char *key : {kConfigurationNamingContextKey, kSchemaNamingContextKey,
                              kRootDomainNamingContextKey})
        EXPECT_EQ(server(key), kMissing) << key;
      // In the older shape the site's servers lie under its Configuration container, so the admin
      // group scope starts there; in the newer one it starts at the administrative group itself.
      EXPECT_EQ(lower(server(kAdminGroupIterationDnKey)),
                lower("cn=Servers,cn=Configuration,ou=Main Site.1,o=Org"));
      EXPECT_EQ(lower(server(kOrganisationIterationDnKey)), "o=org");
      EXPECT_TRUE(traced("InitialiseSettingsFile decided Exchange server type is 55"));
    }
    EXPECT_EQ(settings(kLdapPortKey), "389");
    EXPECT_EQ(settings(kProcessingScopeKey), "1");
    EXPECT_EQ(settings(kAllMboxesMeansSiteKey), "1");

    // The walk in settings mode finds each scope's mailboxes through what was written.
    struct Scope {
      int scope;
      std::vector<const char *> servers;
    };
    // Each scope takes in the one before it: EXCH1 alone, then EXCH2 of the same site, then EXCH3
    // from the rest of the organisation.
    for (const Scope &s : {Scope{MailboxIterator::kServerScope, {"EXCH1"}},
                           Scope{MailboxIterator::kAdminGroupScope, {"EXCH1", "EXCH2"}},
                           Scope{MailboxIterator::kOrganisationScope, {"EXCH1", "EXCH2", "EXCH3"}}}) {
      // The site DN is read back from the settings file and not taken from org, so a wrong value
      // written by the start-up makes the walk fail here.
      CollectingIterator walk(book_.get(), server(kSiteDnKey), "EXCH1", s.scope, false);
      ASSERT_EQ(walk.IterateMailboxes(), MailboxIterator::kWalkCompleted) << trace();
      std::vector<std::string> want;
      for (const char *name : s.servers)
        for (const auto &legacy : org.mailboxLegacyDns(name))
          if (legacy != servers().of(shape).ghostLegacyDn)
            want.push_back(legacy);
      // The order of the walk is not part of the check. Comparing sorted vectors, not sets, still
      // catches a mailbox that was reported twice.
      std::sort(want.begin(), want.end());
      std::sort(walk.found.begin(), walk.found.end());
      EXPECT_EQ(walk.found, want) << "scope " << s.scope;
    }
  }
}

TEST_F(ServerDirectorySettingsTest, SettingsDefaultsAreWrittenOnlyWhenMissing) {
  struct Case {
    const char *siteServer; // the service parameter; nullptr: none
    // For this and the port, nullptr means that the key is absent from the file before the start.
    const char *scopeBefore;
    const char *portBefore;
    std::string scope, allMeansSite, port;
  };
  // "SITE" and "site" both give scope 1, so letter case does not matter; "Server" or no parameter
  // gives 0. The all-means-site value is written together with the scope: in the last row the
  // scope "0" is already there, so it stays 0 despite "site", and the second key stays missing.
  const Case cases[] = {
      {"SITE", nullptr, nullptr, "1", "1", "389"},
      {"site", nullptr, "1389", "1", "1", "1389"},
      {"Server", nullptr, nullptr, "0", "0", "389"},
      {nullptr, nullptr, nullptr, "0", "0", "389"},
      {"site", "0", nullptr, "0", kMissing, "389"}, // the administrator's scope stays
  };
  useDirectory(DirectoryShape::OlderSite);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.siteServer ? c.siteServer : "-") + "/" +
                 (c.scopeBefore ? c.scopeBefore : "-"));
    freshStart();
    // With nullptr the parameter is really absent, because freshStart has just deleted the
    // service's key.
    if (c.siteServer) {
      ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kSiteServerParameter, c.siteServer));
    }
    if (c.scopeBefore)
      WritePrivateProfileStringA(kSettingsSection, kProcessingScopeKey, c.scopeBefore,
                                 settingsFile().c_str());
    if (c.portBefore)
      WritePrivateProfileStringA(kSettingsSection, kLdapPortKey, c.portBefore,
                                 settingsFile().c_str());
    ServerDirectorySettings directory(*share_, "EXCH1");
    ASSERT_EQ(directory.InitialiseSettingsFile(), 1) << criticalError();
    EXPECT_EQ(settings(kProcessingScopeKey), c.scope);
    EXPECT_EQ(settings(kAllMboxesMeansSiteKey), c.allMeansSite);
    EXPECT_EQ(settings(kLdapPortKey), c.port);
    // The trace line must appear exactly when the port was missing. In the row with 1389 it must
    // be absent, since the existing port is kept.
    EXPECT_EQ(traced("not found ldap_port in ini file"), c.portBefore == nullptr);
  }
}

TEST_F(ServerDirectorySettingsTest, ManualModeTakesTheNamedMailbox) {
  for (DirectoryShape shape : kShapes) {
    SCOPED_TRACE(nameOf(shape));
    useDirectory(shape);
    freshStart();
    // Zero turns automatic mode off, so "bob" is taken as it stands instead of a name built from
    // the site.
    ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kAutomaticModeParameter, 0));
    ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kMailboxNameParameter, "bob"));
    ServerDirectorySettings directory(*share_, "EXCH1");
    ASSERT_EQ(directory.InitialiseSettingsFile(), 1) << criticalError();
    EXPECT_EQ(server(kMailboxNameKey), "bob");
    // The mailbox DN is still looked up in the directory in manual mode; the name alone comes from
    // the registry.
    EXPECT_EQ(server(kMailboxDnKey), servers().of(shape).organisation.siteDn(kSite1) +
                                         "/cn=Recipients/cn=bob");
    EXPECT_TRUE(traced("InitialiseDetermineGroupName using Manual Mode, not setting mailbox/group"));
  }
}

TEST_F(ServerDirectorySettingsTest, EachFailureIsCriticalWithItsText) {
  struct Case {
    const char *name;
    DirectoryShape shape;
    const char *exchangeServer;
    // Runs after freshStart and after the faulty backend is installed, so it can both write
    // parameters and plan failing calls.
    std::function<void(FaultyLdapBackend &)> arrange;
    // Part of the report, not the whole of it. The bind and root texts give the LDAP code in
    // hexadecimal (0x31 is 49, 0x51 is 81), while the two search texts give it in decimal (80 and
    // 51).
    std::string text;
    // Left empty when the row has no trace line to check.
    std::string traceText;
  };
  // Builds an arrange step that selects manual mode with the given mailbox. An ASSERT inside it
  // leaves the lambda alone, so after a failed write the case still runs on, with the failure
  // recorded.
  auto manual = [](const char *mailbox) {
    return [mailbox](FaultyLdapBackend &) {
      ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, kAutomaticModeParameter, 0));
      ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kMailboxNameParameter, mailbox));
    };
  };
  auto none = [](FaultyLdapBackend &) {};
  const DirectoryShape newer = DirectoryShape::NewerTree;
  const DirectoryShape older = DirectoryShape::OlderSite;
  // Hostile names carry LDAP filter syntax. Put unescaped into a filter such as (cn=NAME),
  // "*)(cn=*" would become (cn=*)(cn=*) and a lone "*" would match every entry that has the
  // attribute. The expected "failed to get" and "failed to find" texts show that these names must
  // match nothing.
  const Case cases[] = {
      {"no mailbox name", newer, "EXCH1", manual(""),
       "Service failed since no mailbox name specified in registry", ""},
      {"hostile mailbox, newer", newer, "EXCH1", manual("*)(cn=*"),
       "Service failed to get LDAP legacyExchangeDN for the search for the primary mailbox.", ""},
      {"hostile mailbox, older", older, "EXCH1", manual("*)(uid=*"),
       "Service failed to find the primary mailbox '*)(uid=*' using LDAP.",
       "Above error due to ldap_first_entry found entry == NULL"},
      {"wildcard mailbox", older, "EXCH1", manual("*"),
       "Service failed to find the primary mailbox '*' using LDAP.", ""},
      {"hostile server, newer", newer, "EXCH1)(cn=*", none,
       "Service failed to get LDAP result for the search for the Exchange server.", ""},
      {"hostile server, older", older, "*)(rdn=*", none,
       "Service failed to get LDAP result for the search for the Exchange server.", ""},
      {"wildcard server", older, "*", none,
       "Service failed to get LDAP result for the search for the Exchange server.", ""},
      {"nothing answers", older, "DEAD", none,
       "Service failed to open LDAP port 389 on server 'DEAD'. Check that the LDAP service is "
       "running",
       "InitialiseDetermineGroupName ldap_open failed for server 'DEAD', port 389 - trying NULL"},
      {"bind refused", newer, "EXCH1",
       [](FaultyLdapBackend &f) { f.failCall(LdapCall::Bind, 1, LDAP_INVALID_CREDENTIALS); },
       "Service failed to bind to LDAP. Error code 0x31", ""},
      {"root unreadable", newer, "EXCH1",
       [](FaultyLdapBackend &f) { f.failCall(LdapCall::Search, 1, LDAP_SERVER_DOWN); },
       "Service failed to find LDAP base properties. Error code 0x51", ""},
      {"server search fails", older, "EXCH1",
       [](FaultyLdapBackend &f) { f.failCall(LdapCall::Search, 2, LDAP_OTHER); },
       "Service failed to use LDAP to search for the Exchange server. Error code 80", ""},
      {"mailbox search fails", newer, "EXCH1",
       [](FaultyLdapBackend &f) { f.failCall(LdapCall::Search, 4, LDAP_BUSY); },
       "Service failed to use LDAP to search for the primary mailbox. Error code 51", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The "DEAD" row needs a server that cannot be opened. Its trace shows a second try with NULL,
    // so the failure is reported after both attempts, and the text still names DEAD.
    useDirectory(c.shape, std::string(c.exchangeServer) == "DEAD" ? "DEAD" : "SHAPE");
    freshStart();
    // Wraps the real backend, so calls without a planned fault still reach slapd. A new one for
    // each case keeps planned faults and call counts from carrying over.
    FaultyLdapBackend faulty(openLdapBackend());
    setLdapBackend(&faulty);
    // The number given to failCall picks the call. Search 1 reads the root, search 2 looks for the
    // Exchange server and, in the newer shape, search 4 looks for the mailbox. Adding or
    // reordering a search in the start-up means changing these numbers.
    c.arrange(faulty);
    ServerDirectorySettings directory(*share_, c.exchangeServer);
    // EXPECT and not ASSERT: a return from here would leave the global backend pointing at faulty
    // after it is destroyed.
    EXPECT_EQ(directory.InitialiseSettingsFile(), 0);
    // Must happen before faulty goes out of scope at the end of this pass.
    setLdapBackend(nullptr);
    std::string report = criticalError();
    EXPECT_NE(report.find(c.text), std::string::npos) << report << trace();
    // THISPC is the computer name given to the share in SetUp, not the Exchange server of the row.
    EXPECT_NE(report.find("Critical error in the Plim Compression Service on server THISPC"),
              std::string::npos);
    if (!c.traceText.empty()) {
      EXPECT_TRUE(traced(c.traceText)) << trace();
    }
    // Even a failure in the last search must leave the mailbox DN unwritten, so that the key is
    // not mistaken for the result of a good start.
    EXPECT_EQ(server(kMailboxDnKey), kMissing) << "no mailbox is taken from a failed start";
  }
}

TEST_F(ServerDirectorySettingsTest, ASchemaContextWithoutAConfigurationContextIsInconsistent) {
  auto &older = *servers().older;
  SlapdOptions options;
  options.suffixes = {older.organisation.suffix()};
  // The root entry of the older shape names no configuration context. Adding a schema context to
  // it gives a mixture that fits neither shape.
  options.rootDseLdif = olderRootEntry(older.organisation) +
                        "schemaNamingContext: CN=Schema,CN=Configuration,DC=example,DC=org\n";
  options.initialLdif = older.organisation.ldif();
  auto started = SlapdServer::start(options);
  ASSERT_TRUE(started) << started.detail();
  platform::directory::testing::DirectorySettingsLayout layout;
  // EXCH1 and the default server both lead to the slapd started here, so the lookup does not reach
  // the fixture's own servers, whose roots are consistent.
  layout.servers = {{"EXCH1", started.value()->ldapiUri()}};
  layout.defaultServer = "EXCH1";
  ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(layout));
  freshStart();
  ServerDirectorySettings directory(*share_, "EXCH1");
  // Calls this one step directly, which shows that it writes the critical error itself, without
  // InitialiseSettingsFile around it.
  EXPECT_EQ(directory.InitialiseDetermineGroupName(), 0);
  EXPECT_NE(criticalError().find("Service found the LDAP base properties inconsistent"),
            std::string::npos)
      << criticalError() << trace();
  // A start that succeeds has 1 here, so the facts can be told apart from those of a failed one.
  EXPECT_EQ(directory.Facts().completed, 0);
}

} // namespace
