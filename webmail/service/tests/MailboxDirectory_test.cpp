// webmail/service/tests/MailboxDirectory_test.cpp - users' mailboxes found in slapd, opened
//
// A private slapd holds the newer directory tree of the fixture organisation (users
// alice, bob, u0..u7 and two entries that share the address twin@); the store holds
// their mailboxes. Mailbox takes a page's URL, finds the user by SMTP address and opens
// that user's store, and refuses what could widen the search or open another user's box.

#include "webmail_fixture.h"

#include "webmail/service/MailboxDirectory.h"


#include <atomic>
#include <thread>
#include <vector>

namespace {

using owatest::bstr;
using platform::com::ComPtr;

// Tests GetStoreAndMailboxDN directly and then through CMsg, where Mailbox has to come before
// Message because it chooses the store in which the message tag is looked up. One directory server
// is started for the whole suite, while SetUp writes the settings and adds the numbered users for
// each test. What SetUp puts into Module() is taken out again by TearDown, so that it does not
// reach the next test. The last test makes the same calls from several threads at once.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 100;

class MailboxDirectoryTest : public owatest::OwaFixture {
protected:
  static void SetUpTestSuite() {
    // The numbered names must match the aliases SetUp gives to the store: a user is found here and
    // then opened there.
    std::vector<std::string> users = {"alice", "bob", "svc"};
    for (int i = 0; i < kThreads; ++i)
      users.push_back("u" + std::to_string(i));
    directory_ = new owatest::OwaDirectory(users);
    ASSERT_TRUE(directory_->server) << "slapd did not start";
  }
  static void TearDownTestSuite() {
    delete directory_;
    directory_ = nullptr;
  }

  void SetUp() override {
    OwaFixture::SetUp();
    // Repeated from the suite's set-up because a fatal failure in SetUp keeps GoogleTest from
    // running the test body.
    ASSERT_TRUE(directory_->server);
    ASSERT_TRUE(directory_->writeSettings());
    const std::string file = path("BxSettings.qarv");
    directory_->writeNamingContexts(file);
    Module().settingsFilePath = file;
    // What the start-up's discovery keeps.
    Module().directory.schemaNamingContext = directory_->organisation.schemaNamingContext();
    Module().directory.defaultNamingContext = directory_->organisation.defaultNamingContext();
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
    Module().directory = {};
    OwaFixture::TearDown();
  }

  std::string inboxMessage(const std::string& alias) { return owatest::inboxTag(*builder_, alias); }

  // Gives the name of attachment 1, the first, as numbering starts at 1. A failed call gives an
  // empty string, which matches no expected name, and the BSTR is freed here once its text has
  // been converted.
  static std::string firstName(CMsg* msg) {
    BSTR name = nullptr;
    if (FAILED(msg->get_GetAttachmentName(0, 1, &name)))
      return {};
    std::string text = platform::com::wideToUtf8(platform::com::bstrView(name));
    SysFreeString(name);
    return text;
  }

  static owatest::OwaDirectory* directory_;
};

owatest::OwaDirectory* MailboxDirectoryTest::directory_ = nullptr;

TEST_F(MailboxDirectoryTest, FindsTheStoreAndLegacyNameOfAnAliasOrAnAddress) {
  // A name that simply matches nothing gives kLookupNoEntry. An empty name, one with an asterisk,
  // or one that two entries share gives kLookupFailed, and in both cases the mailbox name must
  // stay empty.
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
      EXPECT_EQ(storeDn, directory_->organisation.storeDn("SRV1"));
    }
  }
  // Built with its length, the next name keeps its NUL. Cut there it would be "ali", an unknown
  // user, and give kLookupNoEntry instead of the expected kLookupFailed.
  std::string storeDn, mailboxDn;
  EXPECT_EQ(GetStoreAndMailboxDN(std::string("ali\0ce", 6), storeDn, mailboxDn, false),
            kLookupFailed);
  // Escaped, a parenthesis is only a character of the address: nothing matches it.
  EXPECT_EQ(GetStoreAndMailboxDN("alice)(cn=bob", storeDn, mailboxDn, false), kLookupNoEntry);
}

// SetUp has already put the real naming contexts into Module().directory. Finding alice under her
// usual name after the file has changed shows that the lookup did not take its contexts from the
// file.
TEST_F(MailboxDirectoryTest, ASettingsFileRewrittenOnTheShareDoesNotSteerTheLookup) {
  // Whoever could write the front end's file: naming contexts of a tree of their own.
  const std::string file = Module().settingsFilePath;
  WritePrivateProfileStringA("Server", "schemaNamingContext", "CN=Schema,DC=planted", file.c_str());
  WritePrivateProfileStringA("Server", "defaultNamingContext", "DC=planted", file.c_str());
  std::string storeDn, mailboxDn;
  EXPECT_EQ(GetStoreAndMailboxDN("alice", storeDn, mailboxDn, false), kLookupFound);
  EXPECT_EQ(mailboxDn, "/o=Org/ou=Site/cn=Recipients/cn=alice");
}

TEST_F(MailboxDirectoryTest, AnObjectWorkingForOneUserOpensNoOtherUsersMailbox) {
  const std::string aliceTag = inboxMessage("alice");
  const std::string bobTag = inboxMessage("bob");
  ComPtr<CMsg> msg(new CMsg());
  ASSERT_EQ(msg->Mailbox(0, bstr("/exchange/alice/Inbox/x.EML")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(aliceTag)), S_OK);
  EXPECT_EQ(firstName(msg.get()), "alice.txt");
  EXPECT_TRUE(FAILED(msg->Message(0, bstr(bobTag)))) << "bob's message is not in alice's store";

  // The first user opened stays bound to the object, so another user's name is refused with
  // E_ACCESSDENIED although bob exists.
  EXPECT_EQ(msg->Mailbox(0, bstr("/exchange/bob/Inbox")), E_ACCESSDENIED);
  EXPECT_NE(traced().find("Refused Mailbox 'bob' on an object working for 'alice' for caller "
                          "'(in process)'"),
            std::string::npos);
  // The public folders stay open to it, and its own user again after them.
  EXPECT_EQ(msg->Mailbox(0, bstr("/public/")), S_OK);
  EXPECT_EQ(msg->Mailbox(0, bstr("alice")), S_OK);
  EXPECT_EQ(msg->Message(0, bstr(aliceTag)), S_OK);
  EXPECT_EQ(firstName(msg.get()), "alice.txt");

  // Each name gets a new object. On the one above, already bound to alice, a refusal could come
  // from the binding and not from the name.
  for (const char* hostile : {"a*", "x)(cn=*", "/exchange/twin/"}) {
    ComPtr<CMsg> other(new CMsg());
    EXPECT_EQ(other->Mailbox(0, bstr(hostile)), E_FAIL) << hostile;
    EXPECT_EQ(other->Message(0, bstr(aliceTag)), E_FAIL) << hostile << " opened nothing";
  }
}

TEST_F(MailboxDirectoryTest, ConcurrentFrontEndsEachGetTheirOwnUsersData) {
  // Collected before the threads start, so that they only read the tags and do not use the store
  // builder.
  std::vector<std::string> tags;
  for (int i = 0; i < kThreads; ++i)
    tags.push_back(inboxMessage("u" + std::to_string(i)));
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> frontEnds;
  for (int i = 0; i < kThreads; ++i)
    frontEnds.emplace_back([&, i] {
      const std::string alias = "u" + std::to_string(i);
      const std::string expected = alias + ".txt";
      // One round makes four calls (Mailbox, Message, count, name), hence the step of 4: 100 calls
      // are 25 rounds per thread, each with a new object.
      for (int call = 0; call < kCallsPerThread; call += 4) {
        ComPtr<CMsg> msg(new CMsg());
        LONG count = 0;
        if (FAILED(msg->Mailbox(0, bstr("/exchange/" + alias + "/Inbox").get())) ||
            FAILED(msg->Message(0, bstr(tags[i]).get())) ||
            FAILED(msg->get_GetAttachmentCount(0, &count))) {
          ++failed;
          // A round that failed is not compared as well, so it counts once, under failed and not
          // under wrong.
          continue;
        }
        if (count != 1 || firstName(msg.get()) != expected)
          ++wrong;
      }
    });
  // The threads hold references to tags and both counters, so they must end before the totals are
  // read and these locals go away.
  for (auto& frontEnd : frontEnds)
    frontEnd.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
