// clientext/tests/ServerDiscovery_slapd_test.cpp - discovery against slapd, both shapes
//
// alice's home MTA in the store's address book names /o=Org/ou=Site/.../cn=SRV1. Against
// a directory of the newer tree the organisation and site are corrected from SRV1's
// configuration entry; against the older site form they stay. The remembered directory
// server is forgotten when the Exchange server changes, the default directory server is
// remembered when it is the one that answered; cached mode uses a young record without
// asking anyone and replaces a damaged one; mode 2 asks nobody.

#include "clientext/ServerDiscovery.h"

#include "clientext/CentralSettingsImport.h"
#include "clientext/ClientSettings.h"
#include "clientext/tests/store_attachment.h"

#include "platform/base/clock.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/win/profile.h"

namespace {

using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectorySettingsLayout;
using platform::directory::testing::DirectoryShape;
using platform::directory::testing::SlapdOptions;
using platform::directory::testing::SlapdServer;

// Both names differ from the Org and Site in alice's home MTA, so a test can tell corrected names
// from those that were left alone.
constexpr char kGroup[] = "First Administrative Group";
constexpr char kRealOrg[] = "Real Org";

struct Directory {
  std::unique_ptr<SlapdServer> server;
};

// The two servers are started once for the suite and shared by its tests, so a test must not
// change what the directories hold.
Directory *gNewer = nullptr;
Directory *gOlder = nullptr;

Directory *startDirectory(DirectoryShape shape) {
  DirectoryOrganisation org(shape, kRealOrg);
  org.addSite(kGroup);
  org.addServer(kGroup, "SRV1");
  // A second server in the same group, without a mailbox, so that the search has to pick out the
  // right entry.
  org.addServer(kGroup, "SRV2");
  org.addMailbox("SRV1", "alice");
  SlapdOptions options;
  options.suffixes = {org.suffix()};
  // Only the newer tree announces its naming contexts; this is one of the differences between the
  // two shapes.
  options.namingContexts = shape == DirectoryShape::NewerTree;
  options.initialLdif = org.ldif();
  auto started = SlapdServer::start(options);
  if (!started) {
    // ADD_FAILURE records the failure and lets the function go on to return null; an ASSERT cannot
    // be used in a function that returns a value.
    ADD_FAILURE() << "slapd: " << started.detail();
    return nullptr;
  }
  // The caller owns the result, and TearDownTestSuite deletes it.
  return new Directory{std::move(started.value())};
}

class ServerDiscoveryTest : public StoreAttachmentTest,
                            public ::testing::WithParamInterface<DirectoryShape> {
protected:
  static void SetUpTestSuite() {
    gNewer = startDirectory(DirectoryShape::NewerTree);
    gOlder = startDirectory(DirectoryShape::OlderSite);
  }
  static void TearDownTestSuite() {
    delete gNewer;
    delete gOlder;
    gNewer = gOlder = nullptr;
  }

  void SetUp() override {
    StoreAttachmentTest::SetUp();
    Directory *directory = GetParam() == DirectoryShape::NewerTree ? gNewer : gOlder;
    // If slapd did not start, the pointer is null and each test stops here instead of using it.
    ASSERT_TRUE(directory && directory->server);
    uri_ = directory->server->ldapiUri();
    session_ = logon("alice");
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put()), S_OK);
  }
  void TearDown() override {
    // The address book came from the session, so it is released before the base class takes its
    // own set-up down.
    book_.reset();
    // One test installs a clock that is local to its body; the pointer is cleared so that later
    // code does not reach it.
    platform::setClock(nullptr);
    StoreAttachmentTest::TearDown();
  }

  // Each call describes the complete list of directory servers, so a test can switch servers by
  // calling it again. An empty fallback means that there is no default server.
  void writeDirectory(std::vector<DirectorySettingsLayout::Server> servers, std::string fallback) {
    DirectorySettingsLayout fixture;
    fixture.servers = std::move(servers);
    fixture.defaultServer = std::move(fallback);
    auto written = platform::directory::testing::writeDirectorySettings(fixture);
    ASSERT_TRUE(written) << written.detail();
  }

  bool newer() const { return GetParam() == DirectoryShape::NewerTree; }
  // In the older form the names from the home MTA are expected unchanged.
  std::string wantOrg() const { return newer() ? kRealOrg : "Org"; }
  std::string wantSite() const { return newer() ? kGroup : "Site"; }

  std::string uri_;
  platform::com::ComPtr<IAddrBook> book_;
};

TEST_P(ServerDiscoveryTest, NamesComeFromTheHomeMtaAndTheDirectory) {
  // No default is given, so the directory has to be found under the name of the Exchange server
  // itself.
  writeDirectory({{"SRV1", uri_}}, "");
  ServerDetails details;
  DetermineServerDetails(session_.get(), book_.get(), details);
  EXPECT_EQ(details.server, "SRV1");
  EXPECT_EQ(details.organisation, wantOrg());
  EXPECT_EQ(details.site, wantSite());
  EXPECT_EQ(ProfileGetString(kUserSettingsSection, "ExServerForLDAPServerFound", ""), "SRV1");
}

TEST_P(ServerDiscoveryTest, ANewExchangeServerForgetsTheRememberedDirectoryServer) {
  writeDirectory({{"SRV1", uri_}, {"STALE", "ldap://127.0.0.1:1/"}}, "");
  // The remembered directory server belongs to OLDEX, while discovery finds SRV1; that mismatch is
  // what makes it be forgotten.
  ASSERT_TRUE(ProfileWriteString(kUserSettingsSection, "ExServerForLDAPServerFound", "OLDEX"));
  SetLDAPServerFound("STALE");
  ServerDetails details;
  DetermineServerDetails(session_.get(), book_.get(), details);
  // Empty also means that SRV1, which answered without being the default, was not stored in its
  // place.
  EXPECT_EQ(GetLDAPServerFound(), "");
  EXPECT_EQ(details.site, wantSite());
}

TEST_P(ServerDiscoveryTest, TheDefaultDirectoryServerIsRememberedWhenItAnswers) {
  // The entry is called DIR and not SRV1, so it can be reached only as the default.
  writeDirectory({{"DIR", uri_}}, "DIR");
  ServerDetails details{"Org", "Site", "SRV1"};
  EXPECT_TRUE(CheckE2KOrgSite(details));
  EXPECT_EQ(GetLDAPServerFound(), "DIR");
  EXPECT_EQ(details.site, wantSite());
}

TEST_P(ServerDiscoveryTest, NoDirectoryAtAllIsAFailureThatKeepsTheNames) {
  writeDirectory({{"DEAD", "ldap://127.0.0.1:1/"}}, "DEAD");
  ServerDetails details{"Org", "Site", "SRV1"};
  // False means that no directory answered. A directory that answers without a matching entry
  // gives true, as the next test shows.
  EXPECT_FALSE(CheckE2KOrgSite(details));
  EXPECT_EQ(details.site, "Site");
}

TEST_P(ServerDiscoveryTest, AHostileServerNameMatchesNothing) {
  writeDirectory({{"DIR", uri_}}, "DIR");
  // Put unescaped into a filter such as (cn=...), this value would close the first term and add a
  // second one that matches SRV1, and in the newer tree the site would then be corrected.
  ServerDetails details{"Org", "Site", "*)(cn=SRV1"};
  EXPECT_TRUE(CheckE2KOrgSite(details));
  EXPECT_EQ(details.site, "Site") << "the filter value was escaped";
}

TEST_P(ServerDiscoveryTest, CachedModeUsesAYoungRecordAndReplacesADamagedOne) {
  // The one directory listed is unreachable, so the names can come only from the cached record.
  writeDirectory({{"DEAD", "ldap://127.0.0.1:1/"}}, "DEAD");
  platform::ManualClock clock;
  clock.setUnixTime(1800000000);
  platform::setClock(&clock);
  ASSERT_TRUE(ProfileWriteInt(kPushedSettingsSection, "DetermineUserMode", 1));
  // 29 days are 2505600 seconds, which dates the record 1797494400, still young enough to be used.
  const std::int64_t daysAgo29 = 1800000000 - 29 * 86400;
  ASSERT_TRUE(
      ProfileWriteString(kUserSettingsSection, "CachedUserMode",
                         MakeCachedIdentity({"CO", "CS", "CACHED"}, daysAgo29).ToHex().c_str()));
  ServerDetails details;
  DetermineServerDetails(nullptr, nullptr, details); // nothing may be asked
  EXPECT_EQ(details.server, "CACHED");
  EXPECT_EQ(details.organisation, "CO");

  // A record whose outer length points past its end: discovery runs and caches anew.
  writeDirectory({{"SRV1", uri_}}, "");
  std::string damaged = MakeCachedIdentity({"CO", "CS", "CACHED"}, daysAgo29).ToHex();
  // Eight hexadecimal digits are four bytes, so this overwrites bytes 4 to 7. Read with the low
  // byte first, ff ff ff 7f is 2147483647, far beyond the end of the record.
  damaged.replace(8, 8, "ffffff7f");
  ASSERT_TRUE(ProfileWriteString(kUserSettingsSection, "CachedUserMode", damaged.c_str()));
  DetermineServerDetails(session_.get(), book_.get(), details);
  EXPECT_EQ(details.server, "SRV1");
  auto stored =
      FastIndexBlob::FromHex(ProfileGetString(kUserSettingsSection, "CachedUserMode", ""));
  ASSERT_TRUE(stored);
  ServerDetails cached;
  std::int64_t at = 0;
  ASSERT_TRUE(ReadCachedIdentity(*stored, cached, at));
  EXPECT_EQ(cached.server, "SRV1");
  EXPECT_EQ(cached.site, wantSite());
  // The new record carries the time of the manual clock and not that of the damaged one, so its
  // age counts from here.
  EXPECT_EQ(at, 1800000000);

  // 31 days later the record is too old and is replaced, even when nothing is found.
  clock.setUnixTime(1800000000 + 31 * 86400);
  // The record was rewritten at 1800000000, so it is now 31 days old; with the 29 days accepted
  // above, the limit lies between the two. There is no session to ask, and the SRV1 still in
  // details must be cleared.
  DetermineServerDetails(nullptr, nullptr, details);
  EXPECT_EQ(details.server, "");
  stored = FastIndexBlob::FromHex(ProfileGetString(kUserSettingsSection, "CachedUserMode", ""));
  ASSERT_TRUE(stored && ReadCachedIdentity(*stored, cached, at));
  // The empty result is stored as well, replacing the SRV1 record.
  EXPECT_EQ(cached.server, "");
}

TEST_P(ServerDiscoveryTest, NoExchangeIdentityAsksNobody) {
  ASSERT_TRUE(ProfileWriteInt(kPushedSettingsSection, "DetermineUserMode", 2));
  ServerDetails details;
  // No session, address book or directory settings are supplied, so the marker in all three names
  // must come from the mode alone.
  DetermineServerDetails(nullptr, nullptr, details);
  EXPECT_EQ(details.organisation, kNoExchangeIdentity);
  EXPECT_EQ(details.site, kNoExchangeIdentity);
  EXPECT_EQ(details.server, kNoExchangeIdentity);
}

TEST_P(ServerDiscoveryTest, TheStartupImportsTheCentralFileOfTheFoundServer) {
  writeDirectory({{"SRV1", uri_}}, "");
  std::string central = dir_.path() + "/CompDB.qarv";
  // The value 3 in the central file is what GetCompressionMode later reports as kModeSmart.
  ASSERT_TRUE(WritePrivateProfileStringA("Settings", "CompressOption", "3", central.c_str()));
  ASSERT_TRUE(ProfileWriteString(kUserSettingsSection, "ConfigFile", central.c_str()));
  ASSERT_TRUE(ProfileWriteInt(kPushedSettingsSection, "KeepConfig", 0));
  // The central file does not mention this setting, so the 50 can disappear only if the pushed
  // layer is emptied.
  ASSERT_TRUE(ProfileWriteInt(kPushedSettingsSection, "MinSizeToCompress", 50));
  // Discovery and import run in this one call, so the settings checked below are those in force
  // after both.
  RunStartupDetermination(session_.get(), book_.get());
  EXPECT_EQ(GetCompressionMode(), kModeSmart);
  EXPECT_EQ(GetMinSizeToCompress(), 0) << "KeepConfig 0 emptied the pushed layer first";
}

INSTANTIATE_TEST_SUITE_P(BothShapes, ServerDiscoveryTest,
                         ::testing::Values(DirectoryShape::NewerTree, DirectoryShape::OlderSite),
                         [](const auto &info) {
                           // These names become part of the test names, so they may hold only
                           // letters, digits and underscores; without them the two shapes would be
                           // listed by number.
                           return info.param == DirectoryShape::NewerTree ? "NewerTree"
                                                                          : "OlderSite";
                         });

} // namespace
