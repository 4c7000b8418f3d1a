// webmail/serverobjects/tests/ServerSmart_test.cpp - DetermineSmartMode on a page's session and
// message: the recipients choose the mode

#include "webmail/serverobjects/tests/server_fixture.h"

#include "platform/com/object.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace server_test;
using platform::com::ComPtr;

// Checks the decision DetermineSmartMode takes from live MAPI objects. SetUp builds a store with
// two users and writes the rules. messageTo puts a message into alice's inbox, logs on as her and
// finds that message again through the MAPI tables, giving back the session and message that a
// page would pass in. determine makes the call and reason asks the same server object why it
// decided so, which makes the order of the two matter.
class ServerSmart : public ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Stops here if the base fixture failed, since its fatal assertions end only its own SetUp.
    if (HasFatalFailure())
      return;
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<platform::mapi::StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->setOrganisation("Org", "Site", "example.com"), S_OK);
    ASSERT_EQ(builder_->addServer("FE1"), S_OK);
    // The alias also serves as the profile name, which is what messageTo logs on with.
    for (const char *alias : {"alice", "bob"}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      ASSERT_EQ(builder_->addUser(user), S_OK);
      ASSERT_EQ(builder_->addProfile(alias, alias), S_OK);
    }
    // Made directly, without registration or activation.
    server_ = platform::com::makeObject<CServer, IServer>();
    ASSERT_EQ(server_->Initialise(VARIANT_FALSE, VARIANT_TRUE), S_OK);
    // An address in zip.example matches both rules. The tests expect Smart1 as the reason, so the
    // lower-numbered rule wins and the catch-all Smart2 takes the rest.
    writeSettings("Smart1=SMTP:*@zip.example:z\r\nSmart2=SMTP:*:n\r\nSmartMixedMode=e\r\n");
  }

  void TearDown() override {
    // The store builder must be gone before MAPI closes, the reverse of the order in SetUp.
    builder_.reset();
    MAPIUninitialize();
    ServerFixture::TearDown();
  }

  // alice's session and the message of her inbox sent to `recipients`.
  void messageTo(const std::vector<std::string> &recipients, ComPtr<IMAPISession> &session,
                 ComPtr<IMessage> &message) {
    // Results go out through references because the ASSERT macros need a void function. A caller
    // has to test HasFatalFailure before it uses them.
    auto inbox = builder_->folder("alice", "Top of Information Store/Inbox");
    ASSERT_TRUE(inbox.ok()) << inbox.detail();
    platform::mapi::MessageLayout layout;
    // The counter makes the subject unique within the test, so the search below can tell this
    // message from earlier ones.
    layout.subject = "message " + std::to_string(++messages_);
    for (const std::string &who : recipients)
      layout.recipients.push_back({who, MAPI_TO});
    auto added = builder_->addMessage(*inbox, layout);
    ASSERT_TRUE(added.ok()) << added.detail();
    // MAPI_NEW_SESSION asks for a session of its own instead of sharing one already open.
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("alice"), nullptr,
                          MAPI_EXTENDED | MAPI_NEW_SESSION, session.put()),
              S_OK);
    ComPtr<IMsgStore> store;
    ASSERT_EQ(HrOpenExchangePrivateStore(session.get(), store.put()), S_OK);
    ULONG size = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    ASSERT_EQ(HrMAPIFindInbox(store.get(), &size, id.put()), S_OK);
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    ComPtr<IMAPIFolder> folder;
    ASSERT_EQ(store->OpenEntry(size, id.get(), nullptr, MAPI_BEST_ACCESS, &type, opened.put()),
              S_OK);
    // OpenEntry gives back a bare IUnknown, so the folder interface has to be asked for.
    ASSERT_EQ(opened.as(folder), S_OK);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
    // The order of the columns fixes the indexes used below: lpProps[0] is the subject and
    // lpProps[1] the entry id.
    SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    // No restriction, no sort order and a row limit of 0, which means all rows.
    ASSERT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                             nullptr, 0, &rows),
              S_OK);
    // Ends as soon as message is set; an entry that cannot be opened leaves it null and the search
    // goes on.
    for (ULONG i = 0; i < rows->cRows && !message; ++i) {
      const SRow &row = rows->aRow[i];
      if (layout.subject != row.lpProps[0].Value.lpszA)
        continue;
      const SBinary &entry = row.lpProps[1].Value.bin;
      ComPtr<IUnknown> found;
      if (SUCCEEDED(store->OpenEntry(entry.cb, reinterpret_cast<LPENTRYID>(entry.lpb), nullptr,
                                     MAPI_BEST_ACCESS, &type, found.put())))
        found.as(message);
    }
    // The entry id points into the row set, so the rows are freed only after the loop, and before
    // the assertion that may leave the function.
    FreeProws(rows);
    ASSERT_TRUE(message);
  }

  std::optional<std::string> determine(VARIANT session, VARIANT message, HRESULT *hr) {
    return textOf([&](BSTR *out) { return server_->get_DetermineSmartMode(session, message, out); },
                  hr);
  }
  // Debug 7 gives the reason for the last decision, so it must be read before the next one.
  std::string reason() {
    return textOf([&](BSTR *out) { return server_->get_Debug(7, out); }).value_or("(null)");
  }

  std::unique_ptr<platform::mapi::StoreBuilder> builder_;
  ComPtr<IServer> server_;
  int messages_ = 0;
};

TEST_F(ServerSmart, TheRecipientsOfTheMessageChooseTheMode) {
  struct Case {
    std::vector<std::string> recipients;
    const char *mode;
    const char *reason;
  } cases[] = {
      {{"ann@zip.example"}, "Z", "Smart1"},
      {{"bo@plain.example"}, "N", "Smart2"},
      // Mixed recipients take the mixed mode (here self-extracting, a zipped letter).
      {{"ann@zip.example", "bo@plain.example"}, "Z", "SmartMixedMode"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.recipients.front());
    ComPtr<IMAPISession> session;
    ComPtr<IMessage> message;
    // A new session and message for each case, so that recipients do not carry over.
    messageTo(c.recipients, session, message);
    if (HasFatalFailure())
      return;
    platform::com::Variant sessionArg(static_cast<IUnknown *>(session.get()));
    platform::com::Variant messageArg(static_cast<IUnknown *>(message.get()));
    // Starts as a failure, so S_OK can only come from the call.
    HRESULT hr = E_FAIL;
    EXPECT_EQ(determine(sessionArg, messageArg, &hr), c.mode);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(reason(), c.reason);
  }
}

TEST_F(ServerSmart, ObjectsOfTheWrongKindGiveNoDecision) {
  ComPtr<IMAPISession> session;
  ComPtr<IMessage> message;
  messageTo({"ann@zip.example"}, session, message);
  if (HasFatalFailure())
    return;
  platform::com::Variant sessionArg(static_cast<IUnknown *>(session.get()));
  platform::com::Variant messageArg(static_cast<IUnknown *>(message.get()));
  // A VARIANT that holds no object at all, next to those that hold an object of the wrong kind.
  platform::com::Variant number(LONG(3));
  struct Case {
    const VARIANT *session;
    const VARIANT *message;
  } cases[] = {
      {&number, &messageArg},
      {&messageArg, &messageArg}, // a message is no session
      {&sessionArg, &number},
      {&sessionArg, &sessionArg}, // a session is no message
  };
  // Each case has at least one wrong argument. The answer is an empty text, not a null one, with
  // S_FALSE, which is a success code: a page sees no error, only no decision.
  for (const Case &c : cases) {
    HRESULT hr = E_FAIL;
    EXPECT_EQ(determine(*c.session, *c.message, &hr), "");
    EXPECT_EQ(hr, S_FALSE);
  }
}

} // namespace
