// fuzz/attachment_marks.cpp - the marks and names of a received attachment
//
// Each input is one attachment as it arrives in alice's inbox: a byte of switches
// (bit 0: it carries the former-name and compressed marks; bit 1: its store gives a
// mapping signature, so the older named marks are looked up; bit 2: it carries the
// older marks), four bytes of the compressed flag, then, each ended by a NUL, its
// name, its former name and its data. The reading roads' routines run over it: the
// marks are read, an attachment whose data is no archive gets its former name back,
// and one whose data is an archive or a program is named after it.
// Failures: a name given back that is not a safe base name with a safe extension (or
//   none), a refused rename that changed the names, or a name from the data without the
//   data's extension aborts.

#include "fuzz/fuzz_machine.h"

#include "clientext/AttachmentMarks.h"
#include "clientext/AttachmentProps.h"
#include "clientext/ClientPaths.h"

#include "common/ProductTags.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/app.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::com::ComPtr;

void check(bool promise, const char *what, const std::string &detail = {}) {
  fuzzing::check(promise, "attachment_marks", what, detail);
}

GUID kOldSet = {0x00020308, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct Inbox {
  std::unique_ptr<CWinApp> app;
  ComPtr<IMAPISession> session;
  ComPtr<IMsgStore> store;
  ComPtr<IMessage> message;
};

// alice's store with one message in her inbox, opened for changes, and the extension's
// profile for the settings the routines read.
Inbox openInbox() {
  fuzzing::scratchMachine();
  Inbox made;
  made.app = std::make_unique<CWinApp>("plimclientext");
  made.app->SetRegistryKey("Qarv Systems\\Plim Compression");
  MAPIInitialize(nullptr);
  auto builder = platform::mapi::StoreBuilder::open();
  check(builder.ok(), "no store:", builder.ok() ? std::string() : builder.detail());
  check(builder->addServer("SRV1") == S_OK, "no server");
  platform::mapi::UserLayout alice;
  alice.alias = "alice";
  alice.displayName = "Alice Able";
  check(builder->addUser(alice) == S_OK && builder->addProfile("alice", "alice") == S_OK,
        "no user");
  auto inbox = builder->folder("alice", "Top of Information Store/Inbox");
  check(inbox.ok(), "no inbox");
  platform::mapi::MessageLayout layout;
  layout.subject = "received";
  check(builder->addMessage(inbox.value(), layout).ok(), "no message");

  check(MAPILogonEx(0, const_cast<LPSTR>("alice"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                    made.session.put()) == S_OK,
        "no logon");
  check(HrOpenExchangePrivateStore(made.session.get(), made.store.put()) == S_OK, "no store open");
  ULONG cb = 0;
  platform::mapi::MapiBuffer<ENTRYID> inboxId;
  check(HrMAPIFindInbox(made.store.get(), &cb, inboxId.put()) == S_OK, "no inbox id");
  ULONG type = 0;
  ComPtr<IMAPIFolder> folder;
  check(made.store->OpenEntry(cb, inboxId.get(), nullptr, 0, &type,
                              reinterpret_cast<LPUNKNOWN *>(folder.put())) == S_OK,
        "no inbox open");
  ComPtr<IMAPITable> contents;
  check(folder->GetContentsTable(0, contents.put()) == S_OK, "no contents");
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  check(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                       nullptr, 0, &rows) == S_OK &&
            rows->cRows == 1,
        "no message row");
  const SBinary &id = rows->aRow[0].lpProps[0].Value.bin;
  check(made.store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_MODIFY,
                              &type, reinterpret_cast<LPUNKNOWN *>(made.message.put())) == S_OK,
        "no message open");
  FreeProws(rows);
  return made;
}

Inbox &inbox() {
  static Inbox opened = openInbox();
  return opened;
}

std::string field(std::string_view &input) {
  size_t end = input.find('\0');
  std::string text(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return text;
}

SPropValue stringValue(ULONG tag, const std::string &text) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = const_cast<LPSTR>(text.c_str());
  return value;
}

// The older pair, named in its property set, on the attachment.
void writeOldMarks(IAttach *attachment, const std::string &name, LONG flag) {
  MAPINAMEID nameId{&kOldSet, MNID_STRING, {}};
  nameId.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(u"PlimCompName"));
  MAPINAMEID flagId{&kOldSet, MNID_STRING, {}};
  flagId.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR *>(u"PlimCompFlag"));
  LPMAPINAMEID names[] = {&nameId, &flagId};
  LPSPropTagArray ids = nullptr;
  if (attachment->GetIDsFromNames(2, names, MAPI_CREATE, &ids) != S_OK)
    return;
  platform::mapi::MapiBuffer<SPropTagArray> held(ids);
  SPropValue values[2] = {stringValue(CHANGE_PROP_TYPE(ids->aulPropTag[0], PT_STRING8), name), {}};
  values[1].ulPropTag = CHANGE_PROP_TYPE(ids->aulPropTag[1], PT_LONG);
  values[1].Value.l = flag;
  attachment->SetProps(2, values, nullptr);
}

struct Names {
  std::string file, longFile, display, extension;
  bool operator==(const Names &) const = default;
};

Names namesOf(IAttach *attachment) {
  Names names;
  GetStringProp(attachment, PR_ATTACH_FILENAME, names.file);
  GetStringProp(attachment, PR_ATTACH_LONG_FILENAME, names.longFile);
  GetStringProp(attachment, PR_DISPLAY_NAME, names.display);
  GetStringProp(attachment, PR_ATTACH_EXTENSION, names.extension);
  return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  inbox();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  if (size < 5)
    return 0;
  const std::uint8_t switches = data[0];
  LONG flag = 0;
  std::memcpy(&flag, data + 1, sizeof flag);
  std::string_view input(reinterpret_cast<const char *>(data) + 5, size - 5);
  const std::string name = field(input);
  const std::string former = field(input);
  const std::string bytes(input);

  IMessage *message = inbox().message.get();
  ULONG number = 0;
  ComPtr<IAttach> attachment;
  check(message->CreateAttach(nullptr, 0, &number, attachment.put()) == S_OK, "no attachment");
  std::vector<SPropValue> values = {stringValue(PR_ATTACH_FILENAME, name),
                                    stringValue(PR_ATTACH_LONG_FILENAME, name),
                                    stringValue(PR_DISPLAY_NAME, name)};
  SPropValue method{};
  method.ulPropTag = PR_ATTACH_METHOD;
  method.Value.l = ATTACH_BY_VALUE;
  values.push_back(method);
  SPropValue content{};
  content.ulPropTag = PR_ATTACH_DATA_BIN;
  content.Value.bin.cb = static_cast<ULONG>(bytes.size());
  content.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char *>(bytes.data()));
  values.push_back(content);
  if (switches & 1) {
    values.push_back(stringValue(PR_ATT_REAL_NAME, former));
    SPropValue compressed{};
    compressed.ulPropTag = PR_ATT_COMPRESSED;
    compressed.Value.l = flag;
    values.push_back(compressed);
  }
  const std::string signature = "0123456789abcdef";
  if (switches & 2) {
    SPropValue mapping{};
    mapping.ulPropTag = PR_MAPPING_SIGNATURE;
    mapping.Value.bin.cb = static_cast<ULONG>(signature.size());
    mapping.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char *>(signature.data()));
    values.push_back(mapping);
  }
  check(attachment->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr) == S_OK,
        "the attachment's properties are refused");
  if (switches & 4)
    writeOldMarks(attachment.get(), former, flag);
  check(attachment->SaveChanges(KEEP_OPEN_READWRITE) == S_OK, "the attachment is not saved");

  OldMarkTags tags; // as a new extension object starts
  LONG readFlag = 0;
  GetCompressedNameFromAttachment(attachment.get(), readFlag, tags);

  const Names before = namesOf(attachment.get());
  if (SetNamesToNonZipIfDataNonZip(attachment.get(), tags)) {
    const Names after = namesOf(attachment.get());
    const std::string extension = ExtensionOf(after.longFile);
    check(IsSafeBaseName(after.longFile) && (extension.empty() || IsSafeExtension(extension)),
          "a former name given back is not safe:", after.longFile);
    check(after.file == after.longFile && after.display == after.longFile &&
              after.extension == (extension.empty() ? std::string() : "." + extension),
          "the names given back disagree:", after.longFile);
  } else {
    check(namesOf(attachment.get()) == before, "a refused rename changed the names:",
          before.longFile);
  }

  SString named(namesOf(attachment.get()).longFile);
  if (SetNameFromRealData(attachment.get(), named)) {
    const Names after = namesOf(attachment.get());
    check(after.longFile == named.c_str() && EndsWithNoCase(after.longFile, after.extension) &&
              (after.extension == kZipExtension || after.extension == kExeExtension),
          "a name from the data lacks the data's extension:", after.longFile);
  }

  attachment.reset();
  check(message->DeleteAttach(number, 0, nullptr, 0) == S_OK, "the attachment is not deleted");
  return 0;
}
