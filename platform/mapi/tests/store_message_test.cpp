// platform/mapi/tests/store_message_test.cpp - IMAPIProp rules, streams and transactions

#include "mapi_test_support.h"

#include "platform/mapi/prop_value.h"
#include "platform/mapi/store_impl.h"

#include <cstring>

namespace platform::mapi::testing {
namespace {

class MessageTest : public OrgFixture {
protected:
  void SetUp() override {
    OrgFixture::SetUp();
    session_ = logon("alice");
    ASSERT_TRUE(session_);
    store_ = privateStore(session_.get());
    ASSERT_TRUE(store_);
    inbox_ = inbox(store_.get());
    ASSERT_TRUE(inbox_);
  }
  void TearDown() override {
    inbox_.reset();
    store_.reset();
    session_.reset();
    OrgFixture::TearDown();
  }

  // A saved message with one attachment holding `data`; returns its entry id.
  std::string makeMessage(const std::string& subject, const std::string& data) {
    ComPtr<IMessage> message;
    EXPECT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
    EXPECT_EQ(setText(message.get(), PR_SUBJECT, subject.c_str()), S_OK);
    ULONG num = 0;
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
    EXPECT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "data.bin"), S_OK);
    EXPECT_EQ(setLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    writeData(attach.get(), data, MAPI_CREATE | MAPI_MODIFY);
    EXPECT_EQ(attach->SaveChanges(0), S_OK);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    std::string out(reinterpret_cast<char*>(id->Value.bin.lpb), id->Value.bin.cb);
    MAPIFreeBuffer(id);
    return out;
  }

  void writeData(IAttach* attach, const std::string& data, ULONG flags) {
    ComPtr<IStream> stream;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, flags,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    ASSERT_EQ(writeAll(stream.get(), data), S_OK);
  }

  ComPtr<IMessage> open(const std::string& id, ULONG flags = MAPI_BEST_ACCESS) {
    ComPtr<IMessage> message;
    ULONG type = 0;
    EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())), nullptr,
                                flags, &type, reinterpret_cast<LPUNKNOWN*>(message.put())),
              S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    return message;
  }

  std::string attachmentData(IMessage* message, ULONG num = 0) {
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->OpenAttach(num, nullptr, 0, attach.put()), S_OK);
    if (!attach)
      return {};
    ComPtr<IStream> stream;
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    return stream ? readAll(stream.get()) : std::string();
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> inbox_;
};

TEST_F(MessageTest, GetPropsGivesErrorValuesForMissingPropertiesAndEverythingWithoutATagList) {
  ComPtr<IMessage> message = open(makeMessage("Report", "abc"));
  SizedSPropTagArray(3, tags) = {3, {PR_SUBJECT, PR_BODY, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNSPECIFIED)}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  ASSERT_EQ(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(values[0].ulPropTag, PR_SUBJECT);
  EXPECT_STREQ(values[0].Value.lpszA, "Report");
  EXPECT_EQ(values[1].ulPropTag, CHANGE_PROP_TYPE(PR_BODY, PT_ERROR)) << "missing property";
  EXPECT_EQ(values[1].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[2].ulPropTag, PR_SUBJECT) << "PT_UNSPECIFIED gives the stored type";
  MAPIFreeBuffer(values);

  // Wide form of an 8-bit property.
  SizedSPropTagArray(1, wide) = {1, {PR_SUBJECT_W}};
  ASSERT_EQ(message->GetProps(reinterpret_cast<LPSPropTagArray>(&wide), 0, &count, &values), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(values[0].Value.lpszW)), u"Report");
  MAPIFreeBuffer(values);

  ASSERT_EQ(message->GetProps(nullptr, 0, &count, &values), S_OK);
  bool subject = false, entryId = false, size = false;
  for (ULONG i = 0; i < count; ++i) {
    subject = subject || values[i].ulPropTag == PR_SUBJECT;
    entryId = entryId || values[i].ulPropTag == PR_ENTRYID;
    size = size || values[i].ulPropTag == PR_MESSAGE_SIZE;
  }
  EXPECT_TRUE(subject && entryId && size) << "every property, stored and computed";
  MAPIFreeBuffer(values);
}

TEST_F(MessageTest, SetPropsAndDeletePropsReportProblemsPerProperty) {
  ComPtr<IMessage> message;
  ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
  SPropValue values[4] = {{PR_SUBJECT, 0, {}}, {PR_ENTRYID, 0, {}}, {PR_ACL_TABLE, 0, {}},
                          {PR_IMPORTANCE, 0, {}}};
  values[0].Value.lpszA = const_cast<LPSTR>("Hello");
  values[3].Value.l = 2;
  LPSPropValue nothing = nullptr;
  (void)nothing;
  LPSPropProblemArray problems = nullptr;
  ASSERT_EQ(message->SetProps(4, values, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  ASSERT_EQ(problems->cProblem, 2u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 1u);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
  EXPECT_EQ(problems->aProblem[1].ulIndex, 2u);
  EXPECT_EQ(problems->aProblem[1].scode, MAPI_E_INVALID_TYPE);
  MAPIFreeBuffer(problems);
  EXPECT_EQ(textProp(message.get(), PR_SUBJECT), "Hello");
  EXPECT_EQ(longProp(message.get(), PR_IMPORTANCE), 2);

  SizedSPropTagArray(2, remove) = {2, {PR_IMPORTANCE, PR_BODY}};
  ASSERT_EQ(message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&remove), &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_BODY);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NOT_FOUND);
  MAPIFreeBuffer(problems);
  EXPECT_EQ(longProp(message.get(), PR_IMPORTANCE), -1) << "deleted";
  EXPECT_EQ(message->SetProps(1, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
}

TEST_F(MessageTest, StreamsReadModifyAndCreate) {
  std::string id = makeMessage("Streams", "0123456789");
  ComPtr<IMessage> message = open(id);
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.put()), S_OK);
  // MAPI_MODIFY starts from the current value.
  {
    ComPtr<IStream> stream;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    LARGE_INTEGER to;
    to.QuadPart = 5;
    ASSERT_EQ(stream->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(writeAll(stream.get(), "ab"), S_OK);
  }
  ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(attachmentData(open(id).get()), "01234ab789");
  // MAPI_CREATE starts empty; a read stream on a missing property is not found.
  {
    ComPtr<IStream> stream;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                   MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    ASSERT_EQ(writeAll(stream.get(), "new"), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 3u);
    // A write past the end leaves zeros in the gap; one at the end goes on from there.
    LARGE_INTEGER to;
    to.QuadPart = 6;
    ASSERT_EQ(stream->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(writeAll(stream.get(), "x"), S_OK);
    ASSERT_EQ(writeAll(stream.get(), "yz"), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
  }
  ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(attachmentData(open(id).get()), std::string("new\0\0\0xyz", 9));
  ComPtr<IStream> missing;
  EXPECT_EQ(attach->OpenProperty(PR_ATTACH_RENDERING, &IID_IStream, 0, 0,
                                 reinterpret_cast<LPUNKNOWN*>(missing.put())),
            MAPI_E_NOT_FOUND);
  // A read-only attachment refuses write streams.
  ComPtr<IAttach> readOnly;
  ASSERT_EQ(open(id, 0)->OpenAttach(0, nullptr, 0, readOnly.put()), S_OK);
  ComPtr<IStream> refused;
  EXPECT_EQ(readOnly->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(refused.put())),
            MAPI_E_NO_ACCESS);
}

TEST_F(MessageTest, LargeDataComesThroughStreamsOnly) {
  std::string big = patternBytes(3, 300 * 1024);
  std::string id = makeMessage("Large", big);
  ComPtr<IMessage> message = open(id);
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.put()), S_OK);
  LPSPropValue value = nullptr;
  EXPECT_EQ(HrGetOneProp(attach.get(), PR_ATTACH_DATA_BIN, &value), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(longProp(attach.get(), PR_ATTACH_SIZE) > 300 * 1024, true);
  EXPECT_EQ(attachmentData(message.get()), big);
  // The attachment table shows the value as too large, the size as it is.
  ComPtr<IMAPITable> table;
  ASSERT_EQ(message->GetAttachmentTable(0, table.put()), S_OK);
  auto rows = allRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_DATA_BIN, PR_ATTACH_FILENAME});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].tag, CHANGE_PROP_TYPE(PR_ATTACH_DATA_BIN, PT_ERROR));
  EXPECT_EQ(stringOf(rows[0][2]), "data.bin");
}

TEST_F(MessageTest, ChangesAreVisibleOnlyAfterTheMessageIsSaved) {
  std::string id = makeMessage("Rewrite", "original data");
  // Attachment rewritten and saved, message released without SaveChanges.
  {
    ComPtr<IMessage> message = open(id);
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, attach.put()), S_OK);
    writeData(attach.get(), "rewritten", MAPI_CREATE | MAPI_MODIFY);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    ASSERT_EQ(setText(message.get(), PR_SUBJECT, "Changed"), S_OK);
  }
  {
    ComPtr<IMessage> again = open(id);
    EXPECT_EQ(attachmentData(again.get()), "original data");
    EXPECT_EQ(textProp(again.get(), PR_SUBJECT), "Rewrite");
  }
  // A stream written but its attachment released without SaveChanges.
  {
    ComPtr<IMessage> message = open(id);
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, attach.put()), S_OK);
    writeData(attach.get(), "lost", MAPI_CREATE | MAPI_MODIFY);
    attach.reset();
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
  EXPECT_EQ(attachmentData(open(id).get()), "original data");
  // Both saved: the change is there for every later opener.
  {
    ComPtr<IMessage> message = open(id);
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, attach.put()), S_OK);
    writeData(attach.get(), "kept", MAPI_CREATE | MAPI_MODIFY);
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    EXPECT_EQ(setText(message.get(), PR_SUBJECT, "after close"), MAPI_E_INVALID_OBJECT)
        << "saved without KEEP_OPEN_*";
  }
  EXPECT_EQ(attachmentData(open(id).get()), "kept");
}

TEST_F(MessageTest, KeepOpenFlagsAndConcurrentSaves) {
  std::string id = makeMessage("Flags", "x");
  ComPtr<IMessage> first = open(id);
  ComPtr<IMessage> second = open(id);
  ASSERT_EQ(setText(first.get(), PR_SUBJECT, "first"), S_OK);
  ASSERT_EQ(first->SaveChanges(KEEP_OPEN_READONLY), S_OK);
  EXPECT_EQ(setText(first.get(), PR_SUBJECT, "again"), MAPI_E_NO_ACCESS);
  ASSERT_EQ(setText(second.get(), PR_SUBJECT, "second"), S_OK);
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED)
      << "another save came between";
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
  EXPECT_EQ(textProp(open(id).get(), PR_SUBJECT), "second");
  // The read flag changes at once and does not count as a change.
  ComPtr<IMessage> reader = open(id);
  ComPtr<IMessage> writer = open(id);
  ASSERT_EQ(reader->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  EXPECT_EQ(longProp(open(id).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
  ASSERT_EQ(setText(writer.get(), PR_SUBJECT, "third"), S_OK);
  EXPECT_EQ(writer->SaveChanges(0), S_OK);
}

TEST_F(MessageTest, AttachmentsAreCreatedDeletedAndNumbered) {
  std::string id = makeMessage("Many", "one");
  ComPtr<IMessage> message = open(id);
  ULONG num = 0;
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
  EXPECT_EQ(num, 1u);
  ASSERT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "two.txt"), S_OK);
  ComPtr<IMAPITable> before;
  ASSERT_EQ(message->GetAttachmentTable(0, before.put()), S_OK);
  ULONG rows = 0;
  ASSERT_EQ(before->GetRowCount(0, &rows), S_OK);
  EXPECT_EQ(rows, 1u) << "an attachment appears when it is saved";
  ASSERT_EQ(attach->SaveChanges(0), S_OK);
  ASSERT_EQ(message->DeleteAttach(0, 0, nullptr, 0), S_OK);
  EXPECT_EQ(message->DeleteAttach(7, 0, nullptr, 0), MAPI_E_NOT_FOUND);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ComPtr<IMessage> again = open(id);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(again->GetAttachmentTable(0, table.put()), S_OK);
  auto list = allRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_FILENAME});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0][0].integer, 1);
  EXPECT_EQ(stringOf(list[0][1]), "two.txt");
  EXPECT_NE(longProp(again.get(), PR_MESSAGE_FLAGS) & MSGFLAG_HASATTACH, 0);
}

TEST_F(MessageTest, RecipientsAreModifiedByRowId) {
  ComPtr<IMessage> message;
  ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
  auto row = [](const char* name, LONG type) {
    std::vector<PropValue> props{makeString(PR_DISPLAY_NAME, name), makeLong(PR_RECIPIENT_TYPE, type)};
    return props;
  };
  auto adrlist = [](const std::vector<std::vector<PropValue>>& entries) {
    LPADRLIST list = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(entries.size())), reinterpret_cast<void**>(&list));
    list->cEntries = static_cast<ULONG>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      ULONG count = 0;
      LPSPropValue props = nullptr;
      EXPECT_EQ(allocateProps(entries[i], &count, &props), S_OK);
      list->aEntries[i] = {0, count, props};
    }
    return list;
  };
  LPADRLIST add = adrlist({row("A", MAPI_TO), row("B", MAPI_CC)});
  ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, add), S_OK);
  FreePadrlist(add);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(message->GetRecipientTable(0, table.put()), S_OK);
  auto rows = allRows(table.get(), {PR_ROWID, PR_DISPLAY_NAME, PR_RECIPIENT_TYPE});
  ASSERT_EQ(rows.size(), 2u);
  LONG second = static_cast<LONG>(rows[1][0].integer);
  std::vector<PropValue> remove{makeLong(PR_ROWID, second)};
  LPADRLIST removal = adrlist({remove});
  ASSERT_EQ(message->ModifyRecipients(MODRECIP_REMOVE, removal), S_OK);
  FreePadrlist(removal);
  std::vector<PropValue> unknown{makeLong(PR_ROWID, 99), makeString(PR_DISPLAY_NAME, "Z")};
  LPADRLIST change = adrlist({unknown});
  EXPECT_EQ(message->ModifyRecipients(MODRECIP_MODIFY, change), MAPI_E_NOT_FOUND);
  FreePadrlist(change);
  ComPtr<IMAPITable> after;
  ASSERT_EQ(message->GetRecipientTable(0, after.put()), S_OK);
  rows = allRows(after.get(), {PR_DISPLAY_NAME});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stringOf(rows[0][0]), "A");
}

TEST_F(MessageTest, NamedPropertiesBelongToTheStore) {
  ComPtr<IMessage> message;
  ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
  GUID set = {0x00020308, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  MAPINAMEID names[2];
  names[0] = {&set, MNID_STRING, {}};
  names[0].Kind.lpwstrName = const_cast<WCHAR*>(u"TestName");
  names[1] = {&set, MNID_ID, {}};
  names[1].Kind.lID = 0x8501;
  LPMAPINAMEID list[2] = {&names[0], &names[1]};
  LPSPropTagArray tags = nullptr;
  ASSERT_EQ(message->GetIDsFromNames(2, list, 0, &tags), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(PT_ERROR, 0)) << "not created without MAPI_CREATE";
  MAPIFreeBuffer(tags);
  ASSERT_EQ(message->GetIDsFromNames(2, list, MAPI_CREATE, &tags), S_OK);
  ULONG first = PROP_ID(tags->aulPropTag[0]);
  EXPECT_GE(first, 0x8000u);
  EXPECT_NE(first, PROP_ID(tags->aulPropTag[1]));
  MAPIFreeBuffer(tags);
  // The same name gives the same id through another object of the store.
  LPSPropTagArray again = nullptr;
  ASSERT_EQ(inbox_->GetIDsFromNames(1, list, 0, &again), S_OK);
  EXPECT_EQ(PROP_ID(again->aulPropTag[0]), first);
  // And back to the name.
  ULONG count = 0;
  LPMAPINAMEID* back = nullptr;
  ASSERT_EQ(store_->GetNamesFromIDs(&again, nullptr, 0, &count, &back), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(back[0]->ulKind, MNID_STRING);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(back[0]->Kind.lpwstrName)), u"TestName");
  MAPIFreeBuffer(back);
  MAPIFreeBuffer(again);
  // Another store has its own map.
  ComPtr<IMAPISession> bob = logon("bob");
  ComPtr<IMsgStore> bobStore = privateStore(bob.get());
  LPSPropTagArray other = nullptr;
  ASSERT_EQ(bobStore->GetIDsFromNames(1, list, 0, &other), MAPI_W_ERRORS_RETURNED);
  MAPIFreeBuffer(other);
}

TEST_F(MessageTest, FaultsInjectedOnANamedCall) {
  std::string id = makeMessage("Faulty", "x");
  FaultScope scope({"IMessage:Faulty", "SaveChanges", MAPI_E_DISK_ERROR, 0, 1});
  ComPtr<IMessage> message = open(id);
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_DISK_ERROR);
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK) << "the rule failed one call";
  injectFault({"store", "saveMessage", MAPI_E_NOT_ENOUGH_DISK, 1, -1});
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK) << "skipped once";
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NOT_ENOUGH_DISK);
  LPMAPIERROR error = nullptr;
  ASSERT_EQ(message->GetLastError(MAPI_E_NOT_ENOUGH_DISK, 0, &error), S_OK);
  EXPECT_FALSE(std::string(error->lpszError).empty());
  MAPIFreeBuffer(error);
}

} // namespace
} // namespace platform::mapi::testing
