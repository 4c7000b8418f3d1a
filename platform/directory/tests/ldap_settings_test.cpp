// platform/directory/tests/ldap_settings_test.cpp - the machine's directory settings file

#include "platform/directory/ldap_settings.h"

#include "platform/base/entry_guard.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/directory/tests/test_machine.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace platform::directory {
namespace {

using testing::DirectorySettingsLayout;
using testing::writeDirectorySettings;

// Writes a settings file into a scratch machine, loads it with loadLdapSettings and checks the
// result together with what the loader reported. The reports reach gLines through captureLine,
// which the fixture installs as the diagnostic sink for the length of one test. The check of local
// URIs needs neither machine nor file and so runs without the fixture.
std::mutex gLinesMutex;
std::vector<std::string> gLines;

// The view is copied into a string, because the text behind it need not outlive the call. The lock
// lets lines arrive from several threads.
void captureLine(std::string_view line) noexcept {
  std::lock_guard lock(gLinesMutex);
  gLines.emplace_back(line);
}

class LdapSettingsTest : public test::ScratchMachine {
protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    // Emptied before the sink is set, so a test sees no lines of the one before it.
    gLines.clear();
    setDiagnosticSink(captureLine);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, so nothing reported while the machine is taken down is
    // captured.
    setDiagnosticSink(nullptr);
    ScratchMachine::TearDown();
  }
  static std::string allLines() {
    std::string text;
    for (const auto &l : gLines)
      text += l + "\n";
    return text;
  }
};

TEST_F(LdapSettingsTest, ReadsServersDefaultsAndCredentials) {
  DirectorySettingsLayout fixture;
  fixture.servers = {{"EXCH1", "ldap://127.0.0.1:1001/"}, {"exch1:3268", "ldap://127.0.0.1:1002/"}};
  fixture.defaultServer = "EXCH1";
  fixture.maxValueRange = 1000;
  fixture.bindDn = "cn=reader,dc=example,dc=org";
  fixture.password = "s3cret";
  ASSERT_TRUE(writeDirectorySettings(fixture));

  LdapSettings settings = loadLdapSettings();
  EXPECT_EQ(settings.defaultServer, "EXCH1");
  EXPECT_EQ(settings.maxValueRange, 1000);
  EXPECT_EQ(settings.connectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(settings.credentials.dn(), "cn=reader,dc=example,dc=org");
  EXPECT_EQ(settings.credentials.password(), "s3cret");

  // An entry with a port wins for that port: Exch1 on 3268 finds exch1:3268, without regard to
  // case. EXCH1 on 636 has no such entry and falls back to the one without a port. An unlisted
  // host gets a URI made from host and port, with brackets around an IPv6 address.
  struct Case {
    const char *host;
    unsigned port;
    const char *want;
  } cases[] = {
      {"EXCH1", 389, "ldap://127.0.0.1:1001/"}, {"Exch1", 3268, "ldap://127.0.0.1:1002/"},
      {"EXCH1", 636, "ldap://127.0.0.1:1001/"}, {"other", 389, "ldap://other:389/"},
      {"::1", 389, "ldap://[::1]:389/"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(settings.uriFor(c.host, c.port), c.want) << c.host << ":" << c.port;
}

TEST_F(LdapSettingsTest, CredentialsOfAFileOthersMayReadAreIgnored) {
  DirectorySettingsLayout fixture;
  fixture.servers = {{"EXCH1", "ldap://127.0.0.1:1001/"}};
  fixture.bindDn = "cn=reader,dc=example,dc=org";
  fixture.password = "s3cret";
  // Mode 0644 lets everyone read the file, which is enough for the loader to drop both the dn and
  // the password.
  fixture.mode = 0644;
  ASSERT_TRUE(writeDirectorySettings(fixture));

  LdapSettings settings = loadLdapSettings();
  EXPECT_TRUE(settings.credentials.empty());
  EXPECT_TRUE(settings.credentials.password().empty());
  EXPECT_EQ(settings.servers.size(), 1u) << "the servers are still read";
  std::string lines = allLines();
  EXPECT_NE(lines.find("credentials ignored"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << "the password is never written";
}

TEST_F(LdapSettingsTest, MissingOrOddFilesGiveTheDefaults) {
  // This has to run before the folder is made: gLines gathers over the whole test, and the check
  // that it is empty holds only while nothing has been reported.
  LdapSettings missing = loadLdapSettings();
  EXPECT_TRUE(missing.servers.empty());
  EXPECT_EQ(missing.maxValueRange, kMaxValueRangeDefault);
  EXPECT_TRUE(gLines.empty()) << "a missing file is not a fault";

  std::string path = platform::win::machinePath(kDirectorySettingsFile);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  LdapSettings folder = loadLdapSettings();
  EXPECT_TRUE(folder.servers.empty());
  EXPECT_FALSE(gLines.empty()) << "a folder in place of the file is reported";
}

TEST(LdapSettings, LocalUris) {
  // 127.0.0.1.evil begins like a loopback address but is a host name, and 127.0.0 lacks its fourth
  // part, so neither counts as local. Nor does ldaps, even to 127.0.0.1.
  struct Case {
    const char *uri;
    bool local;
  } cases[] = {
      {"ldapi://%2Ftmp%2Fx", true},     {"LDAPI://%2Fa", true},
      {"ldap://127.0.0.1:389/", true},  {"ldap://127.4.5.6/", true},
      {"ldap://localhost:1234/", true}, {"ldap://[::1]:389/", true},
      {"ldap://10.0.0.1:389/", false},  {"ldap://127.0.0.1.evil:389/", false},
      {"ldap://exch1:389/", false},     {"ldaps://127.0.0.1/", false},
      {"ldap://127.0.0/", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(isLocalUri(c.uri), c.local) << c.uri;
}

} // namespace
} // namespace platform::directory
