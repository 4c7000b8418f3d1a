// common/tests/DirectoryNames_test.cpp - DN forms, site and organisation names

#include "common/DirectoryNames.h"

#include "common/ExecutionTrace.h"
#include "platform/win/debug_output.h"

#include <gtest/gtest.h>

namespace {

// Checks the conversion of directory names between comma and slash form, and the extraction of
// organisation and site from both. The functions under test report through the trace as well as
// through their results, so the fixture sends trace output to a recorder that the tests search. A
// test that runs several calls clears the recorder where an earlier line could satisfy a later
// check.
class DirectoryNamesTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::win::setDebugOutputSink(&debug_);
    SetTraceMode("debugger", 2, "");
    // Drops whatever was traced during setup, so that a test sees only its own lines.
    debug_.clear();
  }
  void TearDown() override {
    // Tracing is turned off before the recorder is unhooked, and both happen before debug_ is
    // destroyed, so nothing can write to a dead recorder.
    SetTraceMode("none", 3, "");
    platform::win::setDebugOutputSink(nullptr);
  }
  platform::win::DebugOutputRecorder debug_;
};

// The parts are reversed, since the comma form starts with the leaf and the slash form with the
// root. Quotes and escapes only protect separators and are removed: ou="Site, East" becomes
// ou=Site, East. A slash inside a value is written as \2F, so it cannot be taken for the start of
// a new part.
TEST_F(DirectoryNamesTest, SlashForm) {
  struct Case {
    const char *dn;
    const char *want;
  } cases[] = {
      {"cn=S,cn=Servers,cn=Configuration,ou=Site,o=Org",
       "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=S"},
      {"cn=S,cn=Servers,cn=Configuration,ou=\"Site, East\",o=Org",
       "/o=Org/ou=Site, East/cn=Configuration/cn=Servers/cn=S"},
      {"cn=S,ou=\"a,b\",ou=\"c,d\",o=Org", "/o=Org/ou=c,d/ou=a,b/cn=S"},
      {"cn=alice,cn=Recipients,ou=Site\\, East,o=Org",
       "/o=Org/ou=Site, East/cn=Recipients/cn=alice"},
      {"o=Org", "/o=Org"},
      {"", "/"},
      // Every RFC 4514 escape is decoded, and none leaves a separator behind.
      {"cn=a\\\\,o=Org", "/o=Org/cn=a\\"},           // an escaped backslash, then a comma
      {"cn=a\\2Cb,o=Org", "/o=Org/cn=a,b"},              // a comma as a hex pair
      {"cn=Ren\\C3\\A9e,o=Org", "/o=Org/cn=Ren\xC3\xA9" "e"}, // UTF-8 as hex pairs
      {"cn=\\\"q\\\",o=Org", "/o=Org/cn=\"q\""},       // escaped quotes quote nothing
      {"cn=a\\+b\\;c\\<d\\>e\\=f\\#g\\ h,o=Org", "/o=Org/cn=a+b;c<d>e=f#g h"},
      {"cn=a/b,o=Org", "/o=Org/cn=a\\2Fb"},              // a value's slash stays one
      {"cn=a\\2Fb,o=Org", "/o=Org/cn=a\\2Fb"},
      {"cn=a`b,o=Org", "/o=Org/cn=a`b"},                  // a backquote is just a character
      {"cn=end\\", "/cn=end\\"},                        // a lone backslash at the end
  };
  for (const auto &c : cases)
    EXPECT_EQ(ConvertDnToSlashForm(c.dn), SString(c.want)) << c.dn;
}

// Only the first equals sign of a part separates name from value, so ou=A=B gives the site "A=B".
// The number in the failure trace tells the cases apart: no equals sign at all is 1, no second
// part is 2, a second part without an equals sign is 3.
TEST_F(DirectoryNamesTest, SiteDnToOrgSite) {
  struct Case {
    const char *dn;
    bool ok;
    const char *org;
    const char *site;
    const char *trace;
  } cases[] = {
      {"/o=Org/ou=First Site", true, "Org", "First Site",
       "SiteDnToOrgSite for DN '/o=Org/ou=First Site' found org 'Org' site 'First Site'"},
      {"/o=Org/ou=A=B", true, "Org", "A=B", "found org 'Org' site 'A=B'"},
      {"no equals", false, "", "", "SiteDnToOrgSite parse failed 1"},
      {"/o=Org", false, "", "", "SiteDnToOrgSite parse failed 2"},
      {"/o=Org/ou", false, "", "", "SiteDnToOrgSite parse failed 3"},
  };
  for (const auto &c : cases) {
    debug_.clear();
    // Fresh strings for each case, so a failed parse is seen to leave both empty.
    SString org, site;
    EXPECT_EQ(SiteDnToOrgSite(c.dn, org, site), c.ok) << c.dn;
    EXPECT_EQ(org, SString(c.org)) << c.dn;
    EXPECT_EQ(site, SString(c.site)) << c.dn;
    EXPECT_NE(debug_.joined().find(c.trace), std::string::npos) << c.dn << ": " << debug_.joined();
  }
}

// The group is the value that follows CN=Servers, and the organisation is the one that follows
// CN=Administrative Groups. The lower-case name shows that the attribute names match in either
// case.
TEST_F(DirectoryNamesTest, SiteDnEx2KToOrgSite) {
  SString org, group;
  const char *upper = "CN=EXCH1,CN=Servers,CN=First Administrative Group,CN=Administrative Groups,"
                      "CN=Org,CN=Microsoft Exchange,CN=Services,CN=Configuration,DC=example,DC=org";
  ASSERT_TRUE(SiteDnEx2KToOrgSite(upper, org, group));
  EXPECT_EQ(org, "Org");
  EXPECT_EQ(group, "First Administrative Group");
  EXPECT_NE(debug_.joined().find("found org 'Org' site 'First Administrative Group'"),
            std::string::npos);

  // The same name as an OpenLDAP server writes it.
  const char *lower = "cn=EXCH1,cn=Servers,cn=Second,cn=Administrative Groups,cn=Org Two,"
                      "cn=Microsoft Exchange,cn=Services,cn=Configuration,dc=example,dc=org";
  ASSERT_TRUE(SiteDnEx2KToOrgSite(lower, org, group));
  EXPECT_EQ(org, "Org Two");
  EXPECT_EQ(group, "Second");

  debug_.clear();
  // A marker value shows whether a failed parse writes to its output: org must still be "kept"
  // after both failures below.
  org = group = "kept";
  EXPECT_FALSE(SiteDnEx2KToOrgSite("CN=EXCH1,CN=Servers,CN=G,CN=Org", org, group));
  EXPECT_NE(debug_.joined().find("failed to find ',CN=Administrative Groups'"), std::string::npos)
      << debug_.joined();
  EXPECT_FALSE(SiteDnEx2KToOrgSite("CN=EXCH1", org, group));
  EXPECT_NE(debug_.joined().find("failed to find 'CN=Servers,CN='"), std::string::npos);
  EXPECT_EQ(org, "kept");
}

} // namespace
