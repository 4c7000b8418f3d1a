// server/tests/SingleInstanceTest_test.cpp - when a message counts as shared by mailboxes
//
// The count takes the sender and every mailbox of this server among the recipients and
// the members of their lists, each mailbox once, and the message is shared as soon as it
// reaches the single-instance count; shared messages keep their attachments as they are.

#include "server/SingleInstanceTest.h"

#include "server/tests/engine_fixture.h"

#include "common/StoreLookup.h"

namespace {

using namespace engine_test;
using platform::mapi::RecipientLayout;

// Adds a second server to the fixture's organisation so that mailboxes here and elsewhere can be
// told apart. carol lives on SRV2, and bob is reached from the list everyone twice: directly, and
// through team nested inside it.
class SingleInstanceTestTest : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(builder_->addServer("SRV2"), S_OK);
    platform::mapi::UserLayout carol;
    carol.alias = "carol";
    carol.displayName = "Carol Cole";
    carol.server = "SRV2";
    ASSERT_EQ(builder_->addUser(carol), S_OK);
    ASSERT_EQ(builder_->addList("team", "Team", {"bob", "carol"}), S_OK);
    ASSERT_EQ(builder_->addList("everyone", "Everyone", {"team", "svc", "bob"}), S_OK);
  }
};

// One message and the single-instance count it is tested against. The count is a threshold that is
// met when reached, and zero turns the test off; shared is the expected outcome.
struct SharingCase {
  const char *subject;
  const char *from;
  std::vector<const char *> to;
  LONG count;
  LONG createdDaysAgo;
  bool shared;
};

// Worked through: carol writing to everyone gives bob and svc, since carol is elsewhere and the
// second bob is not counted again, so 2 is reached. bob writing to himself and team gives only
// bob, so 2 is not. Subjects must stay unique, as the stored message is looked up by its subject.
const SharingCase kSharing[] = {
    {"sender and two recipients reach three", "bob", {"alice", "svc"}, 3, 0, true},
    {"sender and one recipient stay below three", "bob", {"alice"}, 3, 0, false},
    {"a sender here reaches one alone", "bob", {"carol"}, 1, 0, true},
    {"a sender elsewhere and one recipient here", "carol", {"alice"}, 1, 0, true},
    {"mailboxes elsewhere do not count", "carol", {"carol"}, 1, 0, false},
    {"nested list members count once each", "carol", {"everyone"}, 2, 0, true},
    {"a mailbox met twice counts once", "bob", {"bob", "team"}, 2, 0, false},
    {"count zero switches the test off", "bob", {"alice", "svc"}, 0, 0, false},
    {"89 days old is tested", "bob", {"alice"}, 1, 89, true},
    {"90 days old is not tested", "bob", {"alice"}, 1, 90, false},
};

TEST_F(SingleInstanceTestTest, SharedMessagesAreLeftAlone) {
  // Taken once, so that all the cases measure their age from the same moment.
  const ULONGLONG now = nowTicks();
  for (const auto &c : kSharing) {
    SCOPED_TRACE(c.subject);
    MessageLayout m = messageWith(c.subject, {attachment("Report.doc", compressibleText(20000))});
    m.from = c.from;
    for (const char *who : c.to)
      m.recipients.push_back(RecipientLayout{who, MAPI_TO});
    // File times count units of 100 nanoseconds, so the last term is one minute. It puts the last
    // case clearly past 90 days, while the one before it stays well short of that limit.
    m.created = now - static_cast<ULONGLONG>(c.createdDaysAgo) * kTicksPerDay - 60ull * 10000000ull;
    addMessage(m);
    ASSERT_EQ(compressAlice(0,
                            [&](CompressionContext &context) {
                              Vosk_ConfigureSingleInstance(&context, c.count,
                                                           kDefaultSingleInstanceAge);
                            }),
              1);
    // The attachment is compressible, so a missing flag means that the message was passed over as
    // shared.
    EXPECT_EQ(stored(c.subject).flag.has_value(), !c.shared);
  }
}

TEST_F(SingleInstanceTestTest, ThePublicStoreIsNeverTestedAndPreparationIsOncePerStore) {
  CompressionContext *context = nullptr;
  ASSERT_EQ(Vosk_CreateContext("SRV1", nullptr, &context), 1);
  ComPtr<IMAPISession> session = logon("alice");
  ComPtr<IMsgStore> store = privateStore(session.get());
  ASSERT_EQ(Vosk_AttachStore(context, session.get(), store.get()), 1);
  {
    // The inner scope ends this test object before the context is attached to another store.
    SingleInstanceTest test(*context, 3);
    EXPECT_EQ(test.PrepareForIsMessageShared(), 1);
    EXPECT_EQ(test.PrepareForIsMessageShared(), 1);
    EXPECT_EQ(newTrace().find("Got primary_home_mta") != std::string::npos, true);
  }
  ComPtr<IMsgStore> publicStore;
  ASSERT_EQ(SecureOpenPublicStore(session.get(), publicStore.put()), S_OK);
  // The same context is attached again, now to the public store, so the next object has to judge
  // the store anew.
  ASSERT_EQ(Vosk_AttachStore(context, session.get(), publicStore.get()), 1);
  {
    SingleInstanceTest test(*context, 3);
    // Zero here means that the store is not to be tested, which is kept apart from the test being
    // unavailable.
    EXPECT_EQ(test.PrepareForIsMessageShared(), 0);
    EXPECT_FALSE(test.IsUnavailable());
    EXPECT_NE(newTrace().find("PrepareForIsMessageShared:Not considering SIS for public folders"),
              std::string::npos);
  }
  // Takes the address of the pointer and clears it. The session and both stores are still held at
  // this point and are released after the context.
  Vosk_DestroyContext(&context);
  EXPECT_EQ(context, nullptr);
}

} // namespace
