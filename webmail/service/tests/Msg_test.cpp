// webmail/service/tests/Msg_test.cpp - the message object in process, on the public store
//
// Messages in the public folder "Shared" are reached with Mailbox("/public/...") and
// their entry id; uploads are written with WriteBinaryToFile as a page does and attached
// with AttachWithCompressionMode; what was stored is read back through MAPI and the kit.

#include "webmail_fixture.h"

#include "common/ZipKitCommands.h"

#include "common/ProductTags.h"

#include "platform/base/base64.h"
#include "platform/base/win_error.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/tests/mapi_test_support.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"

#include <atomic>
#include <filesystem>
#include <span>
#include <thread>
#include <vector>

namespace {

using owatest::bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// A VT_BYREF|VT_VARIANT argument over a byte array, as pages pass form data.
struct ByteArgument {
  // `outer` holds the address of this object's own `inner`. A copied or moved ByteArgument would
  // still point into the old object, so build it in place and keep it alive until the call
  // returns.
  explicit ByteArgument(const std::string& bytes)
      : inner(Variant::fromBytes(std::span<const BYTE>(
            reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()))) {
    VariantInit(&outer);
    outer.vt = VT_BYREF | VT_VARIANT;
    outer.pvarVal = &inner;
  }
  // Owns the byte array; `outer` merely borrows it. A callee that changes the array through
  // `outer` changes what a test then reads here, which is how the AppendFormData test sees its
  // result.
  Variant inner;
  VARIANT outer;
};

// Byte i is (i * 7 + 3) % 251, so the bytes run 3, 10, 17 and so on and repeat after 251 bytes. A
// lost, moved or doubled piece therefore shows up in a comparison unless it is shifted by a
// multiple of 251, and the repetition lets the data compress well.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

struct StoredAttachment {
  std::string displayName, longName, fileName, realName, data;
  // Stays -1 when the property is missing, which keeps an unmarked attachment apart from one
  // marked 0 or 1.
  LONG compressed = -1;
  LONG method = -1;
};

class MsgTest : public owatest::OwaFixture {
protected:
  // The attachments of the message with entry id `hex`, read afresh.
  std::vector<StoredAttachment> stored(const std::string& hex) {
    // The tag is two hex digits per byte. A last odd digit is dropped by the loop condition, and
    // std::stoi throws on text that does not start with a hex digit.
    std::string id;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      id += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ULONG type = 0;
    ComPtr<IMessage> message;
    // Opens a separate IMessage on the fixture's store, so the result shows what was saved and not
    // what a CMsg still holds in memory. EXPECT is used because ASSERT returns without a value and
    // cannot stand in a function that returns one.
    EXPECT_EQ(publicStore_->OpenEntry(static_cast<ULONG>(id.size()),
                                      reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type,
                                      reinterpret_cast<LPUNKNOWN*>(message.put())),
              S_OK);
    std::vector<StoredAttachment> out;
    if (!message)
      return out;
    ComPtr<IMAPITable> table;
    EXPECT_EQ(message->GetAttachmentTable(0, table.put()), S_OK);
    // The attachment number is the one column needed: it is the key OpenAttach takes, and the
    // remaining properties are read from the opened attachment itself.
    SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                             nullptr, 0, &rows),
              S_OK);
    // `rows` stays null if the query fails, hence the test before cRows is read. The output keeps
    // the table's order, on which callers using attachments[0] or back() rely.
    for (ULONG r = 0; rows && r < rows->cRows; ++r) {
      ComPtr<IAttach> attachment;
      EXPECT_EQ(message->OpenAttach(static_cast<ULONG>(rows->aRow[r].lpProps[0].Value.l), nullptr,
                                    0, attachment.put()),
                S_OK);
      StoredAttachment a;
      // A missing property comes back as an empty string, so a caller cannot tell it from a stored
      // empty one. The value is copied into `result` before the buffer is freed; on failure the
      // pointer is still null, which MAPIFreeBuffer accepts.
      auto text = [&](ULONG tag) {
        LPSPropValue value = nullptr;
        std::string result;
        if (SUCCEEDED(HrGetOneProp(attachment.get(), tag, &value)))
          result = value->Value.lpszA;
        MAPIFreeBuffer(value);
        return result;
      };
      // Same pattern as `text` for long values, with -1 standing for a property that could not be
      // read.
      auto number = [&](ULONG tag) {
        LPSPropValue value = nullptr;
        LONG result = -1;
        if (SUCCEEDED(HrGetOneProp(attachment.get(), tag, &value)))
          result = value->Value.l;
        MAPIFreeBuffer(value);
        return result;
      };
      a.displayName = text(PR_DISPLAY_NAME);
      a.longName = text(PR_ATTACH_LONG_FILENAME);
      a.fileName = text(PR_ATTACH_FILENAME);
      a.realName = text(PR_ATT_REAL_NAME);
      a.compressed = number(PR_ATT_COMPRESSED);
      a.method = number(PR_ATTACH_METHOD);
      a.data = platform::mapi::testing::attachmentData(attachment.get());
      out.push_back(a);
    }
    // FreeProws releases the property array of each row along with the row set; MAPIFreeBuffer on
    // the set alone would leak those arrays.
    if (rows)
      FreeProws(rows);
    return out;
  }

  // Passes the whole of `bytes`: the start position is 1-based, so 1 with the full size covers
  // everything. The HRESULT is returned unchecked because some tests expect the upload to be
  // refused.
  HRESULT upload(CMsg* msg, const std::string& name, const std::string& bytes) {
    ByteArgument data(bytes);
    return msg->WriteBinaryToFile(0, bstr(name), data.outer, 1, static_cast<LONG>(bytes.size()));
  }

  // The source file carries the member name on disk because the archive takes its member's name
  // from it. The temporary stream closes at the end of its statement, so the bytes are on disk
  // before ZipOneFile reads them.
  std::string zipOf(const std::string& memberName, const std::string& bytes) {
    std::string source = path(memberName);
    std::ofstream(source, std::ios::binary) << bytes;
    std::string archive = path(memberName + ".made.zip");
    EXPECT_EQ(ZipOneFile(source, archive), 0);
    return owatest::readFile(archive);
  }

  // `memberName` must not be null; it receives the name recorded in the archive. The folder is
  // made before the extraction and removed after it, so a file from one check cannot be mistaken
  // for the result of the next.
  std::string unzipped(const std::string& archiveBytes, std::string* memberName) {
    std::string archive = path("check.zip");
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << archiveBytes;
    EXPECT_EQ(ZUGetName(archive, *memberName), 0);
    std::filesystem::create_directories(path("check"));
    std::string extracted;
    EXPECT_EQ(UnzipOneFile(archive, path("check"), extracted), 0);
    std::string bytes = owatest::readFile(extracted);
    std::filesystem::remove_all(path("check"));
    return bytes;
  }

  // An archive of testdata/webmail/hostile_zip.py.
  std::string hostileZip(const std::string& kind) {
    std::string archive = path(kind + ".zip");
    platform::win::ProcessStart start;
    start.arguments = {"/usr/bin/python3", PLIM_SOURCE_DIR "/testdata/webmail/hostile_zip.py",
                       kind, archive};
    // The exit code is looked at only when the process ran, since value() has nothing to give
    // otherwise. A failure is reported with the kind, and the helper still returns whatever the
    // archive path holds.
    auto made = platform::win::runProcess(start, 60000);
    EXPECT_TRUE(made.ok() && made.value().exitCode == 0) << kind;
    return owatest::readFile(archive);
  }

  // Takes over the BSTR and frees it after converting it to UTF-8. The caller must not use or free
  // the pointer afterwards.
  std::string bstrText(BSTR text) {
    std::string result = platform::com::wideToUtf8(platform::com::bstrView(text));
    SysFreeString(text);
    return result;
  }
};

// One CMsg is used throughout: first without a session, where Ping answers and the store methods
// fail, then with the session set again. The second half shows that the object does not hold on to
// its early failures.
TEST_F(MsgTest, StoreMethodsAnswerFailUntilTheGlobalSessionExistsAndPingAlwaysWorks) {
  std::string tag = addMessage(owatest::messageLayout("one"));
  ComPtr<CMsg> early(new CMsg());
  Module().ClearSession();
  EXPECT_EQ(early->Ping(), S_OK);
  EXPECT_EQ(early->Mailbox(0, bstr("/public/")), E_FAIL) << "no public store yet";
  EXPECT_EQ(early->Message(0, bstr(tag)), E_FAIL);
  // Starts at a value no count can have, although what is checked here is the result code and the
  // trace line.
  LONG count = -1;
  EXPECT_EQ(early->get_GetAttachmentCount(0, &count), E_FAIL);
  EXPECT_NE(traced().find("get_GetAttachmentCount ABORT due to mbox not ready"), std::string::npos);

  // The failed Mailbox("*") remembered nothing: once the store exists the same call opens it.
  ComPtr<IMsgStore> own;
  // The test opens a private store itself and hands it over with the fixture's session and public
  // store, which ClearSession took from the module but not from the fixture.
  ASSERT_EQ(HrOpenExchangePrivateStore(session_.get(), own.put()), S_OK);
  Module().SetSession(session_, own, publicStore_);
  EXPECT_EQ(early->Mailbox(0, bstr("*")), S_OK);
  EXPECT_EQ(early->Message(0, bstr(tag)), S_OK);
}

TEST_F(MsgTest, ListsNamesEncodedForHtmlWithSizeSuffixes) {
  platform::mapi::MessageLayout layout = owatest::messageLayout("names");
  // The four attachments cover a long name that wins over the short one, characters HTML reserves,
  // no name at all, and characters outside Latin-1. The last argument, where given, is the size
  // the attachment reports.
  layout.attachments = {
      owatest::attachmentLayout("short.txt", "caf\xC3\xA9 menu.txt", ""),
      owatest::attachmentLayout("a.txt", "<b>&\"'.txt", "", 1024),
      owatest::attachmentLayout("", "", "", 1500),
      owatest::attachmentLayout("x.doc", "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xE6\x96\x87.doc",
                                "", 10),
  };
  ComPtr<CMsg> msg = openMsg(addMessage(layout));
  LONG count = 0;
  ASSERT_EQ(msg->get_GetAttachmentCount(0, &count), S_OK);
  EXPECT_EQ(count, 4);
  // The word in slot 1 is what the suffix shows after the size when its flag is 1, as in "(1K
  // compressed)". Slot 2 is refused.
  ASSERT_EQ(msg->SetWord(0, 1, bstr("compressed")), S_OK);
  EXPECT_EQ(msg->SetWord(0, 2, bstr("other")), E_FAIL);
  struct Case {
    LONG index;
    const char* name;
    const char* plainSuffix;
    const char* compressedSuffix;
  } cases[] = {
      {1, "caf&#233; menu.txt", "(1K)", "(1K compressed)"},
      {2, "&lt;b&gt;&amp;&quot;&#39;.txt", "(2K)", "(2K compressed)"},
      {3, "[Unknown]", "(2K)", "(2K compressed)"},
      {4, "&#1086;&#1090;&#1095;&#1105;&#1090; &#25991;.doc", "(1K)", "(1K compressed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    BSTR text = nullptr;
    ASSERT_EQ(msg->get_GetAttachmentName(0, c.index, &text), S_OK);
    EXPECT_EQ(bstrText(text), c.name);
    // Asked again (from the cache), the name is not encoded twice.
    ASSERT_EQ(msg->get_GetAttachmentName(0, c.index, &text), S_OK);
    EXPECT_EQ(bstrText(text), c.name);
    ASSERT_EQ(msg->get_GetAttachmentSuffix(0, c.index, 0, &text), S_OK);
    EXPECT_EQ(bstrText(text), c.plainSuffix);
    ASSERT_EQ(msg->get_GetAttachmentSuffix(0, c.index, 1, &text), S_OK);
    EXPECT_EQ(bstrText(text), c.compressedSuffix);
  }
  // Attachment indexes run from 1 to the count. With four attachments, 0 and 5 are the nearest
  // values outside, and both reading and deleting must refuse them.
  for (LONG index : {0, 5, -1}) {
    BSTR text = nullptr;
    EXPECT_EQ(msg->get_GetAttachmentName(0, index, &text), E_FAIL) << index;
    EXPECT_EQ(msg->DeleteAttachment(0, index), E_FAIL) << index;
  }
}

TEST_F(MsgTest, AttachesInTheModeTheTableGives) {
  const std::string plain = patterned(5000);
  // `current` is the form the upload arrives in and `requested` the form wanted: N for plain, Z
  // for an archive. `size` is the size the caller declares, not the size of the bytes sent.
  struct Case {
    const char* why;
    const char* current;
    const char* requested;
    const char* originalName;
    LONG size;
    bool uploadIsZip;
    HRESULT result;
    const char* storedName; // empty: nothing attached
    LONG compressed;
    // The size rows always upload 5000 bytes and vary the declared size: 1023 stays plain while
    // 1024 is compressed. The same limit explains the two lower-case rows: at 1000 the file is
    // kept plain and "z" is never refused, at 5000 it is. A name already ending in .zip, in
    // whatever case, is not compressed again.
    bool storedIsZip;
  } cases[] = {
      {"compressing", "N", "Z", "notes.txt", 5000, false, S_OK, "notes.ZIP", 1, true},
      {"E is Z", "N", "E", "notes.txt", 5000, false, S_OK, "notes.ZIP", 1, true},
      {"under 1K", "N", "Z", "notes.txt", 1023, false, S_OK, "notes.txt", 0, false},
      {"1K is compressed", "N", "Z", "notes.txt", 1024, false, S_OK, "notes.ZIP", 1, true},
      {"no extension", "N", "Z", "README", 5000, false, S_OK, "README.ZIP", 1, true},
      {"banned extension", "N", "Z", "a.yqk", 5000, false, S_OK, "a.yqk", 0, false},
      {"a .zip name", "N", "Z", "held.Zip", 5000, false, S_OK, "held.Zip", 0, false},
      {"kept as is", "N", "N", "notes.txt", 5000, false, S_OK, "notes.txt", 0, false},
      {"archive kept", "Z", "Z", "notes.txt", 5000, true, S_OK, "notes.ZIP", 1, true},
      {"archive of a .zip name unpacked", "Z", "Z", "data.zip", 5000, true, S_OK, "data.zip", 0,
       false},
      {"decompressing", "Z", "N", "notes.txt", 5000, true, S_OK, "notes.txt", 0, false},
      {"lower-case request", "N", "z", "notes.txt", 5000, false, E_FAIL, "", 0, false},
      {"lower-case request, small", "N", "z", "notes.txt", 1000, false, S_OK, "notes.txt", 0,
       false},
      {"unknown current mode", "X", "N", "notes.txt", 5000, false, E_FAIL, "", 0, false},
      {"unknown required mode", "Z", "Q", "notes.txt", 5000, true, E_FAIL, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new message for each row, so that whatever stored() finds was attached by this row alone.
    std::string tag = addMessage(owatest::messageLayout(c.why));
    ComPtr<CMsg> msg = openMsg(tag);
    // The archive sent under the name data.zip holds inner.bin. Unpacking must store that member's
    // bytes and still keep the name data.zip.
    std::string member = std::string(c.originalName) == "data.zip" ? "inner.bin" : c.originalName;
    std::string bytes = c.uploadIsZip ? zipOf(member, plain) : plain;
    ASSERT_EQ(upload(msg.get(), "upload.bin", bytes), S_OK);
    EXPECT_EQ(msg->AttachWithCompressionMode(0, bstr("upload.bin"), bstr(c.originalName), c.size,
                                             bstr(c.current), bstr(c.requested)),
              c.result);
    std::vector<StoredAttachment> attachments = stored(tag);
    // An empty storedName marks a refused row: the call must fail and also leave the message
    // without an attachment.
    if (!*c.storedName) {
      EXPECT_TRUE(attachments.empty());
      continue;
    }
    ASSERT_EQ(attachments.size(), 1u);
    const StoredAttachment& a = attachments[0];
    EXPECT_EQ(a.displayName, c.storedName);
    EXPECT_EQ(a.longName, c.storedName);
    EXPECT_EQ(a.fileName, c.storedName);
    // The real name keeps what the caller gave even where the stored names changed, for example
    // notes.txt beside notes.ZIP. get_GetAttachmentOriginalName later depends on this property.
    EXPECT_EQ(a.realName, c.originalName);
    EXPECT_EQ(a.compressed, c.compressed);
    EXPECT_EQ(a.method, ATTACH_BY_VALUE);
    // The archive is unpacked and its content compared, since the bytes of the archive itself
    // depend on the zip tool.
    if (c.storedIsZip) {
      std::string name;
      EXPECT_EQ(unzipped(a.data, &name), plain) << "the archive gives back the upload";
      EXPECT_EQ(name, member);
    } else {
      EXPECT_EQ(a.data, plain);
    }
  }
}

TEST_F(MsgTest, EveryCallRemovesTheUploadAndItsWorkFolders) {
  std::string tag = addMessage(owatest::messageLayout("cleanup"));
  ComPtr<CMsg> msg = openMsg(tag);
  // "Z" takes the path that succeeds and "Q" one that is refused for an unknown mode. The result
  // is ignored on purpose because the clean-up must happen either way.
  for (const char* requested : {"Z", "Q"}) {
    ASSERT_EQ(upload(msg.get(), "up.bin", patterned(4000)), S_OK);
    msg->AttachWithCompressionMode(0, bstr("up.bin"), bstr("f.txt"), 4000, bstr("N"),
                                   bstr(requested));
    std::vector<std::string> left;
    // Folders directly below AttachmentCache may stay, as they belong to the message objects.
    // Anything else, a file at any depth or a folder further down, counts as left over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path("AttachmentCache")))
      if (!entry.is_directory() || entry.path().parent_path() != path("AttachmentCache"))
        left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << requested << ": " << (left.empty() ? "" : left.front());
  }
  // Masks out the owner's bits and expects nothing to remain, so any right for the group or for
  // others fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(path("AttachmentCache")))
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << "the object's folder is private";
}

TEST_F(MsgTest, HostileNamesAndArchivesFailCleanlyAndWriteNothingOutside) {
  std::string tag = addMessage(owatest::messageLayout("hostile"));
  ComPtr<CMsg> msg = openMsg(tag);
  // Covers both kinds of path separator, a drive colon, the two dot names and the empty name.
  // Writing and deleting must apply the same rule, or a name refused by one could still reach a
  // file through the other.
  for (const char* name : {"../escape.txt", "..", ".", "a/b", "a\\b", "c:x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(upload(msg.get(), name, "bytes"), E_INVALIDARG);
    EXPECT_EQ(msg->DeleteFile(0, bstr(name)), E_INVALIDARG);
  }
  // The upload itself is valid here, so the E_INVALIDARG that follows can only come from the path
  // in the original name.
  ASSERT_EQ(upload(msg.get(), "ok.bin", patterned(3000)), S_OK);
  EXPECT_EQ(msg->AttachWithCompressionMode(0, bstr("ok.bin"), bstr("../../evil.txt"), 3000,
                                           bstr("N"), bstr("Z")),
            E_INVALIDARG);

  // Archives a page may upload as "Z" and ask to have unpacked.
  for (const char* kind : {"slip", "two", "link", "bomb"}) {
    SCOPED_TRACE(kind);
    std::string archive = path(std::string(kind) + ".zip");
    platform::win::ProcessStart start;
    start.arguments = {"/usr/bin/python3", PLIM_SOURCE_DIR "/testdata/webmail/hostile_zip.py", kind,
                       archive};
    auto made = platform::win::runProcess(start, 30000);
    ASSERT_TRUE(made.ok() && made.value().exitCode == 0) << kind;
    ASSERT_EQ(upload(msg.get(), "hostile.zip", owatest::readFile(archive)), S_OK);
    HRESULT hr = msg->AttachWithCompressionMode(0, bstr("hostile.zip"), bstr("report.txt"), 4000,
                                                bstr("Z"), bstr("N"));
    // Searches the whole test folder, the cache included, so a member left behind in a work folder
    // is reported as well. The message below calls front() on the list, which is fine because a
    // streamed operand is evaluated only when the expectation fails.
    std::vector<std::string> outside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename() == "escaped.txt" || entry.path().filename() == "link.txt" ||
          entry.path().filename() == "bomb.txt" || entry.path().filename() == "one.txt")
        outside.push_back(entry.path().string());
    EXPECT_TRUE(outside.empty()) << outside.front();
    if (std::string(kind) == "slip") {
      // The member is reduced to its base name and extracted inside the work folder.
      EXPECT_TRUE(hr == S_OK || hr == E_FAIL);
    } else {
      EXPECT_EQ(hr, E_FAIL);
    }
  }
  // "two", "link" and "bomb" must fail, and the refused original name attached nothing, which
  // leaves "slip" as the single call that may add an attachment.
  size_t attached = stored(tag).size();
  EXPECT_LE(attached, 1u) << "only the reduced slip member can have been attached";
}

// A range is a 1-based start and a length, and must satisfy start - 1 + length <= size. No mailbox
// or message is opened, as neither method needs one.
TEST_F(MsgTest, CallerRangesOutsideTheDataAreRefused) {
  ComPtr<CMsg> msg(new CMsg());
  // The explicit length of 10 is needed because the text contains zero bytes; without it the
  // string would end after "h".
  const std::string text("h\0e\0l\0l\0o\0", 10); // "hello" in UTF-16LE
  struct Case {
    LONG start, length;
    HRESULT expected;
    // With five units, start 6 and length 0 is the empty range just past the end and is allowed,
    // while start 7 is not. The row with 0x7FFFFFFF makes start + length too large for a LONG, so
    // the check must not be fooled by a wrapped sum.
    const char* converted;
  } cases[] = {
      {1, 5, S_OK, "hello"},   {2, 3, S_OK, "ell"},    {5, 1, S_OK, "o"},
      {6, 0, S_OK, ""},        {0, 1, E_INVALIDARG, nullptr}, {1, -1, E_INVALIDARG, nullptr},
      {5, 2, E_INVALIDARG, nullptr}, {7, 0, E_INVALIDARG, nullptr},
      {1, 0x7FFFFFFF, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.length));
    ByteArgument data(text);
    BSTR out = nullptr;
    EXPECT_EQ(msg->ConvertBinaryToString(0, data.outer, c.start, c.length, &out), c.expected);
    if (c.converted) {
      EXPECT_EQ(bstrText(out), c.converted);
    }
    // The same ranges in bytes for WriteBinaryToFile (twice the characters fit).
    ByteArgument bytes(text.substr(0, 5));
    EXPECT_EQ(msg->WriteBinaryToFile(0, bstr("range.bin"), bytes.outer, c.start, c.length),
              c.expected);
  }
  ByteArgument bytes("abcdef");
  // Start 2 and length 3 of "abcdef" select "bcd", which confirms the 1-based start in the bytes
  // on disk and not just in the result code.
  ASSERT_EQ(msg->WriteBinaryToFile(0, bstr("range.bin"), bytes.outer, 2, 3), S_OK);
  std::string written;
  // The object's folder inside the cache has a name the test does not know, so the file is looked
  // up by its own name at any depth.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path("AttachmentCache")))
    if (entry.path().filename() == "range.bin")
      written = owatest::readFile(entry.path().string());
  EXPECT_EQ(written, "bcd");
}

TEST_F(MsgTest, AppendFormDataJoinsByteArraysAndRefusesOtherTypes) {
  ComPtr<CMsg> msg(new CMsg());
  ByteArgument first("abc"), second("defg");
  ASSERT_EQ(msg->AppendFormData(0, first.outer, second.outer), S_OK);
  // Fetched after the call, because the joined data is found in the first argument's array and
  // that array may have been replaced. The element count is asserted before seven bytes are read
  // from pvData.
  SAFEARRAY* array = first.inner.parray;
  ASSERT_EQ(array->rgsabound[0].cElements, 7u);
  EXPECT_EQ(std::string(static_cast<const char*>(array->pvData), 7), "abcdefg");

  // A number passed by reference has the right outer type and the wrong inner one, so the refusal
  // must come from looking through the reference.
  Variant number(LONG(5));
  VARIANT wrong;
  VariantInit(&wrong);
  wrong.vt = VT_BYREF | VT_VARIANT;
  wrong.pvarVal = &number;
  ByteArgument untouched("xy");
  EXPECT_EQ(msg->AppendFormData(0, untouched.outer, wrong), E_FAIL);
  EXPECT_EQ(msg->AppendFormData(0, wrong, untouched.outer), E_FAIL);
  EXPECT_EQ(msg->AppendFormData(0, untouched.inner, untouched.outer), E_FAIL) << "not by reference";
  // Still two elements after three refused calls: the types are checked before anything is
  // appended, even where the first argument alone was acceptable.
  EXPECT_EQ(untouched.inner.parray->rgsabound[0].cElements, 2u);
}

TEST_F(MsgTest, OriginalNamesFromMarksOrTheArchive) {
  const std::string archive = zipOf("inside.doc", patterned(3000));
  platform::mapi::MessageLayout layout = owatest::messageLayout("originals");
  layout.attachments = {
      owatest::attachmentLayout("m.ZIP", "m.ZIP", "not even an archive"),
      owatest::attachmentLayout("x.zip", "x.zip", archive),
      owatest::attachmentLayout("x.doc", "x.doc", archive),
      owatest::attachmentLayout("slip.zip", "slip.zip", hostileZip("slip")),
      owatest::attachmentLayout("two.zip", "two.zip", hostileZip("two")),
      owatest::attachmentLayout("n.zip", "n.zip", zipOf("\xE6\x96\x87.txt", patterned(2000))),
  };
  // Marks the first attachment with a real name and the compressed flag. Its data is no archive at
  // all, so a right answer for it can only come from the marks.
  layout.attachments[0].props = {platform::mapi::makeString(PR_ATT_REAL_NAME, "r\xC3\xA9port.doc"),
                                 platform::mapi::makeLong(PR_ATT_COMPRESSED, 1)};
  const std::string tag = addMessage(layout);
  // Each row is asked of two objects, one with a working cache and one without. Rows 1 and 3 give
  // the same answer in both, which shows they are settled without unpacking anything; the archives
  // need the cache and fail without it.
  struct Case {
    LONG index;
    const char* why;
    HRESULT result;        // with a writable cache
    const char* name;
    HRESULT resultNoCache; // with a cache that cannot be made
  } cases[] = {
      {1, "marked: the mark's name, the data never read", S_OK, "r&#233;port.doc", S_OK},
      {2, "unmarked archive: its member", S_OK, "inside.doc", E_FAIL},
      {3, "not a .zip name", S_OK, "", S_OK},
      // A member no extraction gives ("../../escaped.txt") is no inner name.
      {4, "member that cannot be extracted", S_OK, "", E_FAIL},
      {5, "two members", S_OK, "", E_FAIL},
      {6, "a member named outside code page 1252", S_OK, "&#25991;.txt", E_FAIL},
      {9, "no such attachment", E_FAIL, "", E_FAIL},
  };
  // Opened before the cache folder is changed, so this object keeps the working folder while
  // `noCache`, opened afterwards, gets the impossible one. Swapping the two steps would break the
  // first column of results.
  ComPtr<CMsg> msg = openMsg(tag);
  // The cache folder below a plain file cannot be made, even by root.
  std::ofstream(path("plain-file")) << "x";
  Module().cacheFolder = path("plain-file") + "/AttachmentCache";
  ComPtr<CMsg> noCache = openMsg(tag);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    BSTR name = nullptr;
    ASSERT_EQ(msg->get_GetAttachmentOriginalName(0, c.index, &name), c.result);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(bstrText(name), c.name);
    }
    name = nullptr;
    ASSERT_EQ(noCache->get_GetAttachmentOriginalName(0, c.index, &name), c.resultNoCache);
    if (SUCCEEDED(c.resultNoCache)) {
      EXPECT_EQ(bstrText(name), c.name);
    }
  }
}

TEST_F(MsgTest, AnArchiveUnpacksToNoMoreThanTheDeclaredSize) {
  // The content is 250 << 20 = 262144000 bytes, far more than the archive's own size, so a limit
  // on the size of the upload alone would not catch it.
  const std::string bomb = hostileZip("inflate"); // about 255 KB of 250 MiB of zeros
  ASSERT_LT(bomb.size(), 300u * 1024);
  const std::string plain = patterned(5000);
  const std::string honest = zipOf("notes.txt", plain);
  platform::mapi::MessageLayout holding = owatest::messageLayout("holding");
  // Reports 10 MiB without carrying any data, which is enough to count toward what the message
  // holds.
  holding.attachments = {owatest::attachmentLayout("held.bin", "", "", 10u << 20)};
  struct Case {
    const char* why;
    const std::string* upload;
    LONG declared;
    bool fullMessage; // the message already holds 10 MiB
    HRESULT result;
  } cases[] = {
      {"a bomb declared as 5000 bytes", &bomb, 5000, false, E_FAIL},
      {"a bomb declared one byte short", &bomb, (250 << 20) - 1, false, E_FAIL},
      {"a bomb declared whole, past the message's total", &bomb, 250 << 20, true, E_FAIL},
      {"an archive declared smaller than it is", &honest, 4999, false, E_FAIL},
      {"an archive as declared", &honest, 5000, false, S_OK},
      {"an archive as declared, beside what the message holds", &honest, 5000, true, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    platform::mapi::MessageLayout layout = c.fullMessage ? holding : owatest::messageLayout("");
    layout.subject = c.why;
    const std::string tag = addMessage(layout);
    // One for the message that already holds an attachment, otherwise none. Comparing against it
    // shows that a refused archive added nothing.
    const size_t before = stored(tag).size();
    ComPtr<CMsg> msg = openMsg(tag);
    ASSERT_EQ(upload(msg.get(), "up.zip", *c.upload), S_OK);
    EXPECT_EQ(msg->AttachWithCompressionMode(0, bstr("up.zip"), bstr("notes.txt"), c.declared,
                                             bstr("Z"), bstr("N")),
              c.result);
    std::vector<StoredAttachment> after = stored(tag);
    ASSERT_EQ(after.size(), before + (SUCCEEDED(c.result) ? 1 : 0));
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(after.back().data, plain);
    }
    // Nothing of a refused archive is left in the cache either.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path("AttachmentCache")))
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(MsgTest, AnUploadInPiecesJoinsInOrderAndRefusesGapsAndOverlaps) {
  const std::string bytes = patterned(10000);
  // `offset` is what the caller claims, while `from` and `count` choose the bytes really sent.
  // Keeping them apart lets a row claim a wrong place for valid data.
  struct Piece {
    LONG offset;
    size_t from, count; // of `bytes`
    HRESULT result;
  };
  struct Case {
    const char* why;
    std::vector<Piece> pieces;
    const char* file; // the upload's name
    size_t joined;    // bytes of `bytes` the file holds after the pieces
  } cases[] = {
      {"three pieces in order", {{0, 0, 4000, S_OK}, {4000, 4000, 4000, S_OK}, {8000, 8000, 2000, S_OK}},
       "a.bin", 10000},
      {"a gap", {{0, 0, 4000, S_OK}, {5000, 5000, 1000, E_INVALIDARG}}, "b.bin", 4000},
      {"an overlap", {{0, 0, 4000, S_OK}, {3000, 3000, 1000, E_INVALIDARG}}, "c.bin", 4000},
      {"a first piece at an offset", {{10, 0, 10, E_INVALIDARG}}, "d.bin", 0},
      {"a negative offset", {{0, 0, 10, S_OK}, {-1, 0, 10, E_INVALIDARG}}, "e.bin", 10},
      {"past the upload cap", {{0, 0, 10, S_OK}, {0x7FFFFFF0, 0, 100, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)}},
       "f.bin", 10},
      {"offset 0 starts the file again", {{0, 0, 4000, S_OK}, {0, 0, 100, S_OK}}, "g.bin", 100},
  };
  std::string tag = addMessage(owatest::messageLayout("pieces"));
  ComPtr<CMsg> msg = openMsg(tag);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const Piece& p : c.pieces) {
      ByteArgument data(bytes.substr(p.from, p.count));
      EXPECT_EQ(msg->WriteBinaryToFileAt(0, bstr(c.file), data.outer, 1,
                                         static_cast<LONG>(p.count), p.offset),
                p.result)
          << p.offset;
    }
    // The first piece was refused, so there is no upload to attach.
    if (c.joined == 0)
      continue;
    // Attaching is how the joined file is read back. The declared 500 does not match the real
    // sizes and, with N to N, does not shorten what is stored.
    ASSERT_EQ(msg->AttachWithCompressionMode(0, bstr(c.file), bstr(c.file), 500, bstr("N"),
                                             bstr("N")),
              S_OK);
    EXPECT_EQ(stored(tag).back().data, bytes.substr(0, c.joined));
  }
}

TEST_F(MsgTest, ParallelAttachesToOneMessageAllLand) {
  const std::string tag = addMessage(owatest::messageLayout("parallel"));
  constexpr int kPages = 8;
  std::vector<ComPtr<CMsg>> pages;
  for (int i = 0; i < kPages; ++i)
    pages.push_back(openMsg(tag)); // every page opened the message as it was
  // E_PENDING marks a page that never reported, so it cannot pass for a success.
  std::vector<HRESULT> results(kPages, E_PENDING);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it. Each thread uses its own CMsg
  // and writes its own element of `results`, neither vector is resized meanwhile, and the results
  // are read after the joins, so no lock is needed here.
  for (int i = 0; i < kPages; ++i)
    threads.emplace_back([&, i] {
      const std::string name = "page" + std::to_string(i) + ".txt";
      // The name in front makes the content differ from page to page. Only the first 3000 bytes
      // are sent, so the tail of the pattern is cut off by the length of the name.
      ByteArgument data(name + patterned(3000));
      HRESULT hr = pages[i]->WriteBinaryToFile(0, bstr(name), data.outer, 1, 3000);
      if (SUCCEEDED(hr))
        hr = pages[i]->AttachWithCompressionMode(0, bstr(name), bstr(name), 3000, bstr("N"),
                                                 bstr(i % 2 ? "Z" : "N"));
      results[i] = hr;
    });
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < kPages; ++i)
    EXPECT_EQ(results[i], S_OK) << "page " << i;
  std::vector<StoredAttachment> attached = stored(tag);
  EXPECT_EQ(attached.size(), static_cast<size_t>(kPages));
  // And a page that deletes meanwhile works on the message as saved.
  EXPECT_EQ(pages[0]->DeleteAttachment(0, 1), S_OK);
  EXPECT_EQ(stored(tag).size(), static_cast<size_t>(kPages - 1));
}

TEST_F(MsgTest, ACorrectedSmartSettingsFileIsUsedAtTheNextCall) {
  platform::mapi::MessageLayout layout = owatest::messageLayout("smart again");
  platform::mapi::RecipientLayout to;
  to.who = "alice";
  layout.recipients = {to};
  ComPtr<CMsg> msg = openMsg(addMessage(layout));
  const std::string compDb = path("CompDB.qarv");
  Module().SetCompDbPath(compDb);
  struct Case {
    const char* why;
    const char* mixedMode;
    HRESULT result;
  } cases[] = {
      {"a bad file", "", E_FAIL},
      {"the file corrected", "n", S_OK},
      {"bad again", "q", E_FAIL},
      {"and corrected again", "z", S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The temporary stream is closed at the end of the statement, so the new content is complete
    // on disk before the call below reads it.
    std::ofstream(compDb, std::ios::trunc) << "[Settings]\nSmartAddressTypes=z\nSmartMixedMode="
                                           << c.mixedMode << "\n";
    BSTR mode = nullptr;
    EXPECT_EQ(msg->get_GetSmartFromMessage(0, &mode), c.result);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(bstrText(mode), "Z");
    }
  }
}

TEST_F(MsgTest, DeleteAttachmentRemovesTheOneAtTheIndex) {
  platform::mapi::MessageLayout layout = owatest::messageLayout("delete");
  layout.attachments = {owatest::attachmentLayout("a.txt", "", "a"), owatest::attachmentLayout("b.txt", "", "b")};
  std::string tag = addMessage(layout);
  ComPtr<CMsg> msg = openMsg(tag);
  BSTR name = nullptr;
  // Asks for the name before deleting so that the names are already cached; otherwise the later
  // check could pass without a reset.
  ASSERT_EQ(msg->get_GetAttachmentName(0, 1, &name), S_OK);
  // Called only to free the string; the text is not needed.
  bstrText(name);
  ASSERT_EQ(msg->DeleteAttachment(0, 1), S_OK);
  ASSERT_EQ(msg->get_GetAttachmentName(0, 1, &name), S_OK);
  EXPECT_EQ(bstrText(name), "b.txt") << "the cache was reset";
  std::vector<StoredAttachment> left = stored(tag);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].data, "b");
}

TEST_F(MsgTest, MessageOpensOnlyMessagesByHexOrBase64Tags) {
  std::string tag = addMessage(owatest::messageLayout("tags"));
  ComPtr<CMsg> msg(new CMsg());
  ASSERT_EQ(msg->Mailbox(0, bstr("/public/")), S_OK);
  std::string id;
  for (size_t i = 0; i + 1 < tag.size(); i += 2)
    id += static_cast<char>(std::stoi(tag.substr(i, 2), nullptr, 16));
  // The raw entry id in Base64 is accepted by the same method that takes hex tags.
  EXPECT_EQ(msg->Message(0, bstr(platform::base64Encode(id))), S_OK) << "Base64 after hex fails";
  // Message2 expects one extra character at each end of the id, here "<" and ">". The two bytes
  // "ab" leave no room for an id between them and are refused as an argument.
  EXPECT_EQ(msg->Message2(0, bstr(platform::base64Encode("<" + id + ">"))), S_OK);
  EXPECT_EQ(msg->Message2(0, bstr(platform::base64Encode("ab"))), E_INVALIDARG);

  // The folder's own entry id names no message.
  platform::com::ComPtr<IMAPIFolder> root;
  ASSERT_EQ(HrOpenExchangePublicFolders(publicStore_.get(), root.put()), S_OK);
  ULONG size = 0;
  LPENTRYID folder = nullptr;
  ASSERT_EQ(HrMAPIFindFolder(root.get(), "Shared", &size, &folder), S_OK);
  // The id is copied into the hex string before its MAPI buffer is freed.
  std::string folderHex = owatest::hexOf(std::string(reinterpret_cast<char*>(folder), size));
  MAPIFreeBuffer(folder);
  EXPECT_TRUE(FAILED(msg->Message(0, bstr(folderHex))));
  LONG count = 0;
  // A message was open before the folder's id was tried. The failed call must not leave that one
  // in place, or later calls would act on a message the caller did not ask for.
  EXPECT_EQ(msg->get_GetAttachmentCount(0, &count), E_FAIL) << "no message is open";
}

TEST_F(MsgTest, ServerForConfigTakesOnlyConfiguredServers) {
  ComPtr<CMsg> msg(new CMsg());
  // Besides an unknown name, the list holds values that would change the path built from the
  // server name: dots, both separators, a drive colon and nothing at all. The refusals come first
  // because they are checked against a path that is still empty.
  for (const char* server : {"OTHER", "..", "SRV1\\..\\x", "SRV1/x", "c:", ""}) {
    EXPECT_EQ(msg->ServerForConfig(0, bstr(server), VARIANT_FALSE), E_INVALIDARG) << server;
    EXPECT_TRUE(Module().CompDbPath().empty()) << server;
  }
  // The server is accepted as "srv1" here and as "SRV1" below, so the comparison ignores case, and
  // the path keeps the spelling the caller used.
  EXPECT_EQ(msg->ServerForConfig(0, bstr("srv1"), VARIANT_FALSE), S_OK);
  EXPECT_EQ(Module().CompDbPath(), "\\\\srv1\\Add-ins\\Tessaly\\CompDB.qarv");
  // In process (the service itself) counts as an administrator: the switch is made.
  HKEY key = nullptr;
  // RegCreateKeyA opens the key if it exists and creates it if not, so the test does not depend on
  // what ran before. The handle is closed at once, as only the key's presence matters.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kServiceKeyPath, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(msg->ServerForConfig(0, bstr("SRV1"), VARIANT_TRUE), S_OK);
  // The default passed is 0, so reading 1 proves the value was really written by the call with
  // VARIANT_TRUE.
  EXPECT_EQ(CPnOWAServiceModule::GetProfileInt(kParametersSection, kTraceValue, 0), 1);
  // Sets tracing to the fixture's own trace file again after the switch made above.
  SetTraceMode("flushed", 5, traceFile_.c_str());
}

} // namespace

namespace {

// Asks the same object for the mode before and after a message is open: first a failure, then "Z",
// with no settings file named by this test.
TEST_F(MsgTest, SmartModeWithoutSettingsCompressesForEveryRecipient) {
  platform::mapi::MessageLayout layout = owatest::messageLayout("smart");
  platform::mapi::RecipientLayout to;
  to.who = "alice";
  layout.recipients = {to};
  ComPtr<CMsg> msg(new CMsg());
  BSTR mode = nullptr;
  EXPECT_EQ(msg->get_GetSmartFromMessage(0, &mode), E_FAIL) << "no message yet";
  ASSERT_EQ(msg->Mailbox(0, bstr("*")), S_OK);
  ASSERT_EQ(msg->Message(0, bstr(addMessage(layout))), S_OK);
  ASSERT_EQ(msg->get_GetSmartFromMessage(0, &mode), S_OK);
  EXPECT_EQ(platform::com::wideToUtf8(platform::com::bstrView(mode)), "Z")
      << "SmartAddressTypes defaults to \"z\" in this service";
  // bstrView only looks at the string, so it has to be freed here, and not before the expectation
  // above has used it.
  SysFreeString(mode);
}

} // namespace
