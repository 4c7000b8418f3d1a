// platform/hosts/webmail_host/tests/webmail_host_pages_test.cpp - the host program over HTTPS
//
// The webmail_host program as built, on a free port of 127.0.0.1 with a certificate of
// a throw-away CA, on a front-end machine root of its own as its own account, logging
// users in against a private slapd and reading their mailboxes from the back end's
// stores: the login and its refusals, the session cookie, the form
// token, the folder and read pages, downloads, what another user's ids reach, and what
// of the back end the host's account cannot read.

#include "platform/hosts/webmail_host/tests/webmail_host_fixture.h"

#include "common/ZipKitCommands.h"

#include "platform/mapi/prop_value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <tuple>

namespace {

using webtest::HttpAnswer;
using webtest::hiddenField;

class HostPages : public ::testing::Test {
protected:
  void SetUp() override {
    site_.SetUp();
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(site_.startHost()) << site_.host().firstLine();
  }
  void TearDown() override { site_.TearDown(); }

  // A message in the inbox of `alias` with the attachments given.
  void addMessage(const std::string& alias, const std::string& subject,
                  std::vector<platform::mapi::AttachmentLayout> attachments = {}) {
    auto inbox = site_.builder().folder(alias, "Top of Information Store/Inbox");
    ASSERT_TRUE(inbox.ok()) << inbox.detail();
    platform::mapi::MessageLayout layout;
    layout.subject = subject;
    layout.body = "Body of " + subject;
    layout.from = alias == "alice" ? "bob" : "alice";
    layout.attachments = std::move(attachments);
    ASSERT_TRUE(site_.builder().addMessage(inbox.value(), layout).ok());
  }

  // The id of the message whose row shows `subject` on a folder page.
  static std::string idOf(const std::string& page, const std::string& subject) {
    std::smatch match;
    std::regex row("/read\\?msg=([0-9A-F]+)\">" + subject + "<");
    return std::regex_search(page, match, row) ? match[1].str() : std::string();
  }

  webtest::WebmailSite site_;
};

TEST_F(HostPages, LogsInOverHttpsWithAStrictSessionCookieAndRefusesWrongPasswords) {
  webtest::HttpsClient https = site_.client();
  HttpAnswer form = https.request("GET", "/login");
  ASSERT_EQ(form.status, 200) << form.body;
  const std::string loginToken = hiddenField(form.body, "token");
  ASSERT_EQ(loginToken.size(), 64u);
  EXPECT_EQ(form.cookieValue("login"), loginToken);
  EXPECT_NE(form.header("content-security-policy").find("frame-ancestors 'none'"),
            std::string::npos);

  // Only the test's own authority vouches for the host.
  auto untrusted = webtest::runTool({"timeout", "30", "curl", "-sS", "-o", "/dev/null",
                                     site_.base() + "/login"});
  EXPECT_NE(untrusted.exitCode, 0);

  const std::string cookie = "login=" + loginToken;
  struct Case {
    const char* what;
    std::string cookie, token, user, password;
  } refused[] = {
      {"a wrong password", cookie, loginToken, "alice", "bob-secret-2"},
      {"an empty password", cookie, loginToken, "alice", ""},
      {"an unknown user", cookie, loginToken, "mallory", "alice-secret-1"},
      {"a filter in the name", cookie, loginToken, "*", "alice-secret-1"},
      {"a login form of another page", cookie, std::string(64, 'a'), "alice", "alice-secret-1"},
      {"no login cookie", "", loginToken, "alice", "alice-secret-1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    HttpAnswer answer = https.request(
        "POST", "/login", c.cookie.empty() ? std::vector<std::string>{} : std::vector{c.cookie},
        {{"token", c.token}, {"username", c.user}, {"password", c.password}});
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.setCookie("sid"), "");
    EXPECT_EQ(answer.body.find("alice-secret-1"), std::string::npos);
  }

  HttpAnswer done = https.request("POST", "/login", {cookie},
                                  {{"token", loginToken},
                                   {"username", "alice"},
                                   {"password", "alice-secret-1"}});
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.header("location"), "/");
  const std::string line = done.setCookie("sid");
  EXPECT_TRUE(std::regex_match(line, std::regex("sid=[0-9a-f]{64}; Path=/; HttpOnly; Secure; "
                                                "SameSite=Strict")))
      << line;
  HttpAnswer home = https.request("GET", "/", {"sid=" + done.cookieValue("sid")});
  ASSERT_EQ(home.status, 200);
  EXPECT_NE(home.body.find(">alice<"), std::string::npos) << home.body;
  EXPECT_NE(home.body.find("id=\"folder\">Inbox<"), std::string::npos);

  // A forged or missing cookie reaches nothing but the login page.
  for (const std::vector<std::string>& cookies :
       {std::vector<std::string>{}, {"sid=" + std::string(64, '0')}, {"sid=" + loginToken}}) {
    HttpAnswer answer = https.request("GET", "/folder?name=Inbox", cookies);
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.header("location"), "/login");
  }
}

// The host on the front end runs as its own account, which reaches the back end's stores
// through the store group and nothing else of it: neither the back end's directory
// credentials nor its logs, nor another user's mailbox.
TEST_F(HostPages, TheHostRunsAsItsAccountAndReadsNoPrivateFileOfTheBackEnd) {
  webtest::HostAccount account = webtest::hostAccount();
  if (!account.used)
    GTEST_SKIP() << "needs root to start the host as an account of its own";
  std::ifstream status("/proc/" + std::to_string(site_.host().pid()) + "/status");
  std::string line, uid;
  while (std::getline(status, line))
    if (line.rfind("Uid:", 0) == 0)
      uid = line;
  EXPECT_TRUE(std::regex_search(uid, std::regex("^Uid:\\s+" + std::to_string(account.uid) +
                                                "\\s+" + std::to_string(account.uid) + "\\s+" +
                                                std::to_string(account.uid) + "\\s")))
      << uid;
  const std::string logs = site_.root() + "/logs";
  std::filesystem::create_directories(logs);
  std::filesystem::permissions(logs, std::filesystem::perms(0700));
  webtest::writeFileBytes(logs + "/EventLog.log", "the back end's own\n");
  struct Case {
    std::string path;
    bool readable;
  } cases[] = {{site_.root() + "/directory.ini", false},
               {logs + "/EventLog.log", false},
               {site_.frontRoot() + "/directory.ini", true},
               {site_.root() + "/mapi/stores.db", true}};
  for (const Case& c : cases) {
    auto read = webtest::runTool({"setpriv", "--reuid=" + std::to_string(account.uid),
                                  "--regid=" + std::to_string(account.gid), "--init-groups",
                                  "head", "-c", "1", c.path});
    EXPECT_EQ(read.exitCode == 0, c.readable) << c.path << ": " << read.output;
  }

  webtest::HttpsClient https = site_.client();
  auto [alice, token] = site_.logIn(https, "alice", "alice-secret-1");
  ASSERT_FALSE(alice.empty()) << "alice's mailbox is read from the back end's stores";
  addMessage("bob", "For bob alone");
  auto [bob, bobToken] = site_.logIn(https, "bob", "bob-secret-2");
  const std::string id = idOf(https.request("GET", "/folder?name=Inbox", {bob}).body,
                              "For bob alone");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(https.request("GET", "/read?msg=" + id, {alice}).status, 404);
  EXPECT_EQ(https.request("GET", "/read?msg=" + id, {bob}).status, 200);
}

TEST_F(HostPages, AChangeWithoutTheSessionsTokenOrFromAnotherSiteIsRefused) {
  webtest::HttpsClient https = site_.client();
  auto [sid, token] = site_.logIn(https, "alice", "alice-secret-1");
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(token.size(), 64u);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::string> extra;
  } refused[] = {
      {"no token", {}, {}},
      {"another token", {{"token", std::string(64, 'f')}}, {}},
      {"another site's page", {{"token", token}}, {"-H", "Origin: https://evil.example"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    HttpAnswer answer = https.request("POST", "/logout", {sid}, c.form, c.extra);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(https.request("GET", "/", {sid}).status, 200) << "the session lives on";
  }
  // Without a session nothing is read at all.
  HttpAnswer none = https.request("POST", "/logout", {}, {{"token", token}});
  EXPECT_EQ(none.status, 403);

  HttpAnswer out = https.request("POST", "/logout", {sid}, {{"token", token}});
  EXPECT_EQ(out.status, 303);
  EXPECT_NE(out.setCookie("sid").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(https.request("GET", "/", {sid}).status, 303) << "the session has ended";
}

TEST_F(HostPages, PagesShowTheUsersOwnMailEscapedAndDownloadsGiveTheOriginalBytes) {
  const std::string text = platform::mapi::patternBytes(0, 70000);
  // A compressed attachment as the system stores one: the archive under its ZIP name,
  // the former name and the flag.
  const std::string plain = site_.folder() + "/report.txt", archive = site_.folder() + "/r.zip";
  webtest::writeFileBytes(plain, text);
  ASSERT_EQ(ZipOneFile(plain, archive), 0);
  platform::mapi::AttachmentLayout compressed;
  compressed.fileName = "report.ZIP";
  compressed.longFileName = "report.ZIP";
  compressed.data = webtest::readFileBytes(archive);
  compressed.props = {platform::mapi::makeLong(PR_ATT_COMPRESSED, 1),
                      platform::mapi::makeString(PR_ATT_REAL_NAME, "report.txt")};
  platform::mapi::AttachmentLayout asIs;
  asIs.fileName = asIs.longFileName = "notes <b>.txt";
  asIs.data = "just notes";
  // Stored in the store's chunks and sent in pieces, neither a multiple of the other.
  platform::mapi::AttachmentLayout large;
  large.fileName = large.longFileName = "large.bin";
  large.data = platform::mapi::patternBytes(7, 600001);
  addMessage("alice", "Figures <script>x</script>", {compressed, asIs, large});
  addMessage("bob", "For bob only", {asIs});

  webtest::HttpsClient https = site_.client();
  auto [alice, aliceToken] = site_.logIn(https, "alice", "alice-secret-1");
  auto [bob, bobToken] = site_.logIn(https, "bob", "bob-secret-2");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());

  HttpAnswer inbox = https.request("GET", "/folder?name=Inbox", {alice});
  ASSERT_EQ(inbox.status, 200);
  EXPECT_EQ(inbox.body.find("<script>x"), std::string::npos);
  const std::string id = idOf(inbox.body, "Figures &lt;script&gt;x&lt;/script&gt;");
  ASSERT_FALSE(id.empty()) << inbox.body;
  EXPECT_EQ(inbox.body.find("For bob only"), std::string::npos);

  HttpAnswer read = https.request("GET", "/read?msg=" + id, {alice});
  ASSERT_EQ(read.status, 200);
  EXPECT_NE(read.body.find(">report.txt</a>"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find("compressed"), std::string::npos);
  EXPECT_NE(read.body.find(">notes &lt;b&gt;.txt</a>"), std::string::npos);
  // The download control in place of each link: the archive to unpack for the
  // compressed one, the address for the others; names escaped.
  const std::string control = "classid=\"clsid:709D301E-1F94-4FD5-A91A-024A947A1966\"";
  for (auto [n, name, compressedParam, url] :
       {std::tuple<int, std::string, std::string, std::string>{
            1, "report.txt", "true", "/attachment?msg=" + id + "&amp;n=1&amp;stored=1"},
        {2, "notes &lt;b&gt;.txt", "false", "/attachment?msg=" + id + "&amp;n=2"}}) {
    SCOPED_TRACE(n);
    const std::string object = "<object id=\"PnWCDownload" + std::to_string(n) + "\" " + control;
    const size_t at = read.body.find(object);
    ASSERT_NE(at, std::string::npos) << read.body;
    const std::string params = read.body.substr(at, read.body.find("</object>", at) - at);
    EXPECT_NE(params.find("<param name=\"Name\" value=\"" + name + "\">"), std::string::npos)
        << params;
    EXPECT_NE(params.find("<param name=\"Compressed\" value=\"" + compressedParam + "\">"),
              std::string::npos);
    EXPECT_NE(params.find("<param name=\"URL\" value=\"" + url + "\">"), std::string::npos)
        << params;
  }
  HttpAnswer stored = https.request("GET", "/attachment?msg=" + id + "&n=1&stored=1", {alice});
  ASSERT_EQ(stored.status, 200);
  EXPECT_TRUE(stored.body == compressed.data) << "the archive as stored, for the control";
  EXPECT_NE(stored.header("content-disposition").find("filename=\"report.ZIP\""),
            std::string::npos);

  HttpAnswer original = https.request("GET", "/attachment?msg=" + id + "&n=1", {alice});
  ASSERT_EQ(original.status, 200);
  EXPECT_EQ(original.body.size(), text.size());
  EXPECT_TRUE(original.body == text) << "the original bytes, not the archive";
  EXPECT_NE(original.header("content-disposition").find("filename=\"report.txt\""),
            std::string::npos);
  HttpAnswer second = https.request("GET", "/attachment?msg=" + id + "&n=2", {alice});
  EXPECT_EQ(second.body, "just notes");
  HttpAnswer third = https.request("GET", "/attachment?msg=" + id + "&n=3", {alice});
  EXPECT_EQ(third.header("content-length"), "600001");
  EXPECT_TRUE(third.body == large.data) << third.body.size() << " bytes";

  // bob reaches none of it by alice's ids.
  HttpAnswer bobsInbox = https.request("GET", "/folder?name=Inbox", {bob});
  const std::string bobsId = idOf(bobsInbox.body, "For bob only");
  ASSERT_FALSE(bobsId.empty());
  for (const std::string& path : std::vector<std::string>{"/read?msg=" + id, "/attachment?msg=" + id + "&n=1",
        "/attachment?msg=" + id + "&n=1&stored=1", "/read?msg=ZZ", "/read?msg=",
        "/attachment?msg=" + bobsId + "&n=2", "/folder?name=Calendar"}) {
    SCOPED_TRACE(path);
    HttpAnswer answer = https.request("GET", path, {bob});
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body.find("Figures"), std::string::npos);
    EXPECT_EQ(answer.body.find(text.substr(0, 64)), std::string::npos);
  }
  EXPECT_EQ(https.request("GET", "/read?msg=" + bobsId, {alice}).status, 404);
}

// Every road a compressed download takes gives the original bytes: a small archive
// inflated in memory, a small archive whose member is too large to hold (streamed into
// a work file), and an archive too large to hold (through the common library's work
// files); an archive the system would not have made, or a damaged one, gives nothing.
TEST_F(HostPages, CompressedDownloadsGiveTheOriginalBytesOnEveryRoadOrNothing) {
  std::mt19937 random(32);
  std::string noise(4u << 20 | 12345, '\0'); // past the in-memory size once zipped
  for (char& c : noise)
    c = static_cast<char>(random());
  const std::string repeated = platform::mapi::patternBytes(3, (5u << 20) + 17);
  auto zipped = [&](const std::string& bytes) {
    const std::string file = site_.folder() + "/member.bin", archive = site_.folder() + "/m.zip";
    webtest::writeFileBytes(file, bytes);
    EXPECT_EQ(ZipOneFile(file, archive), 0);
    return webtest::readFileBytes(archive);
  };
  const std::string small = zipped(platform::mapi::patternBytes(1, 300000));
  std::string damaged = small;
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string twoFiles = site_.folder() + "/two.zip";
  auto made = platform::zipkit::testing::runTool(
      {platform::zipkit::testing::pythonProgram(), "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr('a.txt', 'alpha' * 1000)\n"
       "    z.writestr('b.txt', 'beta' * 1000)\n",
       twoFiles});
  ASSERT_EQ(made.exitCode, 0) << made.output;

  struct Case {
    const char* what;
    std::string stored;
    std::string original; // empty: refused
  };
  const std::vector<Case> cases = {
      {"small", small, platform::mapi::patternBytes(1, 300000)},
      {"a member too large to hold", zipped(repeated), repeated},
      {"an archive too large to hold", zipped(noise), noise},
      {"two members", webtest::readFileBytes(twoFiles), ""},
      {"damaged", damaged, ""},
      {"not an archive", "just text, not a ZIP", ""},
  };
  ASSERT_LE(cases[1].stored.size(), 4u << 20);
  ASSERT_GT(cases[2].stored.size(), 4u << 20);
  std::vector<platform::mapi::AttachmentLayout> attachments;
  for (const Case& c : cases) {
    platform::mapi::AttachmentLayout attachment;
    attachment.fileName = attachment.longFileName = "data.ZIP";
    attachment.data = c.stored;
    attachment.props = {platform::mapi::makeLong(PR_ATT_COMPRESSED, 1),
                        platform::mapi::makeString(PR_ATT_REAL_NAME, "data.bin")};
    attachments.push_back(std::move(attachment));
  }
  addMessage("alice", "Roads", attachments);

  webtest::HttpsClient https = site_.client();
  auto [alice, aliceToken] = site_.logIn(https, "alice", "alice-secret-1");
  ASSERT_FALSE(alice.empty());
  const std::string id = idOf(https.request("GET", "/folder?name=Inbox", {alice}).body, "Roads");
  ASSERT_FALSE(id.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    HttpAnswer answer =
        https.request("GET", "/attachment?msg=" + id + "&n=" + std::to_string(i + 1), {alice});
    if (cases[i].original.empty()) {
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body.find("alpha"), std::string::npos);
      continue;
    }
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-length"), std::to_string(cases[i].original.size()));
    EXPECT_TRUE(answer.body == cases[i].original) << answer.body.size() << " bytes";
    EXPECT_NE(answer.header("content-disposition").find("filename=\"data.bin\""),
              std::string::npos);
  }
  // Neither road leaves a work folder behind (the machine root is the test's own).
  for (const auto& entry : std::filesystem::directory_iterator(site_.frontRoot() + "/" + platform::win::kTempFolder))
    EXPECT_NE(entry.path().filename().string().rfind("webdl", 0), 0u) << entry.path();
}

} // namespace
