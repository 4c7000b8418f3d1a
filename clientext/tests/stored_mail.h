// clientext/tests/stored_mail.h - what a user's store holds, read back for the road tests
//
// Reads the attachments of a user's Inbox messages (names, marks, record key, data)
// straight from the store, and puts messages there as outside mail would arrive, so a
// test can say what the extension left in the store and feed it received mail.
#pragma once

#include "common/ProductTags.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace stored_mail {

using platform::com::ComPtr;

// Server SRV1 with one mailbox and profile per alias (the current machine's store).
inline void buildServerWithUsers(std::initializer_list<const char *> aliases) {
  auto builder = platform::mapi::StoreBuilder::open();
  // A failed ASSERT leaves only this function; the calling test runs on unless it checks for a
  // fatal failure itself.
  ASSERT_TRUE(builder.ok()) << builder.detail();
  ASSERT_EQ(builder->addServer("SRV1"), S_OK);
  for (const char *alias : aliases) {
    platform::mapi::UserLayout user;
    user.alias = alias;
    user.displayName = alias;
    ASSERT_EQ(builder->addUser(user), S_OK);
    // The profile carries the alias as its name, so the same string opens a Mailbox.
    ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
  }
}

struct StoredAttachment {
  std::string fileName, longFileName, displayName, realName;
  LONG compressed = -1; // -1: no mark
  long keySize = -1;    // -1: no record key
  std::string data;
};

// Returns an empty string both for a missing property and for an empty one. The tag must be of an
// 8-bit string type, since the value is read as such without a check.
inline std::string stringOf(IMAPIProp *object, ULONG tag) {
  LPSPropValue value = nullptr;
  if (FAILED(HrGetOneProp(object, tag, &value)))
    return {};
  // Copied before the free, because the characters lie in the buffer that MAPI allocated.
  std::string text = value->Value.lpszA ? value->Value.lpszA : "";
  MAPIFreeBuffer(value);
  return text;
}

// Collects the stream in pieces of up to 64 KB until a read brings nothing or fails. A failed read
// therefore returns what came before it, and an attachment without data looks the same as one with
// zero bytes.
inline std::string dataOf(IAttach *attachment) {
  ComPtr<IStream> stream;
  if (FAILED(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                      reinterpret_cast<LPUNKNOWN *>(stream.put()))))
    return {};
  std::string data;
  char piece[65536];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(piece, sizeof piece, &got)) && got > 0)
    data.append(piece, got);
  return data;
}

// The user's session, store and Inbox.
struct Mailbox {
  ComPtr<IMAPISession> session;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> inbox;

  // EXPECT is used because gtest's ASSERT returns from the function, which a constructor does not
  // allow; after a failure the later steps still run. MAPI_NEW_SESSION asks for a session of its
  // own, so the logoff at the end does not end one that is shared.
  explicit Mailbox(const std::string &profile) {
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr,
                          MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session.put()),
              S_OK);
    EXPECT_EQ(HrOpenExchangePrivateStore(session.get(), store.put()), S_OK);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(HrMAPIFindInbox(store.get(), &size, &id), S_OK);
    ULONG type = 0;
    // Best access asks for write access where it is granted, which receive() needs to create
    // messages here.
    EXPECT_EQ(store->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type,
                               reinterpret_cast<LPUNKNOWN *>(inbox.put())),
              S_OK);
    MAPIFreeBuffer(id);
  }
  // Folder and store are released before the logoff because they belong to the session. Left to
  // the members' own destructors, they would be released only after this body, when the session is
  // already logged off.
  ~Mailbox() {
    inbox = nullptr;
    store = nullptr;
    if (session)
      session->Logoff(0, 0, 0);
  }

  // Gives the messages in the order of the contents table, with no sort applied. A failed table
  // read gives an empty list and a message that cannot be opened is skipped, so a test should
  // check the size before it indexes.
  std::vector<ComPtr<IMessage>> messages() {
    std::vector<ComPtr<IMessage>> found;
    ComPtr<IMAPITable> table;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    if (FAILED(inbox->GetContentsTable(0, table.put())) ||
        FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                              nullptr, 0, &rows)))
      return found;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      // Refers to memory of the row set, which must therefore be freed only after the loop.
      const SBinary &id = rows->aRow[i].lpProps[0].Value.bin;
      ComPtr<IMessage> message;
      ULONG type = 0;
      if (SUCCEEDED(store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                     MAPI_BEST_ACCESS, &type,
                                     reinterpret_cast<LPUNKNOWN *>(message.put()))))
        found.push_back(std::move(message));
    }
    FreeProws(rows);
    return found;
  }

  // Reads each attachment into plain values, so the result stays valid after the message is
  // released. One that cannot be opened is left out, so a position in the result need not equal
  // the attachment number.
  std::vector<StoredAttachment> attachments(IMessage *message) {
    std::vector<StoredAttachment> found;
    ComPtr<IMAPITable> table;
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    if (FAILED(message->GetAttachmentTable(0, table.put())) ||
        FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                              nullptr, 0, &rows)))
      return found;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      ComPtr<IAttach> attachment;
      // The number comes from the table rather than from the loop counter, as numbers can have
      // gaps once an attachment has been deleted.
      if (FAILED(message->OpenAttach(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l), nullptr,
                                     0, attachment.put())))
        continue;
      StoredAttachment one;
      one.fileName = stringOf(attachment.get(), PR_ATTACH_FILENAME);
      one.longFileName = stringOf(attachment.get(), PR_ATTACH_LONG_FILENAME);
      one.displayName = stringOf(attachment.get(), PR_DISPLAY_NAME);
      one.realName = stringOf(attachment.get(), PR_ATT_REAL_NAME);
      LPSPropValue value = nullptr;
      // The buffer is freed only where the read succeeded; otherwise the field keeps its -1. A
      // record key that is present but empty gives size 0 and so differs from a missing one.
      if (SUCCEEDED(HrGetOneProp(attachment.get(), PR_ATT_COMPRESSED, &value))) {
        one.compressed = value->Value.l;
        MAPIFreeBuffer(value);
      }
      if (SUCCEEDED(HrGetOneProp(attachment.get(), PR_ATT_RECORD_KEY, &value))) {
        one.keySize = static_cast<long>(value->Value.bin.cb);
        MAPIFreeBuffer(value);
      }
      one.data = dataOf(attachment.get());
      found.push_back(std::move(one));
    }
    FreeProws(rows);
    return found;
  }

  // A received message with one attachment by value, as outside mail arrives.
  // With `formerName`, the attachment carries the marks (formerName, 1) as well.
  void receive(const std::string &subject, const std::string &fileName, const std::string &data,
               const std::string &formerName = {}) {
    ComPtr<IMessage> message;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, message.put()), S_OK);
    SPropValue props[3]{};
    props[0].ulPropTag = PR_SUBJECT;
    props[0].Value.lpszA = const_cast<LPSTR>(subject.c_str());
    props[1].ulPropTag = PR_MESSAGE_CLASS;
    props[1].Value.lpszA = const_cast<LPSTR>("IPM.Note");
    props[2].ulPropTag = PR_MESSAGE_FLAGS;
    // The flags have to be set before the first save, after which MAPI no longer lets a client
    // change them freely. Without MSGFLAG_UNSENT the message counts as received and not as a
    // draft.
    props[2].Value.l = MSGFLAG_READ;
    ASSERT_EQ(message->SetProps(3, props, nullptr), S_OK);
    ComPtr<IAttach> attachment;
    ULONG number = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, attachment.put()), S_OK);
    SPropValue names[5]{};
    const ULONG tags[] = {PR_ATTACH_FILENAME, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME};
    // All three names are the same, so a later difference between them comes from whoever
    // processed the message.
    for (int i = 0; i < 3; ++i) {
      names[i].ulPropTag = tags[i];
      names[i].Value.lpszA = const_cast<LPSTR>(fileName.c_str());
    }
    names[3].ulPropTag = PR_ATTACH_METHOD;
    names[3].Value.l = ATTACH_BY_VALUE;
    names[4].ulPropTag = PR_ATTACH_EXTENSION;
    names[4].Value.lpszA = const_cast<LPSTR>(".ZIP");
    ASSERT_EQ(attachment->SetProps(5, names, nullptr), S_OK);
    // attachments() reads these back as realName and compressed 1; without a former name it
    // reports an empty string and -1.
    if (!formerName.empty()) {
      SPropValue marks[2]{};
      marks[0].ulPropTag = PR_ATT_REAL_NAME;
      marks[0].Value.lpszA = const_cast<LPSTR>(formerName.c_str());
      marks[1].ulPropTag = PR_ATT_COMPRESSED;
      marks[1].Value.l = 1;
      ASSERT_EQ(attachment->SetProps(2, marks, nullptr), S_OK);
    }
    ComPtr<IStream> stream;
    // MAPI_CREATE is needed because the new attachment has no data property yet.
    ASSERT_EQ(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                       MAPI_CREATE | MAPI_MODIFY,
                                       reinterpret_cast<LPUNKNOWN *>(stream.put())),
              S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), &written), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
    // The stream is committed and released before the attachment is saved, so the data is part of
    // that save.
    stream = nullptr;
    // The attachment is saved before the message: its changes reach the store only with the
    // message's own save, and saving the message first would leave them out.
    ASSERT_EQ(attachment->SaveChanges(0), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
};

} // namespace stored_mail
