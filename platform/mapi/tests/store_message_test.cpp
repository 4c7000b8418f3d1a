// platform/mapi/tests/store_message_test.cpp - IMAPIProp rules, streams and transactions

#include "mapi_test_support.h"

#include "platform/mapi/prop_value.h"
#include "platform/mapi/store_impl.h"

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <map>

namespace platform::mapi::testing {
namespace {

// Gives each test alice's inbox and helpers that build, open and read a message with an
// attachment. The tests rely on changes moving up in steps: from stream to attachment, from
// attachment to message, and from message to store.
class MessageTest : public OrgFixture {
protected:
  // Each step needs the one before it, so each is asserted; a fatal failure here keeps the test
  // body from running with an empty pointer.
  void SetUp() override {
    OrgFixture::SetUp();
    session_ = logon("alice");
    ASSERT_TRUE(session_);
    store_ = privateStore(session_.get());
    ASSERT_TRUE(store_);
    inbox_ = inbox(store_.get());
    ASSERT_TRUE(inbox_);
  }
  // Folder, store and session are released in the reverse of the order they were opened, before
  // the base fixture goes.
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
    // Receives the number of the new attachment. Numbers start at 0, so the attachment made here
    // is the one that attachmentData reads by default.
    ULONG num = 0;
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
    EXPECT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "data.bin"), S_OK);
    EXPECT_EQ(setLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    writeData(attach.get(), data, MAPI_CREATE | MAPI_MODIFY);
    // The order matters: the attachment's save hands its changes to the message, and the message's
    // save writes them to the store. Saved the other way round, the message would be stored
    // without the attachment.
    EXPECT_EQ(attach->SaveChanges(0), S_OK);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    // Copies the id out of the buffer before it is freed, by its count, since it is binary.
    std::string out(reinterpret_cast<char*>(id->Value.bin.lpb), id->Value.bin.cb);
    MAPIFreeBuffer(id);
    return out;
  }

  // Writes through a stream and lets it go on return without a Commit; releasing it is enough to
  // give the data to the attachment. With MAPI_CREATE in `flags` the value starts empty, with
  // MAPI_MODIFY alone it starts from the present data. The caller still has to save the attachment
  // and the message.
  void writeData(IAttach* attach, const std::string& data, ULONG flags) {
    ComPtr<IStream> stream;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, flags,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    ASSERT_EQ(writeAll(stream.get(), data), S_OK);
  }

  // Each call gives a new object read from the store, which is how the tests look at what was
  // really saved. Flags of 0 ask for a read-only message; the default asks for the best access the
  // user has.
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

  // `num` is the attachment's number, which stays the same when others are deleted, not its place
  // in the table. Failures are recorded and give an empty string, so a caller comparing data fails
  // as well without a null pointer being used.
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
  // The macro declares a structure with room for exactly this many tags; GetProps takes the
  // general type, hence the casts.
  SizedSPropTagArray(3, tags) = {3, {PR_SUBJECT, PR_BODY, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNSPECIFIED)}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  // A warning and not a failure: the array is still returned, has to be freed, and has one value
  // for each tag asked, in the same order.
  ASSERT_EQ(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(values[0].ulPropTag, PR_SUBJECT);
  EXPECT_STREQ(values[0].Value.lpszA, "Report");
  EXPECT_EQ(values[1].ulPropTag, CHANGE_PROP_TYPE(PR_BODY, PT_ERROR)) << "missing property";
  // The reason stands in the value itself, in place of the data.
  EXPECT_EQ(values[1].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[2].ulPropTag, PR_SUBJECT) << "PT_UNSPECIFIED gives the stored type";
  MAPIFreeBuffer(values);

  // Wide form of an 8-bit property.
  SizedSPropTagArray(1, wide) = {1, {PR_SUBJECT_W}};
  // The type conversion succeeds, so this is S_OK and not the warning above.
  ASSERT_EQ(message->GetProps(reinterpret_cast<LPSPropTagArray>(&wide), 0, &count, &values), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(values[0].Value.lpszW)), u"Report");
  MAPIFreeBuffer(values);

  // With no tag list the caller cannot know the order or the count, so the values are searched by
  // tag.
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

// A bad property does not fail the call. The good ones are set or deleted, S_OK is returned, and
// the others are listed in the problem array with their reasons.
TEST_F(MessageTest, SetPropsAndDeletePropsReportProblemsPerProperty) {
  ComPtr<IMessage> message;
  ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
  // Indexes 0 and 3 can be set. Index 1 is computed by the store, and index 2 is an object
  // property that cannot be given as a value, so the problems come out as 1 and 2.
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
  // ulIndex refers to the caller's array, not to the problem's own position: problem 0 is about
  // value 1.
  EXPECT_EQ(problems->aProblem[0].ulIndex, 1u);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
  EXPECT_EQ(problems->aProblem[1].ulIndex, 2u);
  EXPECT_EQ(problems->aProblem[1].scode, MAPI_E_INVALID_TYPE);
  MAPIFreeBuffer(problems);
  EXPECT_EQ(textProp(message.get(), PR_SUBJECT), "Hello");
  // The value after the two rejected ones was still set, so processing did not stop at the first
  // problem.
  EXPECT_EQ(longProp(message.get(), PR_IMPORTANCE), 2);

  // PR_BODY was not set on this message, so deleting it is reported as a problem while
  // PR_IMPORTANCE goes.
  SizedSPropTagArray(2, remove) = {2, {PR_IMPORTANCE, PR_BODY}};
  ASSERT_EQ(message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&remove), &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_BODY);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_NOT_FOUND);
  MAPIFreeBuffer(problems);
  // longProp gives -1 when the property is absent, which differs from the 2 set earlier.
  EXPECT_EQ(longProp(message.get(), PR_IMPORTANCE), -1) << "deleted";
  EXPECT_EQ(message->SetProps(1, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
}

TEST_F(MessageTest, StreamsReadModifyAndCreate) {
  std::string id = makeMessage("Streams", "0123456789");
  // `message` and `attach` stay open through both rewrites, so the second one also checks that
  // objects saved with KEEP_OPEN_READWRITE can go on being changed.
  ComPtr<IMessage> message = open(id);
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.put()), S_OK);
  // MAPI_MODIFY starts from the current value.
  {
    // The inner block releases the stream before the attachment is saved, so its data has reached
    // the attachment by then.
    ComPtr<IStream> stream;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    LARGE_INTEGER to;
    to.QuadPart = 5;
    // Writing "ab" at offset 5 replaces the bytes "56" and leaves the rest: "0123456789" becomes
    // "01234ab789".
    ASSERT_EQ(stream->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(writeAll(stream.get(), "ab"), S_OK);
  }
  ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // Read through a newly opened message, so the bytes come from the store and not from the objects
  // that wrote them.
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
    // The size is 3 and not 10, which shows that the old ten bytes were dropped when the stream
    // was created.
    EXPECT_EQ(stat.cbSize.QuadPart, 3u);
    // A write past the end leaves zeros in the gap; one at the end goes on from there.
    LARGE_INTEGER to;
    to.QuadPart = 6;
    // "new" fills offsets 0 to 2, so a write at 6 leaves 3 to 5 to be filled with zeros. "x" lands
    // at 6 and the next write goes on at 7 and 8, which makes 9 bytes.
    ASSERT_EQ(stream->Seek(to, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(writeAll(stream.get(), "x"), S_OK);
    ASSERT_EQ(writeAll(stream.get(), "yz"), S_OK);
    ASSERT_EQ(stream->Commit(0), S_OK);
  }
  ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // The length is given because the expected text holds zero bytes; built from the literal alone,
  // the string would end after "new".
  EXPECT_EQ(attachmentData(open(id).get()), std::string("new\0\0\0xyz", 9));
  ComPtr<IStream> missing;
  EXPECT_EQ(attach->OpenProperty(PR_ATTACH_RENDERING, &IID_IStream, 0, 0,
                                 reinterpret_cast<LPUNKNOWN*>(missing.put())),
            MAPI_E_NOT_FOUND);
  // A read-only attachment refuses write streams.
  ComPtr<IAttach> readOnly;
  // The message is a temporary and is released at the end of this statement, so the attachment
  // must stay usable without its caller holding the message.
  ASSERT_EQ(open(id, 0)->OpenAttach(0, nullptr, 0, readOnly.put()), S_OK);
  ComPtr<IStream> refused;
  EXPECT_EQ(readOnly->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(refused.put())),
            MAPI_E_NO_ACCESS);
}

TEST_F(MessageTest, LargeDataComesThroughStreamsOnly) {
  // 307,200 bytes, far more than GetProps hands out as one value.
  std::string big = patternBytes(3, 300 * 1024);
  std::string id = makeMessage("Large", big);
  ComPtr<IMessage> message = open(id);
  ComPtr<IAttach> attach;
  ASSERT_EQ(message->OpenAttach(0, nullptr, 0, attach.put()), S_OK);
  LPSPropValue value = nullptr;
  // The error tells the caller that the value exists but has to be read through a stream; a
  // missing property would give MAPI_E_NOT_FOUND.
  EXPECT_EQ(HrGetOneProp(attach.get(), PR_ATTACH_DATA_BIN, &value), MAPI_E_NOT_ENOUGH_MEMORY);
  // The attachment's size counts more than its data, so it has to be above 307,200.
  EXPECT_EQ(longProp(attach.get(), PR_ATTACH_SIZE) > 300 * 1024, true);
  // The whole value comes back through the stream unchanged, although the property call refused
  // it.
  EXPECT_EQ(attachmentData(message.get()), big);
  // The attachment table shows the value as too large, the size as it is.
  ComPtr<IMAPITable> table;
  ASSERT_EQ(message->GetAttachmentTable(0, table.put()), S_OK);
  auto rows = allRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_DATA_BIN, PR_ATTACH_FILENAME});
  ASSERT_EQ(rows.size(), 1u);
  // One value that is too large costs its own cell, not the row: the file name beside it is still
  // given.
  EXPECT_EQ(rows[0][1].tag, CHANGE_PROP_TYPE(PR_ATTACH_DATA_BIN, PT_ERROR));
  EXPECT_EQ(stringOf(rows[0][2]), "data.bin");
}

TEST_F(MessageTest, ChangesAreVisibleOnlyAfterTheMessageIsSaved) {
  std::string id = makeMessage("Rewrite", "original data");
  // Attachment rewritten and saved, message released without SaveChanges.
  {
    // This block ends with the attachment saved and the message not. Releasing the message must
    // drop both the new data and the new subject.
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
    // Released with its stream written but unsaved, so the message has nothing to take over, and
    // its own save succeeds without "lost".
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
    // Without a KEEP_OPEN flag the save ends the object's use; the next call on it must fail with
    // an error and not change the stored message.
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    EXPECT_EQ(setText(message.get(), PR_SUBJECT, "after close"), MAPI_E_INVALID_OBJECT)
        << "saved without KEEP_OPEN_*";
  }
  EXPECT_EQ(attachmentData(open(id).get()), "kept");
}

TEST_F(MessageTest, KeepOpenFlagsAndConcurrentSaves) {
  std::string id = makeMessage("Flags", "x");
  ComPtr<IMessage> first = open(id);
  // Both copies are opened before either is saved, so they start from the same stored state. That
  // is what makes the second save a conflict.
  ComPtr<IMessage> second = open(id);
  ASSERT_EQ(setText(first.get(), PR_SUBJECT, "first"), S_OK);
  ASSERT_EQ(first->SaveChanges(KEEP_OPEN_READONLY), S_OK);
  // After KEEP_OPEN_READONLY the object is still valid but refuses changes, unlike the
  // MAPI_E_INVALID_OBJECT that follows a save with no flag.
  EXPECT_EQ(setText(first.get(), PR_SUBJECT, "again"), MAPI_E_NO_ACCESS);
  ASSERT_EQ(setText(second.get(), PR_SUBJECT, "second"), S_OK);
  // A refused save must leave the copy open with its change, because the next line repeats the
  // save with FORCE_SAVE.
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED)
      << "another save came between";
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
  EXPECT_EQ(textProp(open(id).get(), PR_SUBJECT), "second");
  // The read flag changes at once and does not count as a change.
  ComPtr<IMessage> reader = open(id);
  ComPtr<IMessage> writer = open(id);
  // SetReadFlag takes effect without SaveChanges: the flag is already clear for the next opener.
  ASSERT_EQ(reader->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  EXPECT_EQ(longProp(open(id).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
  ASSERT_EQ(setText(writer.get(), PR_SUBJECT, "third"), S_OK);
  // Had the flag counted as a change, this save would give MAPI_E_OBJECT_CHANGED, since `writer`
  // was opened before it.
  EXPECT_EQ(writer->SaveChanges(0), S_OK);
}

// What an object shows of what it stores, by "<attachment>/<tag>": each value's encoding,
// a value too large for GetProps by its stream's bytes. The times and sizes a message's
// save sets itself are left out.
using Shown = std::map<std::string, std::string>;

// Lists the object's tags, gets all their values in one call and adds each to `out` under `prefix`
// and the tag in hex, such as "message/0037001E" for PR_SUBJECT. It returns void so that it can
// use ASSERT; a failure leaves `out` partly filled.
void addShown(IMAPIProp* object, const std::string& prefix, Shown* out) {
  LPSPropTagArray tags = nullptr;
  ASSERT_EQ(object->GetPropList(0, &tags), S_OK);
  // Takes over the buffer so that it is freed on every return, including the early ones made by
  // ASSERT.
  MapiBuffer<SPropTagArray> heldTags(tags);
  ULONG count = 0;
  LPSPropValue values = nullptr;
  // SUCCEEDED is used because a value too large to return makes the result a warning, which is
  // expected here.
  ASSERT_TRUE(SUCCEEDED(object->GetProps(tags, 0, &count, &values)));
  MapiBuffer<SPropValue> heldValues(values);
  for (ULONG i = 0; i < count; ++i) {
    // The tag comes from the list and not from the value: an error value has the type PT_ERROR,
    // and the real type is needed for the key and for OpenProperty.
    const ULONG tag = tags->aulPropTag[i];
    const ULONG id = PROP_ID(tag);
    // These can differ after a save that is otherwise exact, so comparing them would report false
    // differences.
    if (id == PROP_ID(PR_LAST_MODIFICATION_TIME) || id == PROP_ID(PR_MESSAGE_SIZE) ||
        id == PROP_ID(PR_ATTACH_SIZE))
      continue;
    char key[16];
    std::snprintf(key, sizeof key, "%08X", static_cast<unsigned>(tag));
    std::string& shown = (*out)[prefix + key];
    if (PROP_TYPE(values[i].ulPropTag) == PT_ERROR &&
        values[i].Value.err == MAPI_E_NOT_ENOUGH_MEMORY) {
      ComPtr<IStream> stream;
      ASSERT_EQ(object->OpenProperty(tag, &IID_IStream, 0, 0,
                                     reinterpret_cast<LPUNKNOWN*>(stream.put())),
                S_OK);
      // The prefix marks how the value was read, so one that moves between inline and streamed
      // form counts as a difference.
      shown = "stream:" + readAll(stream.get());
      continue;
    }
    PropValue value;
    ASSERT_EQ(propValueFromSPropValue(values[i], &value), S_OK);
    shown = encodeValue(value);
  }
}

// Keys attachments by number, not by row, so when one is deleted the keys of the others stay as
// they were and can still be compared.
Shown shownOf(IMessage* message) {
  Shown out;
  addShown(message, "message/", &out);
  ComPtr<IMAPITable> table;
  EXPECT_EQ(message->GetAttachmentTable(0, table.put()), S_OK);
  if (!table)
    return out;
  for (const auto& row : allRows(table.get(), {PR_ATTACH_NUM})) {
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->OpenAttach(static_cast<ULONG>(row[0].integer), nullptr, 0, attach.put()),
              S_OK);
    if (attach)
      addShown(attach.get(), "attachment " + std::to_string(row[0].integer) + "/", &out);
  }
  return out;
}

// The keys whose values differ between `a` and `b`, for the failure's message.
std::string differences(const Shown& a, const Shown& b) {
  // The first loop finds keys that are changed or absent in `b`, the second those that `b` alone
  // has, so no key is named twice. With a = {k1:x, k2:y} and b = {k1:z, k3:w} the result is " k1
  // k2 k3".
  std::string out;
  for (const auto& [key, value] : a)
    if (auto it = b.find(key); it == b.end() || it->second != value)
      out += " " + key;
  for (const auto& [key, value] : b)
    if (!a.count(key))
      out += " " + key;
  return out;
}

// Counts the store's rows that break what every save must leave: a blob whose reference
// count is not its rows', a row naming a missing blob, chunks of no blob, two rows of one
// property of one object.
std::vector<std::pair<std::string, long long>> storeFaults(const std::string& root) {
  // Pairs of a name for the failure message and a query that counts offending rows, so 0 means the
  // rule holds. In the fourth, tag >> 16 leaves the property id without its type: 0x0037001E and
  // 0x0037001F both give 0x0037 and would count as one property stored twice.
  const char* checks[][2] = {
      {"blob references",
       "SELECT COUNT(*) FROM blobs b WHERE refs <> (SELECT COUNT(*) FROM props p WHERE p.blob=b.id)"},
      {"rows of missing blobs",
       "SELECT COUNT(*) FROM props p WHERE blob IS NOT NULL AND "
       "NOT EXISTS (SELECT 1 FROM blobs b WHERE b.id=p.blob)"},
      {"chunks of no blob", "SELECT COUNT(*) FROM blob_chunks c WHERE "
                            "NOT EXISTS (SELECT 1 FROM blobs b WHERE b.id=c.blob)"},
      {"properties of two rows", "SELECT COUNT(*) FROM (SELECT object, tag >> 16 FROM props "
                                 "GROUP BY object, tag >> 16 HAVING COUNT(*) > 1)"},
      {"properties of no object", "SELECT COUNT(*) FROM props p WHERE "
                                  "NOT EXISTS (SELECT 1 FROM objects o WHERE o.id=p.object)"},
  };
  std::vector<std::pair<std::string, long long>> faults;
  sqlite3* raw = nullptr;
  // Opens the database file on its own, read-only, so the check sees what was committed and cannot
  // change it.
  if (sqlite3_open_v2(StoreDatabase::pathFor(root).c_str(), &raw, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    // SQLite may hand out a connection even when opening fails, so it is closed here too; closing
    // a null one does nothing.
    sqlite3_close(raw);
    return {{"open", -1}};
  }
  for (auto& [name, sql] : checks) {
    sqlite3_stmt* s = nullptr;
    // Starts at -1 so that a query that cannot be prepared or run is reported as a fault instead
    // of passing as a count of 0.
    long long found = -1;
    if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      found = sqlite3_column_int64(s, 0);
    // Each statement is finalized before the next is prepared; one left open would keep
    // sqlite3_close from closing the connection. A null statement is accepted.
    sqlite3_finalize(s);
    if (found != 0)
      faults.emplace_back(name, found);
  }
  sqlite3_close(raw);
  return faults;
}

// A save leaves in the store what its object showed, whatever it changed: the rows it
// did not change stay, the ones it changed or removed do not.
TEST_F(MessageTest, ASaveLeavesWhatItsObjectShowed) {
  const std::string big = patternBytes(5, 100 * 1024);
  const std::string rtf = patternBytes(7, 40 * 1024);
  // Replaces a property's whole value through a stream, on a message or an attachment alike. The
  // stream is released on return, before the caller saves the object.
  auto streamInto = [this](IMAPIProp* object, ULONG tag, const std::string& data) {
    ComPtr<IStream> stream;
    ASSERT_EQ(object->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(stream.put())),
              S_OK);
    ASSERT_EQ(writeAll(stream.get(), data), S_OK);
  };
  // Opens the attachment, applies `change` and saves it into the message. The message itself is
  // left unsaved, so that the test can look at it before its save.
  auto withAttachment = [](IMessage* message, ULONG num, const std::function<void(IAttach*)>& change) {
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(num, nullptr, MAPI_MODIFY, attach.put()), S_OK);
    change(attach.get());
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
  };
  struct Case {
    const char* name;
    std::function<void(IMessage*)> change;
  };
  // Each case changes the same starting message in one way. They cover values left alone, set,
  // deleted and changed in type, values that pass from small to large and back, and attachments
  // changed, added and removed.
  const Case cases[] = {
      {"nothing changed", [](IMessage*) {}},
      {"a value set", [](IMessage* m) { ASSERT_EQ(setText(m, PR_SUBJECT, "Changed"), S_OK); }},
      {"a value set as it was", [](IMessage* m) { ASSERT_EQ(setText(m, PR_SUBJECT, "Rich"), S_OK); }},
      {"a value deleted",
       [](IMessage* m) {
         SizedSPropTagArray(1, tags) = {1, {PR_IMPORTANCE}};
         ASSERT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), S_OK);
       }},
      {"a value of another type",
       [](IMessage* m) {
         // The subject is stored as 8-bit text and set here in its wide form, which has another
         // tag with the same property id. The new row has to replace the old one, or storeFaults
         // finds one property stored twice.
         SPropValue value{PR_SUBJECT_W, 0, {}};
         value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Wide"));
         ASSERT_EQ(HrSetOneProp(m, &value), S_OK);
       }},
      {"an inline value streamed large",
       [&](IMessage* m) { streamInto(m, PR_BODY, patternBytes(9, 50 * 1024)); }},
      {"a large value streamed small", [&](IMessage* m) { streamInto(m, PR_RTF_COMPRESSED, "tiny"); }},
      {"a large value streamed anew",
       [&](IMessage* m) { streamInto(m, PR_RTF_COMPRESSED, patternBytes(8, 40 * 1024)); }},
      {"an attachment's data and names rewritten",
       [&](IMessage* m) {
         withAttachment(m, 0, [&](IAttach* a) {
           streamInto(a, PR_ATTACH_DATA_BIN, patternBytes(6, 30 * 1024));
           ASSERT_EQ(setText(a, PR_ATTACH_FILENAME, "big.ZIP"), S_OK);
           ASSERT_EQ(setLong(a, PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
         });
       }},
      {"an attachment's value deleted",
       [&](IMessage* m) {
         // Attachment 1 is small.txt; its data is not touched and has to survive the save.
         withAttachment(m, 1, [](IAttach* a) {
           SizedSPropTagArray(1, tags) = {1, {PR_ATTACH_LONG_FILENAME}};
           ASSERT_EQ(a->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), S_OK);
         });
       }},
      {"an attachment added",
       [&](IMessage* m) {
         ULONG num = 0;
         ComPtr<IAttach> attach;
         ASSERT_EQ(m->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
         ASSERT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "new.txt"), S_OK);
         streamInto(attach.get(), PR_ATTACH_DATA_BIN, patternBytes(4, 70 * 1024));
         ASSERT_EQ(attach->SaveChanges(0), S_OK);
       }},
      {"an attachment deleted", [](IMessage* m) { ASSERT_EQ(m->DeleteAttach(1, 0, nullptr, 0), S_OK); }},
  };
  // Every case builds a message of its own, so one case's change cannot affect the next.
  // SCOPED_TRACE adds the case's name to a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    {
      ComPtr<IMessage> message;
      ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
      ASSERT_EQ(setText(message.get(), PR_SUBJECT, "Rich"), S_OK);
      ASSERT_EQ(setText(message.get(), PR_BODY, "short body"), S_OK);
      ASSERT_EQ(setLong(message.get(), PR_IMPORTANCE, 2), S_OK);
      streamInto(message.get(), PR_RTF_COMPRESSED, rtf);
      // The order sets the numbers: big.doc becomes attachment 0 and small.txt attachment 1. The
      // cases above refer to them by these numbers.
      for (const char* name : {"big.doc", "small.txt"}) {
        ULONG num = 0;
        ComPtr<IAttach> attach;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
        ASSERT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, name), S_OK);
        ASSERT_EQ(setText(attach.get(), PR_ATTACH_LONG_FILENAME, name), S_OK);
        ASSERT_EQ(setLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
        streamInto(attach.get(), PR_ATTACH_DATA_BIN, num == 0 ? big : std::string("small"));
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
      }
      ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      LPSPropValue entry = nullptr;
      ASSERT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &entry), S_OK);
      id.assign(reinterpret_cast<char*>(entry->Value.bin.lpb), entry->Value.bin.cb);
      MAPIFreeBuffer(entry);
    }
    // The building object has been released by now. The change is made on a copy opened from the
    // store, so its save starts from stored rows and not from a new message.
    ComPtr<IMessage> message = open(id);
    c.change(message.get());
    // Taken after the change and before the save; this is the state that the save has to keep.
    const Shown before = shownOf(message.get());
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // Checked twice, first on the object that saved and then on one opened anew, because either
    // can go wrong alone: the saver may lose track of its values, or the store may hold others.
    const Shown kept = shownOf(message.get());
    EXPECT_EQ(kept, before) << "the saving object changed:" << differences(before, kept);
    const Shown stored = shownOf(open(id).get());
    EXPECT_EQ(stored, before) << "stored differently:" << differences(before, stored);
    // googletest evaluates the streamed text just when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(storeFaults(machine_->root()).empty())
        << storeFaults(machine_->root()).front().first;
  }
}

// Two objects of one message: the second's save is refused after the first's unless
// forced, and a forced save leaves the second's values, every one of them, as they were
// when it was opened with its own changes; a read flag set between two opens is the
// later saver's.
TEST_F(MessageTest, TheLaterOfTwoCopiesLeavesItsOwnValues) {
  std::string id = makeMessage("Twice", "data");
  {
    // Gives the message an importance of 1 and a body before the two copies are opened, so that
    // both hold these values.
    ComPtr<IMessage> message = open(id);
    ASSERT_EQ(setLong(message.get(), PR_IMPORTANCE, 1), S_OK);
    ASSERT_EQ(setText(message.get(), PR_BODY, "body"), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
  ComPtr<IMessage> first = open(id);
  ComPtr<IMessage> second = open(id);
  // The first copy replaces the subject, changes the importance from 1 to 2, deletes the body and
  // adds a sensitivity: one change of each kind for the forced save to undo.
  ASSERT_EQ(setText(first.get(), PR_SUBJECT, "first"), S_OK);
  ASSERT_EQ(setLong(first.get(), PR_IMPORTANCE, 2), S_OK);
  SizedSPropTagArray(1, body) = {1, {PR_BODY}};
  ASSERT_EQ(first->DeleteProps(reinterpret_cast<LPSPropTagArray>(&body), nullptr), S_OK);
  ASSERT_EQ(setLong(first.get(), PR_SENSITIVITY, 3), S_OK);
  ASSERT_EQ(first->SaveChanges(0), S_OK);
  ASSERT_EQ(setText(second.get(), PR_SUBJECT, "second"), S_OK);
  EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
  // The second copy changed just its subject, yet a forced save must write its whole state.
  // Writing the changed value alone would leave the first copy's importance, missing body and
  // sensitivity in place.
  ASSERT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
  ComPtr<IMessage> after = open(id);
  EXPECT_EQ(textProp(after.get(), PR_SUBJECT), "second");
  EXPECT_EQ(longProp(after.get(), PR_IMPORTANCE), 1) << "as the second copy had it";
  EXPECT_EQ(textProp(after.get(), PR_BODY), "body") << "the first copy's deletion is undone";
  EXPECT_EQ(longProp(after.get(), PR_SENSITIVITY), -1) << "the first copy's value is gone";

  ComPtr<IMessage> reader = open(id);
  // Opened before the flag is cleared, so this copy still holds the message as read.
  ComPtr<IMessage> writer = open(id);
  ASSERT_EQ(reader->SetReadFlag(CLEAR_READ_FLAG), S_OK);
  ASSERT_EQ(longProp(open(id).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
  ASSERT_EQ(setText(writer.get(), PR_SUBJECT, "third"), S_OK);
  // Succeeds without FORCE_SAVE, and it writes back the flags the copy was opened with, so the
  // message is marked read again.
  ASSERT_EQ(writer->SaveChanges(0), S_OK) << "the read flag is no change of the message";
  EXPECT_NE(longProp(open(id).get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0)
      << "the writer's flags, read when it opened";
  EXPECT_TRUE(storeFaults(machine_->root()).empty());
}

// A forced save of a copy that changed an attachment another copy has deleted since: the
// attachment comes back as the forcing copy has it (its data too, whether the copy wrote
// new data or only renamed it), not as rows of no object.
TEST_F(MessageTest, AForcedSaveKeepsAnAttachmentAnotherCopyDeleted) {
  // The two rounds differ in where the data comes from. With new data the second copy has written
  // it; when it only renames, the old data must be kept although the first copy's save has removed
  // the attachment.
  for (const bool newData : {true, false}) {
    SCOPED_TRACE(newData ? "new data" : "renamed only");
    std::string id = makeMessage("Deleted twice", "old data");
    ComPtr<IMessage> first = open(id);
    ComPtr<IMessage> second = open(id);
    ASSERT_EQ(first->DeleteAttach(0, 0, nullptr, 0), S_OK);
    ASSERT_EQ(first->SaveChanges(0), S_OK);
    {
      ComPtr<IAttach> attach;
      // The attachment is already deleted in the store, but the second copy was opened before that
      // and must still be able to open it.
      ASSERT_EQ(second->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.put()), S_OK);
      ASSERT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "kept.bin"), S_OK);
      if (newData)
        writeData(attach.get(), "new data", MAPI_CREATE | MAPI_MODIFY);
      ASSERT_EQ(attach->SaveChanges(0), S_OK);
    }
    const std::string data = newData ? "new data" : "old data";
    EXPECT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_OBJECT_CHANGED);
    // The unforced save is refused first, and the copy has to keep its changed attachment through
    // that refusal.
    ASSERT_EQ(second->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE), S_OK);
    EXPECT_EQ(attachmentData(second.get()), data) << "the saving copy still has it";
    ComPtr<IMessage> after = open(id);
    EXPECT_EQ(attachmentData(after.get()), data);
    ComPtr<IAttach> reopened;
    ASSERT_EQ(after->OpenAttach(0, nullptr, 0, reopened.put()), S_OK);
    EXPECT_EQ(textProp(reopened.get(), PR_ATTACH_FILENAME), "kept.bin");
    // Kept in a variable so that the failure text can give both the name and the count; front() is
    // read just when the list is not empty.
    const auto faults = storeFaults(machine_->root());
    EXPECT_TRUE(faults.empty()) << faults.front().first << ": " << faults.front().second;
  }
}

TEST_F(MessageTest, AttachmentsAreCreatedDeletedAndNumbered) {
  std::string id = makeMessage("Many", "one");
  ComPtr<IMessage> message = open(id);
  ULONG num = 0;
  ComPtr<IAttach> attach;
  // makeMessage has already made attachment 0, so the new one gets number 1.
  ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
  EXPECT_EQ(num, 1u);
  ASSERT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "two.txt"), S_OK);
  ComPtr<IMAPITable> before;
  ASSERT_EQ(message->GetAttachmentTable(0, before.put()), S_OK);
  ULONG rows = 0;
  ASSERT_EQ(before->GetRowCount(0, &rows), S_OK);
  // CreateAttach alone does not add a row: the table still shows just the first attachment until
  // the new one is saved.
  EXPECT_EQ(rows, 1u) << "an attachment appears when it is saved";
  ASSERT_EQ(attach->SaveChanges(0), S_OK);
  ASSERT_EQ(message->DeleteAttach(0, 0, nullptr, 0), S_OK);
  // A number that no attachment has is an error, and it does not disturb the deletion made just
  // before.
  EXPECT_EQ(message->DeleteAttach(7, 0, nullptr, 0), MAPI_E_NOT_FOUND);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ComPtr<IMessage> again = open(id);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(again->GetAttachmentTable(0, table.put()), S_OK);
  auto list = allRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_FILENAME});
  ASSERT_EQ(list.size(), 1u);
  // Numbers are not moved up: with 0 deleted, the remaining attachment is still 1, also after a
  // save and a new open.
  EXPECT_EQ(list[0][0].integer, 1);
  EXPECT_EQ(stringOf(list[0][1]), "two.txt");
  EXPECT_NE(longProp(again.get(), PR_MESSAGE_FLAGS) & MSGFLAG_HASATTACH, 0);
}

TEST_F(MessageTest, RecipientsAreModifiedByRowId) {
  ComPtr<IMessage> message;
  ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
  // Builds a recipient without a row id; the message gives one when the recipient is added.
  auto row = [](const char* name, LONG type) {
    std::vector<PropValue> props{makeString(PR_DISPLAY_NAME, name), makeLong(PR_RECIPIENT_TYPE, type)};
    return props;
  };
  // Each entry's properties are allocated apart from the list, because FreePadrlist frees every
  // entry's array and then the list itself. Properties placed inside the list's own block could
  // not be freed that way.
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
  // The list still belongs to the caller after ModifyRecipients, so it is freed here, and the
  // message must have kept its own copy of the rows.
  FreePadrlist(add);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(message->GetRecipientTable(0, table.put()), S_OK);
  auto rows = allRows(table.get(), {PR_ROWID, PR_DISPLAY_NAME, PR_RECIPIENT_TYPE});
  ASSERT_EQ(rows.size(), 2u);
  // The row id is read from the table and not assumed, since the message chooses it.
  LONG second = static_cast<LONG>(rows[1][0].integer);
  // For a removal the row id is enough to find the recipient.
  std::vector<PropValue> remove{makeLong(PR_ROWID, second)};
  LPADRLIST removal = adrlist({remove});
  ASSERT_EQ(message->ModifyRecipients(MODRECIP_REMOVE, removal), S_OK);
  FreePadrlist(removal);
  std::vector<PropValue> unknown{makeLong(PR_ROWID, 99), makeString(PR_DISPLAY_NAME, "Z")};
  LPADRLIST change = adrlist({unknown});
  // MODRECIP_MODIFY does not add a row it cannot find. The table read below must still hold "A"
  // alone, without "Z".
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
  // One name is a string and the other a number, both in the same property set, so both kinds are
  // mapped by one call.
  names[0] = {&set, MNID_STRING, {}};
  names[0].Kind.lpwstrName = const_cast<WCHAR*>(u"TestName");
  names[1] = {&set, MNID_ID, {}};
  names[1].Kind.lID = 0x8501;
  LPMAPINAMEID list[2] = {&names[0], &names[1]};
  LPSPropTagArray tags = nullptr;
  // Without MAPI_CREATE unknown names are not added. The call gives a warning and a tag of type
  // PT_ERROR with id 0 for each, and the array still has to be freed.
  ASSERT_EQ(message->GetIDsFromNames(2, list, 0, &tags), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(PT_ERROR, 0)) << "not created without MAPI_CREATE";
  MAPIFreeBuffer(tags);
  ASSERT_EQ(message->GetIDsFromNames(2, list, MAPI_CREATE, &tags), S_OK);
  ULONG first = PROP_ID(tags->aulPropTag[0]);
  // Ids from 0x8000 up are the range MAPI keeps for named properties.
  EXPECT_GE(first, 0x8000u);
  EXPECT_NE(first, PROP_ID(tags->aulPropTag[1]));
  MAPIFreeBuffer(tags);
  // The same name gives the same id through another object of the store.
  LPSPropTagArray again = nullptr;
  // Asked without MAPI_CREATE, so the name has to be in the store's map already. It is, although
  // the message that created it has not been saved.
  ASSERT_EQ(inbox_->GetIDsFromNames(1, list, 0, &again), S_OK);
  EXPECT_EQ(PROP_ID(again->aulPropTag[0]), first);
  // And back to the name.
  ULONG count = 0;
  LPMAPINAMEID* back = nullptr;
  // The tag array is passed by address because the call can also return one; here it is an input
  // and stays the caller's to free.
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
  // The name now known in alice's store is still unknown in bob's, so the call without MAPI_CREATE
  // ends in the warning.
  ASSERT_EQ(bobStore->GetIDsFromNames(1, list, 0, &other), MAPI_W_ERRORS_RETURNED);
  MAPIFreeBuffer(other);
}

TEST_F(MessageTest, FaultsInjectedOnANamedCall) {
  std::string id = makeMessage("Faulty", "x");
  // The rule is aimed by interface and subject, so "Faulty" must match the message made above. Its
  // last two numbers are how many calls to let pass and how many to fail: here none pass and one
  // fails.
  FaultScope scope({"IMessage:Faulty", "SaveChanges", MAPI_E_DISK_ERROR, 0, 1});
  ComPtr<IMessage> message = open(id);
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_DISK_ERROR);
  // The failed save must leave the object usable, as the same call is repeated on it and succeeds.
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK) << "the rule failed one call";
  // This rule sits on the store's own operation beneath SaveChanges. It lets one call pass, so the
  // first save works and the second brings the store's error out to the caller.
  injectFault({"store", "saveMessage", MAPI_E_NOT_ENOUGH_DISK, 1, -1});
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK) << "skipped once";
  EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NOT_ENOUGH_DISK);
  LPMAPIERROR error = nullptr;
  // Takes the code of the call that failed and returns an allocated structure with its text, which
  // one MAPIFreeBuffer releases.
  ASSERT_EQ(message->GetLastError(MAPI_E_NOT_ENOUGH_DISK, 0, &error), S_OK);
  EXPECT_FALSE(std::string(error->lpszError).empty());
  MAPIFreeBuffer(error);
}

} // namespace
} // namespace platform::mapi::testing
