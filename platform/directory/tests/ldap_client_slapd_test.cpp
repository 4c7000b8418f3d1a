// platform/directory/tests/ldap_client_slapd_test.cpp - the LDAP client against a real slapd
//
// Binds as the current user both ways, reads the root entry's naming contexts, reads a
// store's 2,500 back-links in ranges in both directory shapes, shows that escaped
// hostile names match nothing, and that a server that goes away is reported.

#include "platform/directory/ldap_client.h"

#include "platform/base/entry_guard.h"
#include "platform/directory/ldap_backend.h"
#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_fault.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/directory/tests/test_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace platform::directory {
namespace {

using testing::DirectoryOrganisation;
using testing::DirectorySettingsLayout;
using testing::DirectoryShape;
using testing::SlapdOptions;
using testing::SlapdServer;

// Drives the LDAP client against real slapd processes. Two servers, one for each directory shape
// and each holding the same number of mailboxes, are started once for the suite and only read by
// the tests. A test first writes directory.ini, which ties names such as NEWER to the servers'
// current addresses, and then opens connections by those names, so writeSettings has to run before
// openBound. Tests that need other entries, or a server they can stop, start one of their own.
constexpr int kBigStore = 2500;

// Distinguished names and attribute names compare without regard to case in LDAP, so both sides of
// a comparison pass through here. The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string lower(std::string text) {
  for (auto &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One server of each shape with a store of 2,500 mailboxes, shared by the tests.
struct Directory {
  // Kept beside the server so that tests derive the names they expect from the same object whose
  // LDIF was loaded.
  DirectoryOrganisation organisation;
  // Null when slapd could not be started; SetUp looks at this before a test body runs.
  std::unique_ptr<SlapdServer> server;
};

Directory *gNewer = nullptr;
Directory *gOlder = nullptr;

// The result is never null, even when slapd fails to start; only its server member is then empty.
// The caller owns the object.
Directory *startDirectory(DirectoryShape shape) {
  auto *directory = new Directory{DirectoryOrganisation(shape), nullptr};
  auto &org = directory->organisation;
  org.addSite("First Site");
  org.addServer("First Site", "EXCH1");
  for (int i = 0; i < kBigStore; ++i) {
    char alias[16];
    // Padding to four digits gives aliases of equal length, user0000 to user2499, so no alias is
    // the beginning of another.
    std::snprintf(alias, sizeof alias, "user%04d", i);
    org.addMailbox("EXCH1", alias);
  }
  SlapdOptions options;
  options.suffixes = {org.suffix()};
  // Only the newer tree publishes naming contexts in its root entry; the older shape starts
  // without them.
  options.namingContexts = shape == DirectoryShape::NewerTree;
  options.initialLdif = org.ldif();
  auto started = SlapdServer::start(options);
  if (!started) {
    ADD_FAILURE() << "slapd: " << started.detail();
    return directory;
  }
  directory->server = std::move(started.value());
  return directory;
}

class LdapSlapdTest : public test::ScratchMachine {
protected:
  // Runs once before the first test, so the thousands of mailboxes are loaded once for each shape
  // and not for each test.
  static void SetUpTestSuite() {
    gNewer = startDirectory(DirectoryShape::NewerTree);
    gOlder = startDirectory(DirectoryShape::OlderSite);
  }
  // Deleting a Directory also destroys the SlapdServer it owns; the pointers are cleared so that
  // none is left dangling.
  static void TearDownTestSuite() {
    delete gNewer;
    delete gOlder;
    gNewer = gOlder = nullptr;
  }

  void SetUp() override {
    ScratchMachine::SetUp();
    // A fatal failure in SetUp keeps the test body from running, which is why the bodies use both
    // servers without checking them again.
    ASSERT_TRUE(gNewer->server && gOlder->server) << "slapd did not start";
  }
  void TearDown() override {
    // A test may have installed a backend that lives on its own stack and then left early at a
    // failed ASSERT. Going back to the default here keeps the next test from calling into a
    // destroyed object.
    setLdapBackend(nullptr);
    ScratchMachine::TearDown();
  }

  // NEWER over TCP with the reader's credentials, LOCALNEW and OLDER over ldapi.
  void writeSettings(int maxValueRange = 1000, unsigned mode = 0600) {
    DirectorySettingsLayout fixture;
    fixture.servers = {{"NEWER", gNewer->server->ldapUri()},
                    {"OLDER", gOlder->server->ldapiUri()},
                    {"LOCALNEW", gNewer->server->ldapiUri()}};
    // A connection opened with a null host goes to this entry, and so over ldapi to the newer
    // server.
    fixture.defaultServer = "LOCALNEW";
    fixture.maxValueRange = maxValueRange;
    // The file holds one set of credentials, and they belong to the newer server. OLDER works
    // without any of its own because it is reached over ldapi, where the process's peer identity
    // is used.
    fixture.bindDn = gNewer->server->readerDn();
    fixture.password = gNewer->server->readerPassword();
    fixture.mode = mode;
    auto written = testing::writeDirectorySettings(fixture);
    // ASSERT returns from this helper only; the calling test goes on, with the failure recorded.
    ASSERT_TRUE(written) << written.detail();
  }

  // Entries found by a subtree search of `base` with `filter`.
  static ULONG countMatches(LDAP *ld, const std::string &base, const std::string &filter,
                            ULONG &entries) {
    LDAPMessage *res = nullptr;
    // "1.1" is the standard LDAP way to ask for no attributes, as only the number of entries
    // matters. It sits in an array because the attribute list takes pointers to writable
    // characters.
    char none[] = "1.1";
    char *attrs[] = {none, nullptr};
    ULONG code =
        ldap_search_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &res);
    // Counted and freed whatever the code was, since a failed search can still hand back an answer
    // that must be released.
    entries = ldap_count_entries(ld, res);
    ldap_msgfree(res);
    return code;
  }

  // Reads every back-link of `storeDn` as the mailbox walk does: the plain attribute,
  // then the first ";range=0" attribute, then "<attr>;range=<n>-*" until a short slice.
  static std::vector<std::string> readBackLinks(LDAP *ld, const std::string &storeDn,
                                                const std::string &attribute,
                                                std::vector<std::string> &answerNames) {
    std::vector<std::string> values;
    std::string asked = attribute;
    size_t start = 0;
    size_t chunk = 0;
    // The bound ends the loop even if a server keeps sending full slices; 2,500 links in slices of
    // 1,000 need three rounds.
    for (int round = 0; round < 100; ++round) {
      LDAPMessage *res = nullptr;
      // The attribute list wants writable, NUL-terminated text, so each round makes its own copy
      // of the name, which has to live until the search returns.
      std::vector<char> name(asked.begin(), asked.end());
      name.push_back('\0');
      char *attrs[] = {name.data(), nullptr};
      ULONG code =
          ldap_search_s(ld, storeDn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &res);
      EXPECT_EQ(code, ULONG(LDAP_SUCCESS)) << asked;
      LDAPMessage *entry = ldap_first_entry(ld, res);
      if (!entry) {
        ADD_FAILURE() << "no entry for " << storeDn;
        ldap_msgfree(res);
        break;
      }
      BerElement *cursor = nullptr;
      // One attribute was asked for, so the first name is the whole answer. It shows whether the
      // server sent a range and which one.
      char *got = ldap_first_attribute(ld, entry, &cursor);
      std::string gotName = got ? got : "";
      ldap_memfree(got);
      ber_free(cursor, 0);
      answerNames.push_back(gotName);
      // The values are fetched under the name that came back, because a ranged answer is not found
      // under the plain attribute name.
      char **vals = ldap_get_values(ld, entry, gotName.c_str());
      size_t count = ldap_count_values(vals);
      for (size_t i = 0; i < count; ++i)
        values.emplace_back(vals[i]);
      ldap_value_free(vals);
      ldap_msgfree(res);
      if (gotName.find(";range=") == std::string::npos)
        break; // all in one answer
      // The first slice shows how many values the server gives at a time, so the walk needs no
      // knowledge of the configured range.
      if (chunk == 0)
        chunk = count;
      // A slice of another size than the first is the last one: 1000, 1000, 500 stops at the 500.
      // An empty slice stops the walk too.
      if (count != chunk || count == 0)
        break;
      // With slices of 1,000 the next questions are for range=1000-* and then range=2000-*.
      start += chunk;
      asked = attribute + ";range=" + std::to_string(start) + "-*";
    }
    return values;
  }

  // Opens `host`, or the default server when it is null, and binds as the current user, which is
  // what the null name and credentials mean. A failed bind is recorded but the connection is still
  // returned, so the caller checks for null and must unbind.
  static LDAP *openBound(const char *host) {
    LDAP *ld = ldap_open(host, LDAP_PORT);
    EXPECT_NE(ld, nullptr) << (host ? host : "serverless") << ": "
                           << ldap_err2string(LdapGetLastError());
    if (ld) {
      EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM), ULONG(LDAP_SUCCESS))
          << (host ? host : "serverless");
    }
    return ld;
  }
};

TEST_F(LdapSlapdTest, CurrentUserBindsReadWhatAnonymousCannot) {
  writeSettings();
  const std::string base = gNewer->organisation.suffix();
  // The category is itself a distinguished name inside a filter, so the part taken from the
  // organisation is escaped as a filter value.
  const std::string filter = "(objectCategory=CN=ms-Exch-Private-MDB," +
                             escapeFilterValue(gNewer->organisation.schemaNamingContext()) + ")";
  ULONG entries = 0;

  LDAP *anonymous = ldap_open("NEWER", LDAP_PORT);
  ASSERT_NE(anonymous, nullptr);
  // A simple bind without name and password is anonymous; it succeeds, and the refusal shows only
  // at the search.
  ASSERT_EQ(ldap_simple_bind_s(anonymous, nullptr, nullptr), ULONG(LDAP_SUCCESS));
  EXPECT_NE(countMatches(anonymous, base, filter, entries), ULONG(LDAP_SUCCESS));
  EXPECT_EQ(entries, 0u) << "anonymous users see no entry";
  ldap_unbind(anonymous);

  // The vector's type is spelled out because a bare braced list of strings and nullptr has no
  // common type to deduce.
  for (const char *host : std::vector<const char *>{"NEWER", "LOCALNEW", nullptr}) {
    LDAP *ld = openBound(host);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(countMatches(ld, base, filter, entries), ULONG(LDAP_SUCCESS));
    EXPECT_EQ(entries, 1u) << (host ? host : "serverless") << ": the one private store";
    ldap_unbind(ld);
  }

  // The same settings again, now readable by group and others. The connections below are opened
  // after the rewrite and call ldap_bind_s directly, since openBound would count the expected
  // refusal as a failure.
  writeSettings(1000, 0644);
  LDAP *ld = ldap_open("NEWER", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM), ULONG(LDAP_INVALID_CREDENTIALS))
      << "credentials of a file others may read are not used";
  ldap_unbind(ld);
  ld = ldap_open("LOCALNEW", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM), ULONG(LDAP_SUCCESS))
      << "SASL EXTERNAL over ldapi needs no file";
  ldap_unbind(ld);
}

TEST_F(LdapSlapdTest, RootEntryGivesTheNamingContexts) {
  writeSettings();
  LDAP *ld = openBound("NEWER");
  ASSERT_NE(ld, nullptr);
  char a[] = "defaultNamingContext";
  char b[] = "configurationNamingContext";
  char c[] = "schemaNamingContext";
  char *attrs[] = {a, b, c, nullptr};
  LDAPMessage *res = nullptr;
  // An empty base with base scope addresses the root entry, which every LDAP server keeps outside
  // its suffixes.
  ASSERT_EQ(ldap_search_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &res),
            ULONG(LDAP_SUCCESS));
  LDAPMessage *root = ldap_first_entry(ld, res);
  ASSERT_NE(root, nullptr);
  char **schema = ldap_get_values(ld, root, "schemaNamingContext");
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(lower(schema[0]), lower(gNewer->organisation.schemaNamingContext()));
  ldap_value_free(schema);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(LdapSlapdTest, BackLinksAreReadInRangesInBothShapes) {
  // A range of 1,000 over 2,500 links must give three answers: 0-999, 1000-1999 and an open-ended
  // last one with 500 values.
  writeSettings(1000);
  std::set<std::string> want;
  for (const auto &[directory, host, attribute] :
       {std::tuple{gNewer, "NEWER", "HomeMDBBL"}, std::tuple{gOlder, "OLDER", "Home-MDB-BL"}}) {
    LDAP *ld = openBound(host);
    ASSERT_NE(ld, nullptr);
    std::vector<std::string> names;
    auto values = readBackLinks(ld, directory->organisation.storeDn("EXCH1"), attribute, names);
    ldap_unbind(ld);

    std::string canonical = lower(attribute == std::string("HomeMDBBL") ? "homeMDBBL" : attribute);
    EXPECT_EQ(names.size(), 3u) << host;
    // The size check above does not stop the test, so this guard keeps the indexing within the
    // vector.
    if (names.size() == 3) {
      EXPECT_EQ(lower(names[0]), canonical + ";range=0-999");
      EXPECT_EQ(lower(names[1]), canonical + ";range=1000-1999");
      EXPECT_EQ(lower(names[2]), canonical + ";range=2000-*");
    }
    // A set, because the order in which a server returns values is not fixed.
    std::set<std::string> got;
    for (const auto &v : values)
      got.insert(lower(v));
    std::set<std::string> expected;
    for (int i = 0; i < kBigStore; ++i) {
      char alias[16];
      std::snprintf(alias, sizeof alias, "user%04d", i);
      expected.insert(lower(directory->organisation.dnOf(alias)));
    }
    // The count is checked beside the set because a set would hide a link delivered twice, for
    // instance by overlapping ranges.
    EXPECT_EQ(values.size(), size_t(kBigStore)) << host << ": each back-link once";
    EXPECT_EQ(got, expected) << host;
  }

  // The limit now lies above the 2,500 links, so no range option may appear. The name is compared
  // exactly: asked as HomeMDBBL, it comes back in the spelling homeMDBBL.
  writeSettings(5000);
  LDAP *ld = openBound("NEWER");
  ASSERT_NE(ld, nullptr);
  std::vector<std::string> names;
  auto values = readBackLinks(ld, gNewer->organisation.storeDn("EXCH1"), "HomeMDBBL", names);
  EXPECT_EQ(values.size(), size_t(kBigStore));
  EXPECT_EQ(names, std::vector<std::string>{"homeMDBBL"}) << "under the range: one plain answer";
  ldap_unbind(ld);
}

TEST_F(LdapSlapdTest, EscapedHostileNamesMatchNothing) {
  writeSettings();
  LDAP *ld = openBound("NEWER");
  ASSERT_NE(ld, nullptr);
  const auto &org = gNewer->organisation;
  const std::string person = "CN=Person," + escapeFilterValue(org.schemaNamingContext());
  struct Case {
    std::string alias;
    ULONG want;
  } cases[] = {
      {"user0042", 1},       {"*", 0},          {"user004*", 0},
      {"user0042)(cn=*", 0}, {"user0042\\", 0}, {std::string("user0042\0", 9), 0},
  };
  for (const auto &c : cases) {
    // Only the alias is escaped. The "@*" after it remains a real wildcard, so user0042 matches
    // whatever mail domain the address has.
    std::string filter = "(&(objectCategory=" + person +
                         ")(proxyAddresses=smtp:" + escapeFilterValue(c.alias) + "@*))";
    // Starts at a value that no case expects, so a count of 0 must have come from the search.
    ULONG entries = 99;
    EXPECT_EQ(countMatches(ld, org.suffix(), filter, entries), ULONG(LDAP_SUCCESS)) << filter;
    EXPECT_EQ(entries, c.want) << "alias " << c.alias;
  }
  // The same idea for names placed in a search base. Escaped, the comma in "EXCH1,CN=Servers"
  // stays within one name component; the result is a well-formed name of an entry that does not
  // exist, hence LDAP_NO_SUCH_OBJECT.
  for (std::string server : {"*", "EXCH1,CN=Servers", "EXCH1)(cn=*"}) {
    std::string base =
        "CN=" + escapeDnValue(server) + "," + org.adminGroupIterationDn("First Site");
    ULONG entries = 99;
    ULONG code = countMatches(ld, base, "(objectClass=*)", entries);
    EXPECT_EQ(code, ULONG(LDAP_NO_SUCH_OBJECT)) << base;
    EXPECT_EQ(entries, 0u) << base;
  }
  ldap_unbind(ld);
}

TEST_F(LdapSlapdTest, DistributionListsNestAndContainEachOther) {
  // The fixture lists the address book reads: ten deep, and two that hold each other.
  DirectoryOrganisation org(DirectoryShape::NewerTree);
  org.addSite("First Site");
  org.addServer("First Site", "EXCH1");
  org.addMailbox("EXCH1", "deep");
  org.addMailbox("EXCH1", "ping");
  // Level 10 holds the mailbox "deep" and every other level holds the next one, so following Level
  // 1 downwards passes ten lists before it reaches a mailbox.
  for (int level = 10; level >= 1; --level)
    org.addDistributionList("Level " + std::to_string(level),
                            level == 10
                                ? std::vector<std::string>{"deep"}
                                : std::vector<std::string>{"Level " + std::to_string(level + 1)});
  // List A names List B before that list is added; the loop between the two could not be built
  // otherwise.
  org.addDistributionList("List A", {"List B", "ping"});
  org.addDistributionList("List B", {"List A"});
  org.addCustomRecipient("outside", "SMTP:someone@outside.example");
  // The suffixes stay at their default, so the organisation's entries must lie below
  // DC=example,DC=org.
  SlapdOptions options;
  options.initialLdif = org.ldif();
  auto started = SlapdServer::start(options);
  ASSERT_TRUE(started) << started.detail();
  DirectorySettingsLayout fixture;
  // Neither a default server nor credentials are needed, as the test names its host and binds over
  // ldapi.
  fixture.servers = {{"LISTS", started.value()->ldapiUri()}};
  ASSERT_TRUE(testing::writeDirectorySettings(fixture));
  LDAP *ld = openBound("LISTS");
  ASSERT_NE(ld, nullptr);
  auto membersOf = [&](const std::string &name) {
    char member[] = "member";
    char *attrs[] = {member, nullptr};
    LDAPMessage *res = nullptr;
    // A null filter stands for (objectClass=*), which fits a base search of one known entry.
    EXPECT_EQ(ldap_search_s(ld, org.dnOf(name).c_str(), LDAP_SCOPE_BASE, nullptr, attrs, 0, &res),
              ULONG(LDAP_SUCCESS))
        << name;
    std::vector<std::string> members;
    if (LDAPMessage *entry = ldap_first_entry(ld, res)) {
      char **values = ldap_get_values(ld, entry, "member");
      // `values` is null when the entry has no members, and the loop then does nothing.
      for (char **v = values; v && *v; ++v)
        members.push_back(lower(*v));
      ldap_value_free(values);
    }
    ldap_msgfree(res);
    return members;
  };
  EXPECT_EQ(membersOf("Level 1"), std::vector<std::string>{lower(org.dnOf("Level 2"))});
  EXPECT_EQ(membersOf("Level 10"), std::vector<std::string>{lower(org.dnOf("deep"))});
  EXPECT_EQ(membersOf("List B"), std::vector<std::string>{lower(org.dnOf("List A"))});
  // Only the number is compared, because the order of the two members is up to the server.
  EXPECT_EQ(membersOf("List A").size(), 2u);
  ULONG entries = 0;
  EXPECT_EQ(countMatches(ld, org.suffix(), "(targetAddress=SMTP:someone@outside.example)", entries),
            ULONG(LDAP_SUCCESS));
  EXPECT_EQ(entries, 1u);
  ldap_unbind(ld);
}

TEST_F(LdapSlapdTest, FailuresOfTheServerAreReported) {
  writeSettings();
  // Wraps the real backend, so calls reach slapd except where a failure has been ordered. It has
  // to be installed before the connection is opened.
  FaultyLdapBackend faulty(openLdapBackend());
  setLdapBackend(&faulty);
  LDAP *ld = openBound("NEWER");
  ASSERT_NE(ld, nullptr);
  // Counting starts here: the first search below succeeds, the second fails and the third succeeds
  // again, on the same connection.
  faulty.failCall(LdapCall::Search, 2, LDAP_SERVER_DOWN);
  ULONG entries = 0;
  const std::string base = gNewer->organisation.suffix();
  EXPECT_EQ(countMatches(ld, base, "(cn=user0001)", entries), ULONG(LDAP_SUCCESS));
  EXPECT_EQ(countMatches(ld, base, "(cn=user0001)", entries), ULONG(LDAP_SERVER_DOWN));
  EXPECT_EQ(LdapGetLastError(), ULONG(LDAP_SERVER_DOWN));
  EXPECT_EQ(countMatches(ld, base, "(cn=user0001)", entries), ULONG(LDAP_SUCCESS));
  EXPECT_EQ(entries, 1u);
  ldap_unbind(ld);

  // A server that is gone.
  auto started = SlapdServer::start(SlapdOptions{});
  ASSERT_TRUE(started) << started.detail();
  // Held by the test itself so that it can be stopped while a connection is still open.
  auto gone = std::move(started.value());
  DirectorySettingsLayout fixture;
  fixture.servers = {{"GONE", gone->ldapiUri()}};
  ASSERT_TRUE(testing::writeDirectorySettings(fixture));
  // Back to the default backend before the next open, so that the errors below come from a server
  // that is really gone.
  setLdapBackend(nullptr);
  ld = openBound("GONE");
  ASSERT_NE(ld, nullptr);
  // Stopped only after the bind, which gives two different cases: an open connection that loses
  // its server, and a new one that cannot be made.
  gone->stop();
  EXPECT_EQ(countMatches(ld, "DC=example,DC=org", "(cn=*)", entries), ULONG(LDAP_SERVER_DOWN));
  ldap_unbind(ld);
  EXPECT_EQ(ldap_open("GONE", LDAP_PORT), nullptr);
  EXPECT_EQ(LdapGetLastError(), ULONG(LDAP_SERVER_DOWN));
}

} // namespace
} // namespace platform::directory
