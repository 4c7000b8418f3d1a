// webmail/service/tests/MailboxDirectory_test.cpp - users' mailboxes found in slapd, opened
//
// A private slapd holds the newer directory tree of the fixture organisation (users
// alice, bob, u0..u7 and two entries that share the address twin@); the store holds
// their mailboxes. Mailbox takes a page's URL, finds the user by SMTP address and opens
// that user's store, and refuses what could widen the search or open another user's box.

#include "webmail_fixture.h"

#include "webmail/service/MailboxDirectory.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/win/profile.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using owatest::bstr;
using platform::com::ComPtr;
namespace dt = platform::directory::testing;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 100;

class MailboxDirectoryTest : public owatest::OwaFixture {
protected:
  static void SetUpTestSuite() {
    organisation_ = new dt::DirectoryOrganisation(dt::DirectoryShape::NewerTree);
    organisation_->addSite("Site");
    organisation_->addServer("Site", "SRV1");
    for (const char* alias : {"alice", "bob", "svc"})
      organisation_->addMailbox("SRV1", alias);
    for (int i = 0; i < kThreads; ++i)
      organisation_->addMailbox("SRV1", "u" + std::to_string(i));
    dt::SlapdOptions options;
    options.suffixes = {organisation_->suffix()};
    options.initialLdif = organisation_->ldif() + twins();
    auto started = dt::SlapdServer::start(options);
    ASSERT_TRUE(started) << started.detail();
    server_ = started.value().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete organisation_;
    organisation_ = nullptr;
  }

  // Two entries answering to the one address twin@example.org.
  static std::string twins() {
    std::string ldif;
    for (const char* cn : {"twin1", "twin2"})
      ldif += std::string("dn: CN=") + cn + ",CN=Users," + organisation_->suffix() +
              "\nobjectClass: user\nobjectClass: exchangeObject\ncn: " + cn + "\nsn: " + cn +
              "\nobjectCategory: " + "CN=Person," + organisation_->schemaNamingContext() +
              "\nlegacyExchangeDN: /o=Org/ou=Site/cn=Recipients/cn=" + cn +
              "\nproxyAddresses: SMTP:twin@example.org\nhomeMDB: " +
              organisation_->storeDn("SRV1") + "\n\n";
    return ldif;
  }

  void SetUp() override {
    OwaFixture::SetUp();
    ASSERT_TRUE(server_);
    dt::DirectorySettingsLayout settings;
    settings.servers = {{"DC1", server_->ldapiUri()}, {"DC1:3268", server_->ldapiUri()}};
    settings.defaultServer = "DC1";
    auto written = dt::writeDirectorySettings(settings);
    ASSERT_TRUE(written) << written.detail();
    const std::string file = path("BxSettings.qarv");
    WritePrivateProfileStringA("Server", "schemaNamingContext",
                               organisation_->schemaNamingContext().c_str(), file.c_str());
    WritePrivateProfileStringA("Server", "defaultNamingContext",
                               organisation_->defaultNamingContext().c_str(), file.c_str());
    Module().settingsFilePath = file;
    for (int i = 0; i < kThreads; ++i) {
      platform::mapi::UserLayout user;
      user.alias = "u" + std::to_string(i);
      user.displayName = user.alias;
      ASSERT_EQ(builder_->addUser(user), S_OK);
      ASSERT_EQ(builder_->addProfile(user.alias, user.alias), S_OK);
    }
  }
  void TearDown() override {
    Module().settingsFilePath.clear();
    OwaFixture::TearDown();
  }

  // A message in the inbox of `alias` with one attachment named after the user; its tag.
  std::string inboxMessage(const std::string& alias) {
    auto inbox = builder_->folder(alias, "Top of Information Store/Inbox");
    EXPECT_TRUE(inbox.ok()) << inbox.detail();
    platform::mapi::MessageLayout layout = owatest::messageLayout("for " + alias);
    layout.attachments = {owatest::attachmentLayout(alias + ".txt", "", "data of " + alias)};
    EXPECT_TRUE(builder_->addMessage(inbox.value(), layout).ok());
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(alias.c_str()), nullptr,
                          MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session.put()),
              S_OK);
    ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangePrivateStore(session.get(), store.put()), S_OK);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(HrMAPIFindInbox(store.get(), &size, &id), S_OK);
    ULONG type = 0;
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(store->OpenEntry(size, id, nullptr, 0, &type,
                               reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    MAPIFreeBuffer(id);
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.put()), S_OK);
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns),
                             nullptr, nullptr, 0, &rows),
              S_OK);
    std::string hex;
    if (rows && rows->cRows > 0) {
      const SBinary& bin = rows->aRow[rows->cRows - 1].lpProps[0].Value.bin;
      hex = owatest::hexOf(std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb));
    }
    if (rows)
      FreeProws(rows);
    session->Logoff(0, 0, 0);
    return hex;
  }

  static std::string firstName(CMsg* msg) {
    BSTR name = nullptr;
    if (FAILED(msg->get_GetAttachmentName(0, 1, &name)))
      return {};
    std::string text = platform::com::wideToUtf8(platform::com::bstrView(name));
    SysFreeString(name);
    return text;
  }

  static dt::DirectoryOrganisation* organisation_;
  static dt::SlapdServer* server_;
};

dt::DirectoryOrganisation* MailboxDirectoryTest::organisation_ = nullptr;
dt::SlapdServer* MailboxDirectoryTest::server_ = nullptr;

TEST_F(MailboxDirectoryTest, FindsTheStoreAndLegacyNameOfAnAliasOrAnAddress) {
  struct Case {
    const char* alias;
    int result;
    const char* mailboxDn;
  } cases[] = {
      {"alice", kLookupFound, "/o=Org/ou=Site/cn=Recipients/cn=alice"},
      {"BOB", kLookupFound, "/o=Org/ou=Site/cn=Recipients/cn=bob"},
      {"alice@example.org", kLookupFound, "/o=Org/ou=Site/cn=Recipients/cn=alice"},
      {"alice@other.org", kLookupNoEntry, ""},
      {"nobody", kLookupNoEntry, ""},
      {"twin", kLookupFailed, ""},
      {"a*", kLookupFailed, ""},
      {"x)(cn=*", kLookupFailed, ""},
      {"", kLookupFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    std::string storeDn, mailboxDn;
    EXPECT_EQ(GetStoreAndMailboxDN(c.alias, storeDn, mailboxDn, false), c.result);
    EXPECT_EQ(mailboxDn, c.mailboxDn);
    if (c.result == kLookupFound) {
      EXPECT_EQ(storeDn, organisation_->storeDn("SRV1"));
    }
  }
  std::string storeDn, mailboxDn;
  EXPECT_EQ(GetStoreAndMailboxDN(std::string("ali\0ce", 6), storeDn, mailboxDn, false),
            kLookupFailed);
  // Escaped, a parenthesis is only a character of the address: nothing matches it.
  EXPECT_EQ(GetStoreAndMailboxDN("alice)(cn=bob", storeDn, mailboxDn, false), kLookupNoEntry);
}

TEST_F(MailboxDirectoryTest, AnObjectWorkingForOneUserOpensNoOtherUsersMailbox) {
  const std::string aliceTag = inboxMessage("alice");
  const std::string bobTag = inboxMessage("bob");
  ComPtr<CMsg> msg(new CMsg());
  ASSERT_EQ(msg->Mailbox(0, bstr("/exchange/alice/Inbox/x.EML")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(aliceTag)), S_OK);
  EXPECT_EQ(firstName(msg.get()), "alice.txt");
  EXPECT_TRUE(FAILED(msg->Message(0, bstr(bobTag)))) << "bob's message is not in alice's store";

  EXPECT_EQ(msg->Mailbox(0, bstr("/exchange/bob/Inbox")), E_ACCESSDENIED);
  EXPECT_NE(traced().find("Refused Mailbox 'bob' on an object working for 'alice' for caller "
                          "'(in process)'"),
            std::string::npos);
  // The public folders stay open to it, and its own user again after them.
  EXPECT_EQ(msg->Mailbox(0, bstr("/public/")), S_OK);
  EXPECT_EQ(msg->Mailbox(0, bstr("alice")), S_OK);
  EXPECT_EQ(msg->Message(0, bstr(aliceTag)), S_OK);
  EXPECT_EQ(firstName(msg.get()), "alice.txt");

  for (const char* hostile : {"a*", "x)(cn=*", "/exchange/twin/"}) {
    ComPtr<CMsg> other(new CMsg());
    EXPECT_EQ(other->Mailbox(0, bstr(hostile)), E_FAIL) << hostile;
    EXPECT_EQ(other->Message(0, bstr(aliceTag)), E_FAIL) << hostile << " opened nothing";
  }
}

TEST_F(MailboxDirectoryTest, ConcurrentFrontEndsEachGetTheirOwnUsersData) {
  std::vector<std::string> tags;
  for (int i = 0; i < kThreads; ++i)
    tags.push_back(inboxMessage("u" + std::to_string(i)));
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> frontEnds;
  for (int i = 0; i < kThreads; ++i)
    frontEnds.emplace_back([&, i] {
      const std::string alias = "u" + std::to_string(i);
      const std::string expected = alias + ".txt";
      for (int call = 0; call < kCallsPerThread; call += 4) {
        ComPtr<CMsg> msg(new CMsg());
        LONG count = 0;
        if (FAILED(msg->Mailbox(0, bstr("/exchange/" + alias + "/Inbox").get())) ||
            FAILED(msg->Message(0, bstr(tags[i]).get())) ||
            FAILED(msg->get_GetAttachmentCount(0, &count))) {
          ++failed;
          continue;
        }
        if (count != 1 || firstName(msg.get()) != expected)
          ++wrong;
      }
    });
  for (auto& frontEnd : frontEnds)
    frontEnd.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
