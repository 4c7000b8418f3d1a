// server/tests/GlobalSession_test.cpp - temporary profiles, the global session and its
// removal, over an organisation in a private machine's stores

#include "server/GlobalSession.h"

#include "server/ServiceParameters.h"
#include "server/tests/profile_table_support.h"

#include "common/RegistryKey.h"
#include "common/tests/mapi_fixture.h"

#include "platform/mapi/mapi_util.h"
#include "platform/win/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs the global session against the organisation of MapiFixture, with a settings file in the
// test's own folder. Tests steer Start in two ways: through the identity in the [Server] section
// and through the service parameters in the registry. They then look at the list of profiles and
// at the trace.
class GlobalSessionTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    settings_ = dir_.path() + "/BxSettings.qarv";
    // The server section as the service writes it for its mailbox "svc".
    writeServer("SRV1", "/o=Org/ou=Site", builder_->userDn("svc"));
  }
  // Writes the complete identity, so a later call replaces the one from SetUp. It must come before
  // Start to have an effect on the session.
  void writeServer(const char* server, const std::string& siteDn, const std::string& mailboxDn) {
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "Server", server, settings_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringA("Server", "SiteDN", siteDn.c_str(), settings_.c_str()));
    ASSERT_TRUE(
        WritePrivateProfileStringA("Server", "Mailbox DN", mailboxDn.c_str(), settings_.c_str()));
  }
  static std::vector<std::string> profiles() { return server_test::ProfileNames(); }
  static bool hasTemporaryProfile() { return server_test::HasTemporaryProfile(); }
  static void setParameter(const char* name, DWORD value) {
    ASSERT_TRUE(WriteServiceParameterInt(kParametersSubKey, name, value));
  }

  std::string settings_;
};

TEST_F(GlobalSessionTest, ATemporaryProfileLogsOnTestsTheStoreAndGoesWithTheSession) {
  GlobalSession global(settings_);
  // Start must overwrite this with 1, so the variable begins with a value that cannot be mistaken
  // for the result.
  int created = -1;
  ASSERT_TRUE(global.Start(&created));
  EXPECT_EQ(created, 1);
  const std::string name = global.ProfileName();
  // Searching backwards from position 0 can match at the very start alone, so this is a test for
  // the prefix.
  EXPECT_EQ(name.rfind("Bx_Global_", 0), 0u) << name;
  EXPECT_NE(name.find('-'), std::string::npos) << name;
  EXPECT_TRUE(hasTemporaryProfile());
  EXPECT_EQ(global.TestGlobalSession(1), 1);
  EXPECT_NE(newTrace().find("TestGlobalSession session OK"), std::string::npos);
  global.End();
  EXPECT_FALSE(global.HasSession());
  EXPECT_FALSE(hasTemporaryProfile()) << "the profile went with the session";
}

TEST_F(GlobalSessionTest, AFailedLogonRemovesItsTemporaryProfileUnlessParametersKeepIt) {
  // A mailbox the organisation does not have: the profile is made, the logon fails.
  writeServer("SRV1", "/o=Org/ou=Site", "/o=Org/ou=Site/cn=Recipients/cn=nobody-here");
  // The order matters. With 0 the profile is removed and the list is clean for the next round,
  // while with 1 it stays behind. The other way round, the kept profile would make the check for 0
  // fail.
  for (DWORD inhibit : {0u, 1u}) {
    SCOPED_TRACE(inhibit);
    setParameter(kInhibitDeleteProfileParameter, inhibit);
    GlobalSession global(settings_);
    int created = -1;
    EXPECT_FALSE(global.Start(&created));
    EXPECT_EQ(created, 1) << "the profile could be made";
    // Taken once and kept, because both searches below must look at the same piece of trace.
    std::string trace = newTrace();
    EXPECT_NE(trace.find("CreateGlobalSession MAPILogonEx failed 0x"), std::string::npos);
    EXPECT_EQ(hasTemporaryProfile(), inhibit == 1u);
    if (inhibit) {
      EXPECT_NE(trace.find("DeleteGlobalSession NOT DELETING PROFILE 'Bx_Global_"),
                std::string::npos);
    }
  }
}

TEST_F(GlobalSessionTest, AUserSuppliedProfileIsUsedAndNeverRemoved) {
  ASSERT_TRUE(WriteServiceParameterString(kParametersSubKey, kProfileParameter, "svc"));
  GlobalSession global(settings_);
  // A marker that must survive: with a user supplied profile Start succeeds without creating one,
  // and it leaves the caller's variable alone.
  int created = 7;
  ASSERT_TRUE(global.Start(&created));
  EXPECT_EQ(created, 7) << "left as the caller set it";
  EXPECT_EQ(global.ProfileName(), "svc");
  global.End();
  std::string trace = newTrace();
  EXPECT_NE(trace.find("CreateGlobalSession USING USER SUPPLIED PROFILE 'svc' ONLY FOR DIAGNOSTICS"),
            std::string::npos);
  EXPECT_NE(trace.find("DeleteGlobalSession NOT DELETING PROFILE 'svc' ONLY FOR DIAGNOSTICS"),
            std::string::npos);
  // The profile must still be in the list after End, which shows that the trace line above matches
  // what happened.
  auto names = profiles();
  EXPECT_NE(std::find(names.begin(), names.end(), "svc"), names.end());
  EXPECT_FALSE(hasTemporaryProfile());
}

TEST_F(GlobalSessionTest, ProfileFlagsComeFromTheServicesOwnKey) {
  setParameter(kProfileFlagsParameter, 0x5);
  GlobalSession global(settings_);
  int created = -1;
  // The result is not checked, since this test is about which flags are used and not whether the
  // logon works with them. The 5 set above must appear as 0x0005 in the trace.
  global.Start(&created);
  EXPECT_NE(newTrace().find("DIAGNOSTIC using profile open flags 0x0005 instead of 0x0019"),
            std::string::npos);
  EXPECT_TRUE(RegistryKey::MachineKeyExists(
      "SYSTEM\\CurrentControlSet\\Services\\PlimServer\\Parameters"));
}

TEST_F(GlobalSessionTest, AServerThatCannotBeProfiledLeavesNoProfile) {
  // With all three names empty no profile can be made. Start must then fail without leaving
  // anything behind, and testing a session that does not exist gives 0.
  writeServer("", "", "");
  GlobalSession global(settings_);
  int created = -1;
  EXPECT_FALSE(global.Start(&created));
  EXPECT_FALSE(hasTemporaryProfile());
  EXPECT_EQ(global.TestGlobalSession(1), 0);
}

TEST(TempProfileName, NamesNeverCollideAndCarryTheSeparator) {
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    std::string name = CreateTempProfileName("Bx_Compression_");
    ASSERT_EQ(name.rfind("Bx_Compression_", 0), 0u);
    // 15 is the length of "Bx_Compression_", so what remains is the generated part. It must have a
    // dash with at least one character on each side.
    std::string unique = name.substr(15);
    size_t dash = unique.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    EXPECT_GT(dash, 0u);
    EXPECT_LT(dash + 1, unique.size());
    // The set refuses a name it already holds, so this compares every name with all the earlier
    // ones.
    EXPECT_TRUE(names.insert(name).second) << "repeated: " << name;
  }
}

// The cut goes by length and not by content. "/o=Org/ou=Site" has 14 characters, and so has
// "/o=Oth/ou=Else", so both mailboxes leave "/cn=Recipients/cn=svc". "/o=Org" is shorter than the
// 24 characters of the long site DN, so the common name is empty and the full name is the site DN
// alone.
TEST(ServerIdentityNames, TheCommonNameIsCutAfterTheSiteDnsLength) {
  struct Case {
    const char* site;
    const char* mailbox;
    const char* common;
    const char* full;
  } cases[] = {
      {"/o=Org/ou=Site", "/o=Org/ou=Site/cn=Recipients/cn=svc", "/cn=Recipients/cn=svc",
       "/o=Org/ou=Site/cn=Recipients/cn=svc"},
      // Not starting with the site DN: still cut by its length, rebuilt on the site DN.
      {"/o=Org/ou=Site", "/o=Oth/ou=Else/cn=Recipients/cn=svc", "/cn=Recipients/cn=svc",
       "/o=Org/ou=Site/cn=Recipients/cn=svc"},
      {"/o=Org/ou=Long Site Name", "/o=Org", "", "/o=Org/ou=Long Site Name"},
  };
  for (const Case& c : cases) {
    ServerIdentity identity;
    identity.siteDn = c.site;
    identity.mailboxDn = c.mailbox;
    EXPECT_EQ(identity.CommonName(), c.common) << c.mailbox;
    EXPECT_EQ(identity.FullMailboxDn(), c.full) << c.mailbox;
  }
}

} // namespace
