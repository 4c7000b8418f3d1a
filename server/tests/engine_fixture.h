// server/tests/engine_fixture.h - an organisation whose mailboxes the engine compresses
//
// EngineFixture adds to the MAPI fixture the server's share (\\SRV1 is this machine),
// the ZIP kit, and helpers that run Vosk_CompressFolder over a mailbox's top folder and
// read a stored attachment back through a fresh session.
#pragma once

#include "server/CompressionContext.h"

#include "common/CompDec.h"
#include "common/ExchangeTableAccess.h"
#include "common/ProductTags.h"
#include "common/tests/mapi_fixture.h"

#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/tests/mapi_test_support.h"
#include "platform/win/path.h"
#include "platform/zipkit/zipkit.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace engine_test {

using platform::com::ComPtr;
using platform::mapi::AttachmentLayout;
using platform::mapi::MessageLayout;
using platform::mapi::ObjectId;

// FILETIME counts 100 ns steps, so a day is 86,400 s times 10,000,000 steps.
inline constexpr ULONGLONG kTicksPerDay = 864000000000ull;

// Text that compresses well, `size` bytes.
inline std::string compressibleText(size_t size) {
  std::string text;
  // Whole rows are appended until the text is long enough, then resize cuts the last one, perhaps
  // in mid-row. Row 0 has 23 bytes: for size 30 two rows make 46 bytes, cut to 30. Size 0 gives an
  // empty string.
  for (int row = 0; text.size() < size; ++row)
    text += "row " + std::to_string(row) + ";figures;12;34;56\n";
  text.resize(size);
  return text;
}

// Bytes that do not compress.
inline std::string noiseBytes(size_t size) {
  std::string bytes(size, '\0');
  // The fixed seed makes the bytes repeatable: two calls with the same size return identical data,
  // and a shorter result is the start of a longer one.
  unsigned state = 12345;
  for (char &b : bytes) {
    state = state * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods
    // (the lowest just alternates), which would leave a pattern to compress. The state wraps
    // modulo 2^32 by unsigned arithmetic.
    b = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Current UTC time in the unit of kTicksPerDay, so a time n days ago is nowTicks() - n *
// kTicksPerDay.
inline ULONGLONG nowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return platform::fileTimeValue(now);
}

inline AttachmentLayout attachment(const std::string &name, const std::string &data) {
  AttachmentLayout a;
  a.fileName = name;
  a.data = data;
  return a;
}

// What a stored attachment holds, read back from the store.
struct StoredAttachment {
  std::string fileName, longName, displayName, extension;
  // Optional fields keep a missing property apart from an empty one; the plain strings above are
  // empty in both cases.
  std::optional<std::string> mime, realName;
  std::optional<LONG> flag;
  std::string data;
  LONG messageFlags = 0;

  // Compares every field, messageFlags included, so two reads are equal only if the message's
  // flags match as well as the attachment.
  bool operator==(const StoredAttachment &) const = default;
};

class EngineFixture : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    ASSERT_TRUE(platform::zipkit::zipProcessInit(nullptr));
    ASSERT_TRUE(platform::zipkit::unzipProcessInit(nullptr));
    mapFile_ = dir_.path() + "/network.map";
    // The temporary stream closes at the end of this statement, so the map is complete on disk
    // before reloadNetworkMap is called.
    std::ofstream(mapFile_) << "SRV1=" << dir_.path() << "\n";
    setenv(platform::win::kNetworkMapVariable, mapFile_.c_str(), 1);
    platform::win::reloadNetworkMap();
    // The directory of SRV1 names a closed port: the public-folder scope finds no servers.
    std::ofstream(dir_.path() + "/directory.ini")
        << "[Servers]\nSRV1=ldap://127.0.0.1:1/\n[Directory]\nConnectTimeout=1\n";
    std::filesystem::create_directories(dir_.path() + "/shares/Add-ins/PlimServer");
    auto inbox = builder_->folder("alice", "Top of Information Store/Inbox");
    ASSERT_TRUE(inbox.ok()) << inbox.detail();
    inbox_ = inbox.value();
  }
  void TearDown() override {
    // Faults go first so that none set by a test is still active during the base class's clean-up.
    platform::mapi::clearFaults();
    unsetenv(platform::win::kNetworkMapVariable);
    // Reloading after the variable is gone keeps this test's map, which points into its own
    // directory, from lasting into the next test.
    platform::win::reloadNetworkMap();
    MapiFixture::TearDown();
  }

  // Folder 0 stands for alice's inbox. A failed ASSERT leaves only this helper; the calling test
  // is marked failed but runs on.
  void addMessage(const MessageLayout &message, ObjectId folder = 0) {
    auto added = builder_->addMessage(folder ? folder : inbox_, message);
    ASSERT_TRUE(added.ok()) << added.detail();
  }
  MessageLayout messageWith(const std::string &subject, std::vector<AttachmentLayout> files) {
    MessageLayout m;
    m.subject = subject;
    m.attachments = std::move(files);
    return m;
  }

  // Runs the engine over alice's top folder and all below; `configure` may change the
  // context first. Keeps the statistics in `stats_`; returns Vosk_CompressFolder's result.
  template <typename Configure> int compressAlice(LONG mode, Configure configure) {
    ComPtr<IMAPISession> session = logon("alice");
    ComPtr<IMsgStore> store = privateStore(session.get());
    ComPtr<IMAPIFolder> top = openTop(store.get());
    CompressionContext *context = nullptr;
    EXPECT_EQ(Vosk_CreateContext("SRV1", nullptr, &context), 1);
    Vosk_ConfigureScope(context, 0, "SRV1");
    // Runs after the default scope is set and before the store is attached, so a test's changes
    // can override that scope and are in place for the attach and the run.
    configure(*context);
    EXPECT_EQ(Vosk_AttachStore(context, session.get(), store.get()), 1);
    int result = Vosk_CompressFolder(context, top.get(), mode, 1);
    // Copied now because the context is destroyed on the next line.
    stats_ = context->statistics;
    Vosk_DestroyContext(&context);
    return result;
  }
  int compressAlice(LONG mode = 0) {
    return compressAlice(mode, [](CompressionContext &) {});
  }

  ComPtr<IMAPIFolder> openTop(IMsgStore *store) {
    platform::mapi::MapiBuffer<SPropValue> top;
    // The store itself holds the entry id of its top folder; OpenEntry below takes the size and
    // bytes straight from that binary property, so `top` must outlive the call.
    EXPECT_EQ(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, top.put()), S_OK);
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    EXPECT_EQ(store->OpenEntry(top->Value.bin.cb, reinterpret_cast<LPENTRYID>(top->Value.bin.lpb),
                               nullptr, MAPI_BEST_ACCESS, &type,
                               reinterpret_cast<LPUNKNOWN *>(folder.put())),
              S_OK);
    return folder;
  }

  // Alice's inbox message of that subject, opened read-only in a new session.
  ComPtr<IMessage> openMessage(const std::string &subject) {
    // Kept in members, not locals, so session and store stay open while the caller uses the
    // returned message. The next call replaces both.
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> inboxId;
    EXPECT_EQ(HrMAPIFindInbox(store_.get(), &cb, inboxId.put()), S_OK);
    ULONG type = 0;
    ComPtr<IMAPIFolder> inbox;
    EXPECT_EQ(store_->OpenEntry(cb, inboxId.get(), nullptr, 0, &type,
                                reinterpret_cast<LPUNKNOWN *>(inbox.put())),
              S_OK);
    ComPtr<IMAPITable> table;
    EXPECT_EQ(inbox->GetContentsTable(0, table.put()), S_OK);
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
    ExchangeTableAccess rows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns));
    while (rows.LoadNextRows()) {
      for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
        LPSPropValue values = rows.GetProps(row);
        // A row without a subject carries an error tag in this column, and its value is then no
        // string pointer, so the tag is tested first. The match is exact and case-sensitive, and
        // the first hit wins when subjects repeat.
        if (values[1].ulPropTag != PR_SUBJECT || subject != values[1].Value.lpszA)
          continue;
        ExchangeEntryId id;
        EXPECT_TRUE(rows.GetEntryId(row, id));
        ComPtr<IMessage> message;
        EXPECT_EQ(store_->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, 0, &type,
                                    reinterpret_cast<LPUNKNOWN *>(message.put())),
                  S_OK);
        return message;
      }
    }
    ADD_FAILURE() << "no message '" << subject << "'";
    return {};
  }

  static std::optional<std::string> stringProp(IMAPIProp *object, ULONG tag) {
    platform::mapi::MapiBuffer<SPropValue> value;
    // `tag` must name an 8-bit string property, since the value is read through lpszA.
    if (FAILED(HrGetOneProp(object, tag, value.put())) || value->ulPropTag != tag)
      return std::nullopt;
    return std::string(value->Value.lpszA);
  }

  StoredAttachment stored(const std::string &subject, ULONG index = 0) {
    ComPtr<IMessage> message = openMessage(subject);
    // When the message is not found, openMessage has already recorded the failure and the caller
    // gets an all-default result.
    return message ? stored(message.get(), index) : StoredAttachment{};
  }
  // What attachment `index` of `message` holds.
  StoredAttachment stored(IMessage *message, ULONG index = 0) {
    StoredAttachment a;
    platform::mapi::MapiBuffer<SPropValue> flags;
    if (SUCCEEDED(HrGetOneProp(message, PR_MESSAGE_FLAGS, flags.put())))
      a.messageFlags = flags->Value.l;
    ComPtr<IAttach> attach;
    // `index` is passed on as the attachment number, not as a row of the attachment table.
    EXPECT_EQ(message->OpenAttach(index, nullptr, 0, attach.put()), S_OK);
    if (!attach)
      return a;
    a.fileName = stringProp(attach.get(), PR_ATTACH_FILENAME).value_or("");
    a.longName = stringProp(attach.get(), PR_ATTACH_LONG_FILENAME).value_or("");
    a.displayName = stringProp(attach.get(), PR_DISPLAY_NAME).value_or("");
    a.extension = stringProp(attach.get(), PR_ATTACH_EXTENSION).value_or("");
    a.mime = stringProp(attach.get(), PR_ATTACH_MIME_TAG);
    a.realName = stringProp(attach.get(), PR_ATT_REAL_NAME);
    platform::mapi::MapiBuffer<SPropValue> flag;
    if (SUCCEEDED(HrGetOneProp(attach.get(), PR_ATT_COMPRESSED, flag.put())) &&
        flag->ulPropTag == PR_ATT_COMPRESSED)
      a.flag = flag->Value.l;
    a.data = platform::mapi::testing::attachmentData(attach.get());
    return a;
  }

  // The archive's one member: its name and bytes (nullopt when it is not one plain file).
  std::optional<std::pair<std::string, std::string>> unzipped(const std::string &archive) {
    std::string zipPath = dir_.path() + "/check.zip";
    std::ofstream(zipPath, std::ios::binary | std::ios::trunc) << archive;
    int count = 0;
    // The count is checked first, so an archive with no member or with several gives nullopt, as
    // does one that cannot be read.
    if (platform::zipkit::unzipCount(zipPath, &count) != platform::zipkit::kKitOk || count != 1)
      return std::nullopt;
    platform::zipkit::MemberInfo info;
    if (platform::zipkit::unzipMemberInfo(zipPath, 0, &info) != platform::zipkit::kKitOk)
      return std::nullopt;
    std::string target = dir_.path() + "/check.out";
    // Removes the output of an earlier call, so the bytes read below can only come from this
    // extraction. A missing file is no error here.
    std::filesystem::remove(target);
    if (platform::zipkit::unzipToPath(zipPath, 0, target) != platform::zipkit::kKitOk)
      return std::nullopt;
    std::ifstream in(target, std::ios::binary);
    return std::pair{info.name, std::string(std::istreambuf_iterator<char>(in), {})};
  }

  std::string mapFile_;
  ObjectId inbox_ = 0;
  // Overwritten by each compressAlice call, so it describes the latest run only.
  CompressionStatistics stats_;
  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
};

} // namespace engine_test
