// clientext/tests/store_attachment.h - one message with attachments in alice's inbox
//
// StoreAttachmentTest builds the message of a test (on MapiFixture's organisation), logs
// alice on and opens the message and any of its attachments for modification, with an
// application object whose profile is the extension's key (for the settings they read).
#pragma once

#include "clientext/tests/client_test_app.h"

#include "common/ExchangeTableAccess.h"
#include "common/tests/mapi_fixture.h"
#include "platform/mapi/prop_value.h"

#include <memory>
#include <string>

class StoreAttachmentTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    app_ = std::make_unique<CWinApp>(kClientProfileName);
    app_->SetRegistryKey(kClientRegistryKey);
  }
  void TearDown() override {
    attach_.reset();
    message_.reset();
    store_.reset();
    session_.reset();
    app_.reset();
    MapiFixture::TearDown();
  }

  // Puts the message in the inbox and opens it.
  void addMessage(const platform::mapi::MessageLayout &message) {
    auto inbox = builder_->folder("alice", "Top of Information Store/Inbox");
    ASSERT_TRUE(inbox.ok());
    ASSERT_TRUE(builder_->addMessage(inbox.value(), message).ok());
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> inboxId;
    ASSERT_EQ(HrMAPIFindInbox(store_.get(), &cb, inboxId.put()), S_OK);
    ULONG type = 0;
    platform::com::ComPtr<IMAPIFolder> folder;
    ASSERT_EQ(store_->OpenEntry(cb, inboxId.get(), nullptr, 0, &type,
                                reinterpret_cast<LPUNKNOWN *>(folder.put())),
              S_OK);
    platform::com::ComPtr<IMAPITable> contents;
    ASSERT_EQ(folder->GetContentsTable(0, contents.put()), S_OK);
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    ExchangeTableAccess rows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns));
    ExchangeEntryId id;
    ASSERT_TRUE(rows.LoadRow(0) && rows.GetEntryId(0, id));
    ASSERT_EQ(store_->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, MAPI_MODIFY, &type,
                                reinterpret_cast<LPUNKNOWN *>(message_.put())),
              S_OK);
  }

  // One attachment with `name` and `data` (and further properties), opened as attach_.
  void addAttachment(const std::string &name, const std::string &data,
                     std::vector<platform::mapi::PropValue> props = {},
                     const std::string &mime = {}) {
    platform::mapi::MessageLayout message;
    message.subject = "attachment test";
    platform::mapi::AttachmentLayout attachment;
    attachment.fileName = name;
    attachment.longFileName = name;
    attachment.data = data;
    attachment.mimeType = mime;
    attachment.props = std::move(props);
    message.attachments.push_back(attachment);
    addMessage(message);
    openAttachment(0);
  }

  void openAttachment(ULONG number) {
    attach_.reset();
    ASSERT_EQ(message_->OpenAttach(number, nullptr, MAPI_MODIFY, attach_.put()), S_OK);
  }

  // A string property of the open attachment, "<missing>" when it has none.
  std::string text(ULONG tag) {
    platform::mapi::MapiBuffer<SPropValue> value;
    if (FAILED(HrGetOneProp(attach_.get(), tag, value.put())) ||
        PROP_TYPE(value->ulPropTag) != PT_STRING8)
      return "<missing>";
    return value->Value.lpszA;
  }
  LONG number(ULONG tag) {
    platform::mapi::MapiBuffer<SPropValue> value;
    if (FAILED(HrGetOneProp(attach_.get(), tag, value.put())) ||
        PROP_TYPE(value->ulPropTag) != PT_LONG)
      return -12345;
    return value->Value.l;
  }

  std::unique_ptr<CWinApp> app_;
  platform::com::ComPtr<IMAPISession> session_;
  platform::com::ComPtr<IMsgStore> store_;
  platform::com::ComPtr<IMessage> message_;
  platform::com::ComPtr<IAttach> attach_;
};
