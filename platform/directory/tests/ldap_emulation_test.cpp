// platform/directory/tests/ldap_emulation_test.cpp - distinguishedName and ranged retrieval

#include "platform/directory/ldap_emulation.h"

#include "platform/directory/ldap_client.h"

#include <gtest/gtest.h>

namespace platform::directory {
namespace {

// Checks the attribute search emulation without a server: a test plans the wanted attributes with
// planSearchAttributes, hands shapeEntry an entry built by hand as a server's answer, and looks at
// the names and values that come out. The plan is all that links the two calls, so planning must
// come before shaping. The function here builds the usual answer, a homeMDBBL of count values
// named cn=u0, cn=u1 and so on, so that the first value of a slice tells its offset, followed by a
// cn.
LdapEntry entryWithValues(size_t count) {
  LdapEntry entry;
  entry.dn = "cn=Store,dc=example,dc=org";
  LdapAttribute links{"homeMDBBL", {}};
  for (size_t i = 0; i < count; ++i)
    links.values.push_back("cn=u" + std::to_string(i));
  entry.attributes.push_back(links);
  entry.attributes.push_back({"cn", {"Store"}});
  return entry;
}

// Plans `attributes`, shapes an entry of `count` back-links, gives name -> values.
std::vector<LdapAttribute> shape(const std::vector<std::string> &attributes, size_t count,
                                 size_t range, LdapSearchRequest *seen = nullptr) {
  AttributePlan plan;
  LdapSearchRequest request;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and would not compile
  // in a function that returns a vector.
  EXPECT_EQ(planSearchAttributes(attributes, false, plan, request), ULONG(LDAP_SUCCESS));
  if (seen)
    *seen = request;
  LdapEntry entry = entryWithValues(count);
  shapeEntry(plan, range, entry);
  return entry.attributes;
}

// The limit is 1000 values. Of 2500, an open request from 1000 gives values 1000 to 1999 and a
// name that states both ends; from 2000 only 500 are left, so the name ends in * to tell the
// caller that nothing follows.
TEST(LdapEmulation, RangedRetrievalSlicesAndNames) {
  // The edges: exactly 1000 values fit and keep the plain name, 2400-2499 stops at the last value
  // and so is named 2400-*, and a start of 2500, one past the end, gives an empty slice instead of
  // an error. An explicit range keeps the option in the name even when all 10 values fit.
  struct Case {
    std::string asked;
    size_t count;
    std::string wantName;
    size_t wantValues;
    std::string wantFirst;
  } cases[] = {
      {"HomeMDBBL", 999, "homeMDBBL", 999, "cn=u0"},
      {"HomeMDBBL", 1000, "homeMDBBL", 1000, "cn=u0"},
      {"HomeMDBBL", 2500, "homeMDBBL;range=0-999", 1000, "cn=u0"},
      {"HomeMDBBL;range=0-*", 2500, "homeMDBBL;range=0-999", 1000, "cn=u0"},
      {"HomeMDBBL;range=1000-*", 2500, "homeMDBBL;range=1000-1999", 1000, "cn=u1000"},
      {"HomeMDBBL;range=2000-*", 2500, "homeMDBBL;range=2000-*", 500, "cn=u2000"},
      {"HomeMDBBL;Range=2000-2099", 2500, "homeMDBBL;range=2000-2099", 100, "cn=u2000"},
      {"HomeMDBBL;range=2400-2499", 2500, "homeMDBBL;range=2400-*", 100, "cn=u2400"},
      {"HomeMDBBL;range=2500-*", 2500, "homeMDBBL;range=2500-*", 0, ""},
      {"HomeMDBBL;range=0-*", 10, "homeMDBBL;range=0-*", 10, "cn=u0"},
  };
  for (const auto &c : cases) {
    LdapSearchRequest request;
    auto attributes = shape({c.asked}, c.count, 1000, &request);
    ASSERT_EQ(request.attributes.size(), 1u) << c.asked;
    EXPECT_EQ(request.attributes[0], "HomeMDBBL") << "the server is asked for the whole attribute";
    ASSERT_EQ(attributes.size(), 2u) << c.asked << ": the slice and the server's cn";
    EXPECT_EQ(attributes[0].name, c.wantName) << c.asked << " of " << c.count;
    EXPECT_EQ(attributes[0].values.size(), c.wantValues) << c.asked << " of " << c.count;
    // Calling front() on an empty vector is undefined, so the case without values skips it.
    if (c.wantValues) {
      EXPECT_EQ(attributes[0].values.front(), c.wantFirst) << c.asked;
    }
  }
}

TEST(LdapEmulation, DistinguishedNameIsTheEntryDn) {
  LdapSearchRequest request;
  auto attributes = shape({"distinguishedName", "cn"}, 3, 1000, &request);
  EXPECT_EQ(request.attributes, std::vector<std::string>{"cn"})
      << "distinguishedName is not asked of the server (it would bring its subtypes)";
  // The three are homeMDBBL, which was not asked for but was in the entry, then cn, then the
  // emulated attribute appended last.
  ASSERT_EQ(attributes.size(), 3u) << "the server's extra attribute stays, dn is added";
  EXPECT_EQ(attributes.back().name, "distinguishedName");
  EXPECT_EQ(attributes.back().values, std::vector<std::string>{"cn=Store,dc=example,dc=org"});

  AttributePlan plan;
  LdapSearchRequest onlyDn;
  ASSERT_EQ(planSearchAttributes({"distinguishedName"}, false, plan, onlyDn), ULONG(LDAP_SUCCESS));
  // An empty attribute list in LDAP asks for all user attributes, so this flag has to stay false
  // to tell "nothing but the dn" from "everything".
  EXPECT_FALSE(onlyDn.allAttributes);
  EXPECT_TRUE(onlyDn.attributes.empty()) << "no attribute but the emulated one";
}

TEST(LdapEmulation, AllAttributesCutsLongOnesAndAddsTheDn) {
  AttributePlan plan;
  LdapSearchRequest request;
  ASSERT_EQ(planSearchAttributes({}, true, plan, request), ULONG(LDAP_SUCCESS));
  EXPECT_TRUE(request.allAttributes);
  LdapEntry entry = entryWithValues(1600);
  // Nobody asked for a range here, yet 1600 values exceed the limit of 1500, so the first slice
  // comes back as 0-1499.
  shapeEntry(plan, 1500, entry);
  ASSERT_EQ(entry.attributes.size(), 3u);
  EXPECT_EQ(entry.attributes[0].name, "homeMDBBL;range=0-1499");
  EXPECT_EQ(entry.attributes[0].values.size(), 1500u);
  EXPECT_EQ(entry.attributes[2].name, "distinguishedName");
}

TEST(LdapEmulation, AttributesOnlyKeepsNamesWithoutValues) {
  AttributePlan plan;
  LdapSearchRequest request;
  // Set before planning, since shapeEntry is later given the plan and the entry but not the
  // request.
  request.attributesOnly = true;
  ASSERT_EQ(planSearchAttributes({"cn", "distinguishedName"}, false, plan, request),
            ULONG(LDAP_SUCCESS));
  LdapEntry entry;
  entry.dn = "cn=x";
  entry.attributes.push_back({"cn", {}});
  shapeEntry(plan, 1000, entry);
  ASSERT_EQ(entry.attributes.size(), 2u);
  EXPECT_TRUE(entry.attributes[0].values.empty());
  // The entry has a dn, but the emulated attribute must drop it and give its name alone.
  EXPECT_TRUE(entry.attributes[1].values.empty());
}

// The refused forms are an empty range, bounds that are not numbers, an end before the start, a
// single bound, two ranges in one description, and a range with no attribute name before it.
TEST(LdapEmulation, MalformedRangesAreRefused) {
  for (std::string bad : {"member;range=", "member;range=a-b", "member;range=5-2", "member;range=1",
                          "member;range=1-2;range=3-4", ";range=0-*"}) {
    AttributePlan plan;
    LdapSearchRequest request;
    EXPECT_EQ(planSearchAttributes({bad}, false, plan, request), ULONG(LDAP_PARAM_ERROR)) << bad;
  }
  AttributePlan plan;
  LdapSearchRequest request;
  ASSERT_EQ(planSearchAttributes({"userCertificate;binary;range=0-*"}, false, plan, request),
            ULONG(LDAP_SUCCESS));
  EXPECT_EQ(request.attributes, std::vector<std::string>{"userCertificate;binary"})
      << "other options stay on the description";
}

} // namespace
} // namespace platform::directory
