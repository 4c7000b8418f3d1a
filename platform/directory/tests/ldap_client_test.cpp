// platform/directory/tests/ldap_client_test.cpp - Windows' LDAP client rules on a fake backend

#include "platform/directory/ldap_client.h"

#include "platform/base/entry_guard.h"
#include "platform/directory/ldap_backend.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/directory/tests/test_machine.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace platform::directory {
namespace {

using testing::DirectorySettingsLayout;
using testing::writeDirectorySettings;

// What the fake servers saw.
struct Journal {
  std::vector<std::string> connects; // URIs in order
  std::vector<std::string> binds;    // "simple <dn> <password>" or "external"
  std::vector<std::string> startTls; // URIs
  // Whole requests are copied, so a test can look at what was sent after the call has returned.
  std::vector<LdapSearchRequest> searches;
};

// Plays a server connection by writing each call to the backend's journal and giving fixed
// answers. It refers to the backend's journal and answer without owning them, so the backend must
// outlive it.
class FakeConnection final : public LdapConnection {
public:
  FakeConnection(Journal &journal, std::string uri, bool tlsWorks, const LdapSearchAnswer &answer)
      : journal_(journal), uri_(std::move(uri)), tlsWorks_(tlsWorks), answer_(answer) {
    private_ = uri_.rfind("ldapi://", 0) == 0 || uri_.rfind("ldaps://", 0) == 0;
  }
  ULONG startTls() override {
    // Noted before the outcome is decided, so a failed attempt is counted too.
    journal_.startTls.push_back(uri_);
    if (!tlsWorks_)
      return LDAP_PROTOCOL_ERROR;
    private_ = true;
    return LDAP_SUCCESS;
  }
  // The journal line ends in "private" or "plain" according to the state at this moment, which
  // shows whether StartTLS came before the password. The password "wrong" is the one that is
  // refused.
  ULONG bindSimple(const std::string &dn, const std::string &password) override {
    journal_.binds.push_back("simple " + dn + " " + password + (private_ ? " private" : " plain"));
    return password == "wrong" ? LDAP_INVALID_CREDENTIALS : LDAP_SUCCESS;
  }
  ULONG bindExternal() override {
    journal_.binds.push_back("external");
    return LDAP_SUCCESS;
  }
  ULONG search(const LdapSearchRequest &request, LdapSearchAnswer &answer) override {
    journal_.searches.push_back(request);
    // The answer is copied at each search, so a test may change the backend's answer between
    // searches on an open connection.
    answer = answer_;
    return answer.code;
  }
  bool isPrivate() const override { return private_; }

private:
  Journal &journal_;
  std::string uri_;
  bool tlsWorks_;
  bool private_ = false;
  const LdapSearchAnswer &answer_; // the backend's, as the test sets it
};

class FakeBackend final : public LdapBackend {
public:
  std::unique_ptr<LdapConnection> connect(const LdapEndpoint &endpoint, ULONG &code) override {
    // Recorded before the reachability check, so hosts that were tried in vain appear in the
    // journal as well.
    journal.connects.push_back(endpoint.uri);
    if (!reachable.count(endpoint.uri)) {
      code = LDAP_SERVER_DOWN;
      return nullptr;
    }
    code = LDAP_SUCCESS;
    return std::make_unique<FakeConnection>(journal, endpoint.uri, tlsWorks, answer);
  }
  Journal journal;
  // Empty at first, so each connect fails until a test lists the URIs that should answer.
  std::set<std::string> reachable;
  // Copied into a connection when it is made, unlike `answer`; a change affects only connections
  // opened later.
  bool tlsWorks = true;
  LdapSearchAnswer answer;
};

// Global because the sink is a plain function without an object to write to; SetUp empties it for
// each test.
std::vector<std::string> gLines;
void captureLine(std::string_view line) noexcept { gLines.emplace_back(line); }

class LdapClientTest : public test::ScratchMachine {
protected:
  void SetUp() override {
    ScratchMachine::SetUp();
    gLines.clear();
    setDiagnosticSink(captureLine);
    setLdapBackend(&backend_);
    DirectorySettingsLayout fixture;
    // The addresses differ on purpose: another machine, the loopback address, a local socket, and
    // an entry listed with its port. How the current user is bound depends on the first three.
    fixture.servers = {{"EXCH1", "ldap://10.1.1.1:389/"},
                    {"EXCH2", "ldap://127.0.0.1:2002/"},
                    {"DC1", "ldapi://%2Frun%2Fdc1"},
                    {"GC1:3268", "ldap://127.0.0.1:3268/"}};
    fixture.defaultServer = "DC1";
    // Small enough that an attribute with three values already comes back in ranges.
    fixture.maxValueRange = 2;
    fixture.bindDn = "cn=svc,dc=example,dc=org";
    fixture.password = "pw";
    writeSettings(fixture);
  }
  void TearDown() override {
    // The backend is a member of the fixture and is about to be destroyed, so the client must let
    // go of it first.
    setLdapBackend(nullptr);
    setDiagnosticSink(nullptr);
    ScratchMachine::TearDown();
  }
  void writeSettings(const DirectorySettingsLayout &fixture) {
    auto written = writeDirectorySettings(fixture);
    ASSERT_TRUE(written) << written.detail();
  }
  static std::string hostName(LDAP *ld) {
    char *host = nullptr;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host), ULONG(LDAP_SUCCESS));
    // Spares the caller a std::string built from a null pointer.
    return host ? host : "(null)";
  }

  FakeBackend backend_;
};

TEST_F(LdapClientTest, HostListsAreTriedInOrderAndTheAnsweringHostIsNamed) {
  // EXCH1 is left out, so the client has to go on to the second host in the list.
  backend_.reachable = {"ldap://127.0.0.1:2002/"};
  LDAP *ld = ldap_open("EXCH1 EXCH2", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(backend_.journal.connects,
            (std::vector<std::string>{"ldap://10.1.1.1:389/", "ldap://127.0.0.1:2002/"}));
  EXPECT_EQ(hostName(ld), "EXCH2");
  ldap_unbind(ld);

  backend_.journal = {};
  // The first URI belongs to the settings entry "GC1:3268". The second is in no entry: a host that
  // is not listed gets an address built from its own name and port.
  backend_.reachable = {"ldap://127.0.0.1:3268/", "ldap://unlisted:1389/"};
  ld = ldap_open("GC1", LDAP_GC_PORT);
  ASSERT_NE(ld, nullptr) << "host:port entries name the port's own endpoint";
  ldap_unbind(ld);
  // The host argument says 1389 and the port argument LDAP_PORT; only the former leads to a
  // reachable URI. The host name reported afterwards carries no port.
  ld = ldap_open("unlisted:1389", LDAP_PORT);
  ASSERT_NE(ld, nullptr) << "a port in the host argument wins";
  EXPECT_EQ(hostName(ld), "unlisted");
  ldap_unbind(ld);
}

TEST_F(LdapClientTest, FailedOpenGivesNullAndTheLastError) {
  // No host is reachable here, so this open makes one connection attempt and fails on it.
  EXPECT_EQ(ldap_open("EXCH1", LDAP_PORT), nullptr);
  EXPECT_EQ(LdapGetLastError(), ULONG(LDAP_SERVER_DOWN));
  // The port cannot be read, so the call fails before connecting, and the journal still holds just
  // the attempt of the first open.
  EXPECT_EQ(ldap_open("EXCH1:notaport", LDAP_PORT), nullptr);
  EXPECT_EQ(LdapGetLastError(), ULONG(LDAP_PARAM_ERROR));
  EXPECT_TRUE(backend_.journal.connects.size() == 1) << "a bad host list connects nowhere";
}

TEST_F(LdapClientTest, ServerlessConnectionsReachTheDefaultServer) {
  backend_.reachable = {"ldapi://%2Frun%2Fdc1"};
  LDAP *ld = ldap_open(nullptr, LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(hostName(ld), "DC1");
  ldap_unbind(ld);

  // Settings without a DefaultServer leave a serverless open nowhere to go. An empty host string
  // counts as serverless just as a null one does, and the diagnostic has to name the missing
  // setting.
  DirectorySettingsLayout none;
  writeSettings(none);
  EXPECT_EQ(ldap_open("", LDAP_PORT), nullptr);
  EXPECT_EQ(LdapGetLastError(), ULONG(LDAP_SERVER_DOWN));
  ASSERT_FALSE(gLines.empty());
  EXPECT_NE(gLines.back().find("DefaultServer"), std::string::npos) << gLines.back();
}

TEST_F(LdapClientTest, InitConnectsAtTheFirstBind) {
  backend_.reachable = {"ldap://127.0.0.1:2002/"};
  // Unlike ldap_open, ldap_init only prepares the handle, so the journal stays empty until the
  // bind.
  LDAP *ld = ldap_init("EXCH2", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_TRUE(backend_.journal.connects.empty());
  EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM), ULONG(LDAP_SUCCESS));
  EXPECT_EQ(backend_.journal.connects.size(), 1u);
  ldap_unbind(ld);
}

TEST_F(LdapClientTest, CurrentUserBinds) {
  backend_.reachable = {"ldapi://%2Frun%2Fdc1", "ldap://127.0.0.1:2002/", "ldap://10.1.1.1:389/"};
  // The rows show how a connection decides the bind: a local socket uses the process's identity,
  // loopback sends the password as it is, and another machine needs StartTLS first. When StartTLS
  // fails, the expected list of binds is empty, meaning that the password never left the client.
  struct Case {
    const char *host;
    bool tlsWorks;
    ULONG want;
    std::vector<std::string> binds;
    size_t startTls;
  } cases[] = {
      {"DC1", true, LDAP_SUCCESS, {"external"}, 0},
      {"EXCH2", true, LDAP_SUCCESS, {"simple cn=svc,dc=example,dc=org pw plain"}, 0},
      {"EXCH1", true, LDAP_SUCCESS, {"simple cn=svc,dc=example,dc=org pw private"}, 1},
      {"EXCH1", false, LDAP_CONFIDENTIALITY_REQUIRED, {}, 1},
  };
  for (const auto &c : cases) {
    backend_.journal = {};
    // Set before the open, because the connection takes its own copy.
    backend_.tlsWorks = c.tlsWorks;
    LDAP *ld = ldap_open(c.host, LDAP_PORT);
    ASSERT_NE(ld, nullptr) << c.host;
    EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), c.want) << c.host;
    EXPECT_EQ(backend_.journal.binds, c.binds) << c.host << " tls " << c.tlsWorks;
    EXPECT_EQ(backend_.journal.startTls.size(), c.startTls) << c.host;
    ldap_unbind(ld);
  }
  // Covers the diagnostics of all the rows, the refused one included.
  for (const auto &line : gLines)
    EXPECT_EQ(line.find("pw"), std::string::npos) << "a diagnostic shows the password: " << line;
}

TEST_F(LdapClientTest, CurrentUserBindWithoutCredentialsFails) {
  // Without a bind name the file has no credentials, and over TCP the current user then has
  // nothing to bind with.
  DirectorySettingsLayout fixture;
  fixture.servers = {{"EXCH2", "ldap://127.0.0.1:2002/"}};
  writeSettings(fixture);
  backend_.reachable = {"ldap://127.0.0.1:2002/"};
  LDAP *ld = ldap_open("EXCH2", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_NTLM), ULONG(LDAP_INVALID_CREDENTIALS));
  EXPECT_TRUE(backend_.journal.binds.empty()) << "nothing is sent, not even an anonymous bind";
  // The integrated methods work for the current user only; a name and password given with them are
  // refused, and so is digest.
  EXPECT_EQ(ldap_bind_s(ld, "someone", "pw", LDAP_AUTH_NTLM),
            ULONG(LDAP_AUTH_METHOD_NOT_SUPPORTED));
  EXPECT_EQ(ldap_bind_s(ld, nullptr, nullptr, LDAP_AUTH_DIGEST),
            ULONG(LDAP_AUTH_METHOD_NOT_SUPPORTED));
  EXPECT_EQ(ldap_simple_bind_s(ld, "cn=a", "wrong"), ULONG(LDAP_INVALID_CREDENTIALS));
  int error = 0;
  // The error number kept with the connection is that of the latest operation, here the refused
  // simple bind.
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_NUMBER, &error), ULONG(LDAP_SUCCESS));
  EXPECT_EQ(error, LDAP_INVALID_CREDENTIALS);
  ldap_unbind(ld);
}

TEST_F(LdapClientTest, SearchRequestsAndAnswers) {
  backend_.reachable = {"ldap://127.0.0.1:2002/"};
  backend_.answer.code = LDAP_SUCCESS;
  // The store has three link values, one more than the range allows, and the second entry has a
  // value with a NUL inside.
  backend_.answer.entries = {
      {"cn=Store,dc=example,dc=org",
       {{"legacyExchangeDN", {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=S"}},
        {"homeMDBBL", {"cn=a", "cn=b", "cn=c"}}}},
      {"cn=Second,dc=example,dc=org", {{"legacyExchangeDN", {std::string("bin\0ary", 7)}}}}};
  LDAP *ld = ldap_open("EXCH2", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  int limit = 5;
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit), ULONG(LDAP_SUCCESS));

  char legacy[] = "legacyExchangeDN";
  char links[] = "HomeMDBBL";
  // Not passed on to the server: the client makes this attribute from the entry's own name, so the
  // request below lists two attributes where three were asked for.
  char dn[] = "distinguishedName";
  char *attrs[] = {legacy, links, dn, nullptr};
  LDAPMessage *res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, "dc=example,dc=org", LDAP_SCOPE_SUBTREE, "(cn=*)", attrs, 0, &res),
            ULONG(LDAP_SUCCESS));
  ASSERT_EQ(backend_.journal.searches.size(), 1u);
  const auto &sent = backend_.journal.searches[0];
  EXPECT_EQ(sent.base, "dc=example,dc=org");
  EXPECT_EQ(sent.scope, LDAP_SCOPE_SUBTREE);
  EXPECT_EQ(sent.filter, "(cn=*)");
  EXPECT_EQ(sent.attributes, (std::vector<std::string>{"legacyExchangeDN", "HomeMDBBL"}));
  EXPECT_EQ(sent.timeLimitSeconds, 5);
  // The limit of 5 seconds goes to the server, while the client waits 5 seconds longer so that the
  // server's own time-out answer can still arrive.
  EXPECT_EQ(sent.wait, std::chrono::seconds(10)) << "the time limit plus the grace";

  EXPECT_EQ(ldap_count_entries(ld, res), 2u);
  LDAPMessage *first = ldap_first_entry(ld, res);
  ASSERT_NE(first, nullptr);
  char *firstDn = ldap_get_dn(ld, first);
  EXPECT_STREQ(firstDn, "cn=Store,dc=example,dc=org");
  ldap_memfree(firstDn);

  EXPECT_EQ(ldap_get_values(ld, first, "HomeMDBBL"), nullptr)
      << "three values over a range of two come back ranged";
  EXPECT_EQ(LdapGetLastError(), ULONG(LDAP_NO_SUCH_ATTRIBUTE));
  std::vector<std::string> names;
  BerElement *cursor = nullptr;
  // The cursor carries the position between calls. Each name is freed separately, and the cursor
  // itself after the loop.
  for (char *name = ldap_first_attribute(ld, first, &cursor); name;
       name = ldap_next_attribute(ld, first, cursor)) {
    names.emplace_back(name);
    ldap_memfree(name);
  }
  ber_free(cursor, 0);
  // The ranged name uses the spelling of the answer and not that of the request, and the client's
  // own distinguishedName comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"legacyExchangeDN", "homeMDBBL;range=0-1",
                                             "distinguishedName"}));
  // Names are matched without regard to case, including the range option. The slice 0-1 holds cn=a
  // and cn=b.
  char **ranged = ldap_get_values(ld, first, "homemdbbl;RANGE=0-1");
  ASSERT_NE(ranged, nullptr);
  EXPECT_EQ(ldap_count_values(ranged), 2u);
  EXPECT_STREQ(ranged[1], "cn=b");
  ldap_value_free(ranged);
  char **dns = ldap_get_values(ld, first, "distinguishedname");
  ASSERT_NE(dns, nullptr);
  EXPECT_STREQ(dns[0], "cn=Store,dc=example,dc=org");
  ldap_value_free(dns);

  LDAPMessage *second = ldap_next_entry(ld, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ldap_next_entry(ld, second), nullptr);
  // The length-carrying form returns all 7 bytes of the value, while the text form further down
  // stops after "bin".
  berval **binary = ldap_get_values_len(ld, second, "legacyExchangeDN");
  ASSERT_NE(binary, nullptr);
  ASSERT_EQ(ldap_count_values_len(binary), 1u);
  EXPECT_EQ(std::string(binary[0]->bv_val, binary[0]->bv_len), std::string("bin\0ary", 7));
  ldap_value_free_len(binary);
  char **text = ldap_get_values(ld, second, "legacyExchangeDN");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text[0], "bin") << "a text value ends at its NUL";
  ldap_value_free(text);
  EXPECT_EQ(ldap_msgfree(res), ULONG(LDAP_SUCCESS));
  ldap_unbind(ld);
}

TEST_F(LdapClientTest, FailedSearchesStillGiveAnAnswerToFree) {
  backend_.reachable = {"ldap://127.0.0.1:2002/"};
  backend_.answer.code = LDAP_NO_SUCH_OBJECT;
  backend_.answer.message = "no such base";
  LDAP *ld = ldap_open("EXCH2", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  // Whether this is set after a failure depends on the code: an error reported by a server comes
  // with an empty answer that must be freed, a lost connection leaves it null.
  LDAPMessage *res = nullptr;
  EXPECT_EQ(ldap_search_s(ld, "cn=x", LDAP_SCOPE_BASE, nullptr, nullptr, 0, &res),
            ULONG(LDAP_NO_SUCH_OBJECT));
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(ldap_count_entries(ld, res), 0u);
  EXPECT_EQ(ldap_first_entry(ld, res), nullptr);
  char *text = nullptr;
  ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text);
  EXPECT_STREQ(text, "no such base");
  ldap_msgfree(res);
  // The search above passed a null filter; this is what the client sends in its place.
  EXPECT_EQ(backend_.journal.searches.back().filter, "(objectClass=*)");

  backend_.answer.code = LDAP_SERVER_DOWN;
  res = nullptr;
  EXPECT_EQ(ldap_search_s(ld, "cn=x", LDAP_SCOPE_BASE, nullptr, nullptr, 0, &res),
            ULONG(LDAP_SERVER_DOWN));
  EXPECT_EQ(res, nullptr) << "no answer when nothing came back from a server";

  // Scopes run from 0 (base) to 2 (subtree), so 3 is refused as a bad parameter.
  EXPECT_EQ(ldap_search_s(ld, "cn=x", 3, nullptr, nullptr, 0, &res), ULONG(LDAP_PARAM_ERROR));
  // A range option that cannot be read is refused rather than sent on as part of the attribute
  // name.
  char bad[] = "member;range=x";
  char *attrs[] = {bad, nullptr};
  EXPECT_EQ(ldap_search_s(ld, "cn=x", 0, nullptr, attrs, 0, &res), ULONG(LDAP_PARAM_ERROR));
  // The final 1 marks the control as critical, so the client may not ignore it and has to fail the
  // search.
  LDAPControlA critical{const_cast<char *>("1.2.3"), {0, nullptr}, 1};
  LDAPControlA *controls[] = {&critical, nullptr};
  EXPECT_EQ(
      ldap_search_ext_s(ld, "cn=x", 0, nullptr, nullptr, 0, controls, nullptr, nullptr, 0, &res),
      ULONG(LDAP_UNAVAILABLE_CRIT_EXTENSION));
  // Two and a half seconds; the server's limit is in whole seconds, and rounding down would cut
  // the caller's time short.
  l_timeval timeout{2, 500000};
  backend_.answer.code = LDAP_SUCCESS;
  EXPECT_EQ(
      ldap_search_ext_s(ld, "cn=x", 0, nullptr, nullptr, 0, nullptr, nullptr, &timeout, 7, &res),
      ULONG(LDAP_SUCCESS));
  EXPECT_EQ(backend_.journal.searches.back().timeLimitSeconds, 3) << "a part second counts whole";
  EXPECT_EQ(backend_.journal.searches.back().sizeLimit, 7);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(LdapClientTest, OptionsAndTexts) {
  backend_.reachable = {"ldap://127.0.0.1:2002/"};
  // Nothing below needs a connection, so the options are set and read on a handle that has not
  // connected.
  LDAP *ld = ldap_init("EXCH2", LDAP_PORT);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(hostName(ld), "EXCH2") << "before connecting: the first host named";
  int version = LDAP_VERSION3;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), ULONG(LDAP_SUCCESS));
  int bad = 7;
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &bad), ULONG(LDAP_PARAM_ERROR));
  // On/off options take LDAP_OPT_OFF itself as the argument and not a pointer to a value, as the
  // version option does.
  EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), ULONG(LDAP_SUCCESS));
  // Starts at 9 so that the 0 read back must have been written by the call.
  ULONG referrals = 9;
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_REFERRALS, &referrals), ULONG(LDAP_SUCCESS));
  EXPECT_EQ(referrals, 0u);
  EXPECT_EQ(ldap_set_option(ld, 0x7777, &version), ULONG(LDAP_PARAM_ERROR));
  EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, nullptr), ULONG(LDAP_PARAM_ERROR));
  ldap_unbind(ld);
  EXPECT_EQ(ldap_unbind(nullptr), ULONG(LDAP_PARAM_ERROR));
  EXPECT_STREQ(ldap_err2string(LDAP_NO_SUCH_OBJECT), "No Such Object");
  EXPECT_STREQ(ldap_err2string(LDAP_SERVER_DOWN), "Server Down");
  EXPECT_STREQ(ldap_err2string(0x4242), "Unknown error");
  // Freeing a null answer succeeds, so callers can free after any search without a check.
  EXPECT_EQ(ldap_msgfree(nullptr), ULONG(LDAP_SUCCESS));
}

} // namespace
} // namespace platform::directory
