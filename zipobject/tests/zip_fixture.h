// zipobject/tests/zip_fixture.h - a home server with mailboxes, the central settings
// file on its share, and the stored form of an attachment
//
// ZipFixture makes a private machine root for server SRV1 (organisation Org, site
// Site, mail domain example.com), known to the network map, with users alice and bob
// (mailboxes and profiles), writes CompDB.qarv into the server's Add-ins share, and
// starts the library as its first entry call does, and reads attachments back through a session of
// their own, as the store keeps them.
#pragma once

#include "zipobject/CompDBSettings.h"
#include "zipobject/QARVApp.h"
#include "zipobject/ZIP.h"

#include "common/ExecutionTrace.h"
#include "common/ProductTags.h"

#include "platform/com/variant.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"
#include "platform/zipkit/testing/run_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zip_test {

using platform::com::ComPtr;
using platform::zipkit::testing::readFileBytes;
using platform::zipkit::testing::writeFileBytes;

// The path SetUp hands the builder to find where messages are added. openMessage does not use it
// but asks the store for its own Inbox, so the two must name the same folder or added messages are
// not found again.
inline constexpr char kInbox[] = "Top of Information Store/Inbox";

// An attachment as stored: its data, names, MIME type and marks (absent: nullopt).
struct StoredAttachment {
  // Unlike the optional fields, an absent data property shows here as an empty string, the same as
  // an attachment of zero bytes.
  std::string data;
  std::optional<std::string> fileName, longFileName, displayName, extension, mimeType, realName;
  // The value of PR_ATT_COMPRESSED; nullopt when the property can't be read, which is distinct
  // from a stored 0.
  std::optional<LONG> flag;
};

// Reads a string property, giving nullopt when it is absent or comes back under another tag. A
// property that is present but empty gives an engaged optional holding "", so tests can tell the
// two apart.
inline std::optional<std::string> stringOf(IMAPIProp *object, ULONG tag) {
  platform::mapi::MapiBuffer<SPropValue> value;
  // The tag includes the property type, so this check also keeps lpszA from being read out of a
  // value that is not an 8-bit string.
  if (FAILED(HrGetOneProp(object, tag, value.put())) || value->ulPropTag != tag)
    return std::nullopt;
  // The text is copied because the buffer that owns lpszA goes away on return; the copy ends at
  // the first NUL.
  return std::string(value->Value.lpszA);
}

// Collects a whole property through IStream, so its size need not be known beforehand. A property
// that can't be opened gives an empty string, and a read that fails partway gives the bytes
// gathered so far.
inline std::string streamOf(IMAPIProp *object, ULONG tag) {
  ComPtr<IStream> stream;
  if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0,
                                  reinterpret_cast<LPUNKNOWN *>(stream.put()))))
    return {};
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ULONG got = 0;
    // The end is a successful read of 0 bytes, not a short one. With full reads, 150000 bytes
    // arrive as 65536, 65536 and 18928, and a fourth call returns 0 and ends the loop.
    if (FAILED(stream->Read(buffer, sizeof buffer, &got)) || got == 0)
      return bytes;
    bytes.append(buffer, got);
  }
}

// Gathers what the tests compare in one value, so the attachment and its session can be released
// afterwards. Missing properties are recorded as absent and fail no test here.
inline StoredAttachment readAttachment(IAttach *attachment) {
  StoredAttachment stored;
  stored.data = streamOf(attachment, PR_ATTACH_DATA_BIN);
  stored.fileName = stringOf(attachment, PR_ATTACH_FILENAME);
  stored.longFileName = stringOf(attachment, PR_ATTACH_LONG_FILENAME);
  stored.displayName = stringOf(attachment, PR_DISPLAY_NAME);
  stored.extension = stringOf(attachment, PR_ATTACH_EXTENSION);
  stored.mimeType = stringOf(attachment, PR_ATTACH_MIME_TAG);
  stored.realName = stringOf(attachment, PR_ATT_REAL_NAME);
  platform::mapi::MapiBuffer<SPropValue> flag;
  if (SUCCEEDED(HrGetOneProp(attachment, PR_ATT_COMPRESSED, flag.put())))
    stored.flag = flag->Value.l;
  return stored;
}

// A VARIANT holding `object` as VT_UNKNOWN (with its own reference).
inline platform::com::Variant unknownOf(IUnknown *object) { return platform::com::Variant(object); }

// Tests derive from this, add messages through the builder, act on them through a session from
// logon, and check the result with stored. Sessions and MAPI objects should be locals of the test
// body, so that they are released before TearDown calls MAPIUninitialize.
class ZipFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "qarv");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    root_ = dir_.path() + "/srv1";
    std::filesystem::create_directories(root_);
    previousRoot_ = platform::win::machineRoot();
    // The machine root is process-wide, so the old one is saved above for TearDown. It is set
    // before the library, MAPI and the builder start, so that they start with the private root in
    // place.
    platform::win::setMachineRoot(root_);
    SetEnvironmentVariableA(platform::win::kMachineRootVariable, root_.c_str());
    // The map lies beside the machine root, not inside it: for a temporary directory D it is
    // D/network.map and holds the one line SRV1=D/srv1.
    writeFileBytes(dir_.path() + "/network.map", "SRV1=" + root_ + "\n");
    SetEnvironmentVariableA(platform::win::kNetworkMapVariable,
                            (dir_.path() + "/network.map").c_str());
    // Must follow the variable being set, since that is what names the map to load.
    platform::win::reloadNetworkMap();
    QarvLibraryStart();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<platform::mapi::StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->setOrganisation("Org", "Site", "example.com"), S_OK);
    ASSERT_EQ(builder_->addServer("SRV1"), S_OK);
    addUser("alice", "Alice Able");
    addUser("bob", "Bob Baker");
    // Alice's folder can only be looked up once addUser has created her mailbox.
    auto inbox = builder_->folder("alice", kInbox);
    ASSERT_TRUE(inbox.ok()) << inbox.detail();
    inbox_ = *inbox;
    settingsFile_ = root_ + "/shares/Add-ins/Tessaly/CompDB.qarv";
    // Only the directory is made here. The settings file itself appears when a test calls
    // writeSettings, so a test that doesn't call it runs without one.
    std::filesystem::create_directories(root_ + "/shares/Add-ins/Tessaly");
  }

  void TearDown() override {
    // The builder was opened after MAPIInitialize, so it is released before MAPI is shut down.
    builder_.reset();
    MAPIUninitialize();
    QarvLibraryEnd();
    // Tracing may have been turned on by initialisedZip; it is reset so that the next test in the
    // process doesn't inherit it.
    SetTraceMode("none", 0, "");
    SetEnvironmentVariableA(platform::win::kNetworkMapVariable, nullptr);
    SetEnvironmentVariableA(platform::win::kMachineRootVariable, nullptr);
    // Reloaded only after the variables are removed; reloading earlier would pick up this test's
    // map again.
    platform::win::reloadNetworkMap();
    platform::win::setMachineRoot(previousRoot_);
  }

  // The profile takes the alias as its name, which is why logon can be given "alice" or "bob"
  // directly. A failed ASSERT leaves only this helper, so the caller carries on with the failure
  // recorded.
  void addUser(const std::string &alias, const std::string &name,
               std::vector<platform::mapi::PropValue> props = {}) {
    platform::mapi::UserLayout user;
    user.alias = alias;
    user.displayName = name;
    user.props = std::move(props);
    ASSERT_EQ(builder_->addUser(user), S_OK);
    ASSERT_EQ(builder_->addProfile(alias, alias), S_OK);
  }

  // The [Settings] section of CompDB.qarv, given as its key lines.
  void writeSettings(const std::string &lines) {
    // The lines are appended unchanged, so the caller supplies the line ends: "A=1\r\nB=2\r\n"
    // gives the header followed by two keys.
    writeFileBytes(settingsFile_, "[Settings]\r\n" + lines);
  }

  // Adds the message to alice's inbox. It is taken by value because a recipient may be filled in
  // without touching the caller's layout.
  void addMessage(platform::mapi::MessageLayout message) {
    // Messages from messageOf have no recipients and so go to bob; a list given by the test is
    // kept as it is.
    if (message.recipients.empty())
      message.recipients.push_back({"bob", MAPI_TO});
    auto added = builder_->addMessage(inbox_, message);
    ASSERT_TRUE(added.ok()) << added.detail();
  }

  ComPtr<IMAPISession> logon(const char *profile = "alice") {
    ComPtr<IMAPISession> session;
    // MAPI_NEW_SESSION keeps this logon from joining a session already open in the process. On
    // failure the test is marked failed and a null session is returned.
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(profile), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                          session.put()),
              S_OK);
    return session;
  }

  // The first message of alice's inbox with `subject`, opened with best access.
  static ComPtr<IMessage> openMessage(IMAPISession *session, const std::string &subject) {
    // Stays null until a match opens, so each early return below reports failure as a null
    // pointer, which the caller must check.
    ComPtr<IMessage> message;
    ComPtr<IMsgStore> store;
    if (FAILED(HrOpenExchangePrivateStore(session, store.put())))
      return message;
    ULONG size = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    if (FAILED(HrMAPIFindInbox(store.get(), &size, id.put())))
      return message;
    ULONG type = 0;
    ComPtr<IUnknown> opened;
    ComPtr<IMAPIFolder> folder;
    if (FAILED(store->OpenEntry(size, id.get(), nullptr, MAPI_BEST_ACCESS, &type, opened.put())) ||
        FAILED(opened.as(folder)))
      return message;
    ComPtr<IMAPITable> table;
    if (FAILED(folder->GetContentsTable(0, table.put())))
      return message;
    // The column order fixes the indexes used below: lpProps[0] is the subject and lpProps[1] the
    // entry ID.
    SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT, PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                              nullptr, 0, &rows)))
      return message;
    for (ULONG i = 0; i < rows->cRows && !message; ++i) {
      const SRow &row = rows->aRow[i];
      // A row without a subject carries an error-typed tag in that column, so the tag is checked
      // before lpszA is read. The subject must match exactly, including case.
      if (row.lpProps[0].ulPropTag != PR_SUBJECT || subject != row.lpProps[0].Value.lpszA)
        continue;
      const SBinary &entry = row.lpProps[1].Value.bin;
      ComPtr<IUnknown> found;
      // Best access lets a read-only message open too. If a matching message fails to open, the
      // loop goes on to the next one with the same subject.
      if (SUCCEEDED(store->OpenEntry(entry.cb, reinterpret_cast<LPENTRYID>(entry.lpb), nullptr,
                                     MAPI_BEST_ACCESS, &type, found.put())))
        found.as(message);
    }
    // The entry IDs used in the loop point into these rows, so they are freed only after it.
    FreeProws(rows);
    return message;
  }

  // Attachment `number` of message `subject` as the store holds it now.
  StoredAttachment stored(const std::string &subject, ULONG number) {
    // A fresh session reads what has been saved, not changes still pending on a message the test
    // holds open.
    auto session = logon();
    auto message = openMessage(session.get(), subject);
    EXPECT_TRUE(message) << subject;
    ComPtr<IAttach> attachment;
    // The number is the attachment's PR_ATTACH_NUM, not its position in a table. If the message or
    // attachment can't be opened, an empty StoredAttachment is returned.
    if (!message || FAILED(message->OpenAttach(number, nullptr, 0, attachment.put())))
      return {};
    return readAttachment(attachment.get());
  }

  // A ZIP object initialised on `session` with tracing on.
  ComPtr<CZIP> initialisedZip(IMAPISession *session) {
    auto zip = platform::com::makeObject<CZIP>();
    VARIANT_BOOL initialised = VARIANT_FALSE;
    EXPECT_EQ(zip->Initialise(unknownOf(session), VARIANT_TRUE, &initialised), S_OK);
    // The call can return S_OK and still report false through its out parameter, so both are
    // checked; the trace is added to the failure message to show the cause.
    EXPECT_EQ(initialised, VARIANT_TRUE) << traced();
    return zip;
  }

  // Reads the file anew on each call, so a test sees what has been traced up to that moment.
  std::string traced() const { return readFileBytes(root_ + "/logs/" + kZipTraceFile); }

  platform::win::TempDirectory dir_;
  std::string root_;
  std::string previousRoot_;
  std::string settingsFile_;
  // Set at the end of SetUp from kInbox; addMessage puts each message in this folder.
  platform::mapi::ObjectId inbox_ = 0;
  std::unique_ptr<platform::mapi::StoreBuilder> builder_;
};

// An attachment of `bytes` pattern bytes.
inline platform::mapi::AttachmentLayout attachmentOf(const std::string &name, uint64_t bytes,
                                                   const std::string &mime = {}) {
  platform::mapi::AttachmentLayout attachment;
  attachment.fileName = name;
  // Only a size is given, so a test can ask for a large attachment without building its content
  // itself.
  attachment.generatedSize = bytes;
  attachment.mimeType = mime;
  return attachment;
}

// Builds only the layout; nothing reaches the store until it is passed to addMessage. Recipients
// are left empty for addMessage to fill.
inline platform::mapi::MessageLayout
messageOf(std::string subject, std::vector<platform::mapi::AttachmentLayout> attachments,
          bool readOnly = false) {
  platform::mapi::MessageLayout message;
  message.subject = std::move(subject);
  message.attachments = std::move(attachments);
  message.readOnly = readOnly;
  return message;
}

} // namespace zip_test
