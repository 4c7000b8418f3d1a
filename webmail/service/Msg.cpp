// webmail/service/Msg.cpp - CMsg: mailbox and message selection, attachments, utilities
//
// Divisions: construction and the ready test; Mailbox, Message and Message2; the
// attachment lookup and details; listing and naming; adding (the compression modes and
// the cache); deleting; the small utilities.

#include "webmail/service/Msg.h"

#include "webmail/service/FrontEndSettings.h"
#include "webmail/service/MailboxDirectory.h"
#include "webmail/service/MsgText.h"
#include "webmail/service/PnOWAServiceModule.h"
#include "webmail/service/UrlAlias.h"

#include "common/ExchangeEntryId.h"
#include "common/ExecutionTrace.h"
#include "common/FormData.h"
#include "common/ProductTags.h"
#include "common/SStringArray.h"
#include "common/SmartMode.h"
#include "common/ZipKitCommands.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/handle.h"
#include "platform/base/string_util.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/security.h"
#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/file.h"
#include "platform/zipkit/zipkit.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <vector>

using platform::com::ComPtr;

namespace {

// Selects a mailbox and a message for the mail pages and then lists, names, adds and deletes that
// message's attachments. Mailbox has to succeed before Message or Message2, and one of these
// before the attachment calls; ready() enforces this. The store, the message, its tag and entry id
// and the cached attachment details are shared state, dropped together when the selection changes.
// An upload is written to the cache folder, zipped or unzipped there by attach and copied into the
// message by FileToAtt. Adding and deleting go through changeMessage, which reopens the message
// under a lock and retries when someone else changed it.
constexpr ULONG kCopyChunk = 4097; // reads of 4097 bytes, as the service always did
constexpr const char* kLetterNone = "N";
constexpr const char* kLetterZip = "Z";
constexpr const char* kLetterExe = "E";
constexpr const char* kUnknownName = "[Unknown]";
constexpr LONG kNotCompressedMark = 7; // PR_ATT_COMPRESSED absent
constexpr const char* kArchiveName = "_zip.zip";
// What unpacking may add to one message, all its attachments counted: a page's declared
// size bounds each archive, this bounds the message whatever the pages declare.
constexpr std::uint64_t kMaxUnpackedMessageSize = 256ull << 20;
// Saves of one change tried, the message opened again before each.
constexpr int kChangeAttempts = 5;

std::string utf8Of(BSTR text) { return platform::com::wideToUtf8(platform::com::bstrView(text)); }

// Ownership of the BSTR passes to the caller, who frees it by the usual COM rule. A null after the
// conversion is reported as E_OUTOFMEMORY.
HRESULT giveText(const std::string& text, BSTR* out) {
  if (!out)
    return E_POINTER;
  *out = platform::com::Bstr::fromUtf8(text).detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

unsigned traceId(const void* object) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(object));
}

// attach treats "Z" and "E" alike: either one leads to an archive named by ZipNameFor.
bool isZipMode(const std::string& mode) { return mode == kLetterZip || mode == kLetterExe; }

// There must be something before the extension: "a.zip" has five characters and passes, ".zip" has
// four and does not.
bool endsWithZipNoCase(const std::string& name) {
  return name.size() > 4 && platform::iequals(std::string_view(name).substr(name.size() - 4), ".ZIP");
}

// Only the part after the last dot counts, so "a.tar.gz" is looked up as "gz". The list therefore
// holds extensions without their dot, and a name without a dot is never banned.
bool extensionIsBanned(const std::string& name, const std::string& banned) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  SStringArray entries;
  entries.Split(banned, ',');
  return entries.Contains(name.substr(dot + 1), true);
}

// Writes `count` bytes exclusively into a new file (0600) at `path`, replacing a file
// of the same name in the object's private folder.
bool writeNewFile(const std::string& path, const BYTE* bytes, DWORD count) {
  // Deleting first and then using CREATE_NEW means the bytes go into a file made by this call. If
  // the old file cannot be deleted, the create fails and so does the write.
  DeleteFileA(path.c_str());
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  // With count 0 WriteFile is skipped and an empty file results; written and count are then both
  // 0.
  BOOL ok = count == 0 || WriteFile(file, bytes, count, &written, nullptr);
  CloseHandle(file);
  // A short write counts as a failure. The partial file stays on disk for the caller to remove.
  return ok && written == count;
}

// Appends `count` bytes to the file at `path`, which must hold exactly `offset` bytes:
// pieces come in order, and a piece for a file that is not there or not that long is
// refused (E_INVALIDARG) without touching it.
HRESULT appendPiece(const std::string& path, std::uint64_t offset, const BYTE* bytes, DWORD count) {
  // Share mode 0 keeps other handles out between the length check and the write.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return E_INVALIDARG;
  platform::win::UniqueHandle holder(file);
  LARGE_INTEGER size{};
  // If the file holds 4096 bytes, only a piece with offset 4096 is taken; a repeated or skipped
  // piece has another offset and is refused.
  if (!GetFileSizeEx(file, &size) || std::uint64_t(size.QuadPart) != offset)
    return E_INVALIDARG;
  LARGE_INTEGER end{};
  // From here on failures are ERROR_WRITE_FAULT, which makes WriteBinaryToFileAt delete the file.
  // The E_INVALIDARG returns above leave it in place.
  if (!SetFilePointerEx(file, end, nullptr, FILE_END))
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  DWORD written = 0;
  if (count != 0 && (!WriteFile(file, bytes, count, &written, nullptr) || written != count))
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  return S_OK;
}

} // namespace

// --- Construction and the ready test --------------------------------------------------

CMsg::CMsg() : cache_(Module().cacheFolder) { Trace(3, "Creation of mbox %x", traceId(this)); }

CMsg::~CMsg() {
  Trace(3, "Destruction of mbox %x", traceId(this));
  // The message goes before the store it was opened from. releaseStore releases it again, which
  // does nothing the second time.
  releaseMessage();
  releaseStore();
}

// Only tests and traces; it opens nothing. Message and Message2 pass false, since they need a
// store but are about to choose the message.
bool CMsg::ready(bool needMessage, const char* method) const {
  if (Module().HasSession() && store_ && (!needMessage || message_))
    return true;
  Trace(1, "%s ABORT due to mbox not ready", method);
  return false;
}

void CMsg::releaseStore() {
  releaseMessage();
  // The public store comes from the module and not from a logon by this object, so only the
  // reference is dropped, without a logoff.
  if (store_ && !public_) {
    ULONG flags = LOGOFF_NO_WAIT;
    store_->StoreLogoff(&flags);
  }
  store_ = nullptr;
  public_ = false;
  // boundUser_ is left alone here: once a user's mailbox was opened, the object stays tied to that
  // user, even after a visit to the public folders.
  currentMailbox_.clear();
}

// The tag and the entry id go with the message. A tag left behind would let Message report a
// re-use with no message open.
void CMsg::releaseMessage() {
  message_ = nullptr;
  currentTag_.clear();
  entryId_.clear();
  resetCache();
}

void CMsg::resetCache() {
  // -1 can never match, because positions count from 1.
  cachedIndex_ = -1;
  cachedName_.clear();
  cachedSize_ = 0;
}

// --- Mailbox, Message and Message2 ----------------------------------------------------

STDMETHODIMP CMsg::Mailbox(LONG, BSTR name) {
  const std::string text = utf8Of(name);
  Trace(4, "CMsg::Mailbox called for:%s", text.c_str());
  CPnOWAServiceModule& module = Module();
  const std::string alias =
      GetAliasFromURL(text, {module.urlPrefixMailboxes, module.urlPrefixPublicFolders});
  // The open store and message are kept for the same alias. The test for an empty alias matters
  // because currentMailbox_ is empty when no store is open; without it an empty alias would
  // succeed with nothing opened.
  if (alias == currentMailbox_ && !alias.empty()) {
    Trace(3, "Mailbox for mbox %x re-using for previous mailbox '%s'", traceId(this),
          alias.c_str());
    return S_OK;
  }
  if (alias == kPublicFoldersAlias) {
    Trace(3, "Mailbox called for mbox %x - which is the public folder store", traceId(this));
    // The public store is fetched before the old one is released, so a failure here leaves the
    // former mailbox selected.
    ComPtr<IMsgStore> publicStore = module.PublicStore();
    if (!publicStore) {
      Trace(1, "%s", "Mailbox ABORTing");
      return E_FAIL;
    }
    releaseStore();
    store_ = std::move(publicStore);
    public_ = true;
    currentMailbox_ = kPublicFoldersAlias;
    return S_OK;
  }
  Trace(3, "Mailbox called for mbox %x mailbox '%s'", traceId(this), alias.c_str());
  // The first user mailbox opened binds the object. If that was "ann", then "ANN" passes, while
  // "bob" is logged and refused with the current store still open. Public folders are handled
  // above and are not subject to this test.
  if (!boundUser_.empty() && !platform::iequals(alias, boundUser_)) {
    module.LogRefusal(CPnOWAServiceModule::CallerName(),
                      "Mailbox '" + alias + "' on an object working for '" + boundUser_ + "'");
    return E_ACCESSDENIED;
  }
  // Unlike the public folder path, the old store goes first here, so any failure below leaves the
  // object without a mailbox.
  releaseStore();
  if (!module.HasSession() || !IsSearchableAlias(alias)) {
    Trace(1, "%s", "Mailbox ABORTing");
    return E_FAIL;
  }
  ComPtr<IMsgStore> store = OpenMailboxFromAlias(alias);
  if (!store) {
    Trace(1, "%s", "Mailbox ABORTing");
    return E_FAIL;
  }
  store_ = std::move(store);
  public_ = false;
  // Both names are set only after the store is open, so a failed try neither binds the object nor
  // passes for a re-use later.
  currentMailbox_ = alias;
  boundUser_ = alias;
  Trace(3, "%s", "Mailbox succeeded");
  return S_OK;
}

namespace {

// Serves the trace only: a failure is noted and the calling method goes on.
void traceCaller(const char* calledBy, const char* blanketFailed) {
  RPC_AUTHZ_HANDLE privileges = nullptr;
  HRESULT hr = CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privileges,
                                    nullptr);
  if (FAILED(hr)) {
    Trace(3, blanketFailed, static_cast<unsigned>(hr));
    return;
  }
  // The privileges handle is read as the client's name in wide characters. The string belongs to
  // COM and is not freed here.
  const auto* name = static_cast<const OLECHAR*>(privileges);
  Trace(3, calledBy, platform::com::wideToUtf8(name ? std::u16string_view(name) : u"").c_str());
}

} // namespace

// Opens `entryId` in the store as the open message; only a message is taken.
HRESULT CMsg::openMessage(const std::string& entryId, const char* failedTrace) {
  // message_ and entryId_ are replaced only after everything succeeded, so a failure leaves them
  // as they were. changeMessage passes entryId_ itself and needs it intact for further attempts.
  ULONG type = 0;
  ComPtr<IUnknown> opened;
  // MAPI_BEST_ACCESS opens the message for writing where the rights allow it and read-only
  // otherwise. The cast is needed because MAPI takes entry ids as non-const pointers.
  HRESULT hr = store_->OpenEntry(static_cast<ULONG>(entryId.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())),
                                 nullptr, MAPI_BEST_ACCESS, &type, opened.put());
  if (FAILED(hr)) {
    Trace(1, failedTrace, static_cast<unsigned>(hr));
    return hr;
  }
  ComPtr<IMessage> message;
  // The id of a folder or another object can open successfully, so the type is checked as well.
  // Such an id gets the same error as a malformed one.
  if (type != MAPI_MESSAGE || FAILED(opened->QueryInterface(IID_IMessage, message.putVoid()))) {
    Trace(1, failedTrace, static_cast<unsigned>(MAPI_E_INVALID_ENTRYID));
    return MAPI_E_INVALID_ENTRYID;
  }
  message_ = std::move(message);
  entryId_ = entryId;
  return S_OK;
}

// The tag is read as hex first and as Base64 second. The second reading is tried only after
// MAPI_E_INVALID_ENTRYID; any other error, such as a denied access, is returned at once.
STDMETHODIMP CMsg::Message(LONG, BSTR tag) {
  traceCaller("CMsg::Message is being called by '%s'", "CMsg::Message CoQueryClientBlanket returned 0x%x");
  const std::string text = utf8Of(tag);
  Trace(4, "CMsg::Message called for:%s", text.c_str());
  // The tag text alone decides on re-use. This holds across mailboxes because releaseStore clears
  // currentTag_ along with the message.
  if (!text.empty() && text == currentTag_) {
    Trace(3, "Message for mbox %x re-using for previous tag '%s'", traceId(this), text.c_str());
    return S_OK;
  }
  Trace(3, "Message called for mbox %x tag '%s'", traceId(this), text.c_str());
  if (!ready(false, "Message"))
    return E_FAIL;
  // The former message is dropped before the new one is tried, so after a failure no message is
  // open and ready(true) refuses the attachment calls.
  releaseMessage();
  ExchangeEntryId hex(text);
  // The bytes are copied by length, because an entry id may contain zeros.
  std::string entryId(reinterpret_cast<const char*>(hex.GetBytes()), hex.GetSize());
  Trace(3, "Message ExchangeEntryId '%s'", HexOfBytes(entryId).c_str());
  HRESULT hr = entryId.empty() ? MAPI_E_INVALID_ENTRYID
                               : openMessage(entryId, "Message:OpenEntry failed %x");
  if (hr == MAPI_E_INVALID_ENTRYID) {
    std::string decoded = DecodeBase64Text(text);
    hr = decoded.empty() ? MAPI_E_INVALID_ENTRYID
                         : openMessage(decoded, "Message:OpenEntry failed %x");
  }
  if (FAILED(hr))
    return hr;
  currentTag_ = text;
  resetCache();
  Trace(3, "%s", "Message succeeded");
  return S_OK;
}

// Works like Message but reads the tag as Base64 only, with the wrapping bytes removed and no
// second reading.
STDMETHODIMP CMsg::Message2(LONG, BSTR tag) {
  traceCaller("CMsg::Message2 is being called by '%s'",
              "CMsg::Message2 CoQueryClientBlanket returned 0x%x");
  const std::string text = utf8Of(tag);
  Trace(4, "CMsg::Message2 called for:%s", text.c_str());
  if (!text.empty() && text == currentTag_) {
    Trace(3, "Message2 for mbox %x re-using for previous tag '%s'", traceId(this), text.c_str());
    return S_OK;
  }
  Trace(3, "Message2 called for mbox %x tag '%s'", traceId(this), text.c_str());
  if (!ready(false, "Message2"))
    return E_FAIL;
  releaseMessage();
  // The tag wraps the entry id in one byte before and one after.
  std::string decoded = DecodeBase64Text(text);
  // Two wrapping bytes and at least one byte of entry id make three. Of ten decoded bytes, the
  // eight from position 1 to 8 are the id.
  if (decoded.size() < 3) {
    Trace(1, "Message2:OpenEntry failed %x", static_cast<unsigned>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  HRESULT hr = openMessage(decoded.substr(1, decoded.size() - 2), "Message2:OpenEntry failed %x");
  if (FAILED(hr))
    return hr;
  currentTag_ = text;
  resetCache();
  Trace(3, "%s", "Message2 succeeded");
  return S_OK;
}

// --- The attachment lookup and details ------------------------------------------------

LONG CMsg::GetAttNum(LONG index) {
  // Pages count attachments from 1 in table order, while MAPI opens them by PR_ATTACH_NUM, and
  // those numbers can have gaps. If the rows hold the numbers 0 and 2, index 2 gives 2. The
  // message must be open.
  ComPtr<IMAPITable> table;
  HRESULT hr = message_->GetAttachmentTable(0, table.put());
  if (FAILED(hr)) {
    Trace(1, "GetAttNum:GetAttachmentTable failed %x", static_cast<unsigned>(hr));
    return -1;
  }
  SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
  hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
  if (FAILED(hr)) {
    Trace(1, "GetAttNum:SetColumns failed %x", static_cast<unsigned>(hr));
    return -1;
  }
  LPSRowSet rows = nullptr;
  hr = HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &rows);
  LONG found = -1;
  // rows is looked at only after a successful query. Index 0, a negative index or one past the
  // last row leaves found at -1.
  if (SUCCEEDED(hr) && index >= 1 && static_cast<ULONG>(index) <= rows->cRows) {
    const SRow& row = rows->aRow[index - 1];
    // MAPI reports an unreadable column by putting an error type in its tag, so comparing the
    // whole tag also proves that the value is there.
    if (row.cValues > 0 && row.lpProps[0].ulPropTag == PR_ATTACH_NUM)
      found = row.lpProps[0].Value.l;
  }
  if (rows)
    FreeProws(rows);
  if (found < 0) {
    Trace(1, "GetAttNum FAILED to find PR_ATTACH_NUM for index %d", static_cast<int>(index));
    return -1;
  }
  Trace(4, "GetAttNum found PR_ATTACH_NUM %d for index %d", static_cast<int>(found),
        static_cast<int>(index));
  return found;
}

// Finds the attachment by its record key instead of its place. On success *position gets the place
// counted from 1, the same index GetAttNum takes; otherwise it is not written.
LONG CMsg::GetAttNumByRecordKey(const std::string& recordKey, LONG* position) {
  ComPtr<IMAPITable> table;
  if (FAILED(message_->GetAttachmentTable(0, table.put())))
    return -1;
  SizedSPropTagArray(2, columns) = {2, {PR_RECORD_KEY, PR_ATTACH_NUM}};
  if (FAILED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)))
    return -1;
  LPSRowSet rows = nullptr;
  HRESULT hr = HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &rows);
  if (FAILED(hr)) {
    Trace(1, "GetAttNum table->QueryRows failed 0x%x", static_cast<unsigned>(hr));
    return -1;
  }
  Trace(4, "GetAttNum QueryRows returned %d rows", static_cast<int>(rows->cRows));
  LONG found = -1;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_RECORD_KEY)
      continue;
    const SBinary& key = row.lpProps[0].Value.bin;
    // The lengths are compared first, so memcmp never reads past the shorter key.
    if (key.cb != recordKey.size() || std::memcmp(key.lpb, recordKey.data(), key.cb) != 0)
      continue;
    Trace(4, "%s", "GetAttNum found the attachment");
    if (row.lpProps[1].ulPropTag == PR_ATTACH_NUM) {
      found = row.lpProps[1].Value.l;
      *position = static_cast<LONG>(i + 1);
      Trace(4, "GetAttNum returning AttNum %d index %d count so far", static_cast<int>(found),
            static_cast<int>(*position));
    }
    // The search ends at the first matching key, even if that row has no attachment number; found
    // is then still -1.
    break;
  }
  FreeProws(rows);
  if (found < 0)
    Trace(1, "GetAttNum FAILED to find PR_ATTACH_NUM for record key '%s'",
          HexOfBytes(recordKey).c_str());
  return found;
}

// Accepts the -1 of a failed look-up, so callers can pass that result straight in. It fills
// cachedName_ and cachedSize_ but not cachedIndex_, which the caller has to set to match.
bool CMsg::readDetails(LONG attachNum) {
  if (attachNum < 0)
    return false;
  ComPtr<IAttach> attachment;
  HRESULT hr = message_->OpenAttach(static_cast<ULONG>(attachNum), nullptr, 0, attachment.put());
  if (FAILED(hr)) {
    Trace(1, "GetAttachmentDetails:OpenAttach failed %x", static_cast<unsigned>(hr));
    return false;
  }
  SizedSPropTagArray(4, wanted) = {
      4, {PR_ATTACH_FILENAME, PR_ATTACH_LONG_FILENAME, PR_ATTACH_SIZE, PR_DISPLAY_NAME}};
  ULONG count = 0;
  platform::mapi::MapiBuffer<SPropValue> props;
  hr = attachment->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), 0, &count, props.put());
  // GetProps can succeed with some properties missing; it still returns one entry for each tag
  // asked for, in that order, and marks the missing ones in their tags. That is why the fixed
  // positions below are usable and each tag is checked.
  if (FAILED(hr) || count != 4)
    return false;
  auto text = [&](ULONG i, ULONG tag) {
    return props.get()[i].ulPropTag == tag && props.get()[i].Value.lpszA
               ? std::string(props.get()[i].Value.lpszA)
               : std::string();
  };
  // The long name is preferred, then the short one, then the display name; "[Unknown]" is used
  // when all three are empty.
  std::string name = text(1, PR_ATTACH_LONG_FILENAME);
  if (name.empty())
    name = text(0, PR_ATTACH_FILENAME);
  if (name.empty())
    name = text(3, PR_DISPLAY_NAME);
  if (name.empty())
    name = kUnknownName;
  cachedName_ = name;
  // A missing size counts as 0, which get_GetAttachmentSuffix shows as 1K.
  cachedSize_ = props.get()[2].ulPropTag == PR_ATTACH_SIZE ? props.get()[2].Value.l : 0;
  return true;
}

// Asking for the name and then the suffix of one attachment reads it only once. The cache is valid
// for the current message only, so resetCache has to run whenever the message or its attachments
// change.
bool CMsg::GetAttachmentDetails(LONG index) {
  if (index == cachedIndex_ && cachedIndex_ >= 1)
    return true;
  if (!readDetails(GetAttNum(index)))
    return false;
  cachedIndex_ = index;
  Trace(3, "GetAttachmentDetails for index %d got name '%s' size %d", static_cast<int>(index),
        cachedName_.c_str(), static_cast<int>(cachedSize_));
  return true;
}

bool CMsg::GetAttachmentDetailsByRecordKey(const std::string& recordKey, LONG* position) {
  if (!readDetails(GetAttNumByRecordKey(recordKey, position)))
    return false;
  // The cached name and size now belong to an attachment found by key. Without this reset a call
  // for the index cached earlier would hand out this attachment's details.
  cachedIndex_ = -1;
  Trace(3, "GetAttachmentDetails for record key '%s' got name '%s' size %d",
        HexOfBytes(recordKey).c_str(), cachedName_.c_str(), static_cast<int>(cachedSize_));
  return true;
}

// --- Listing and naming ---------------------------------------------------------------

STDMETHODIMP CMsg::get_GetAttachmentCount(LONG, LONG* count) {
  Trace(3, "get_GetAttachmentCount called for mbox %x", traceId(this));
  if (!count)
    return E_POINTER;
  if (!ready(true, "get_GetAttachmentCount"))
    return E_FAIL;
  ComPtr<IMAPITable> table;
  HRESULT hr = message_->GetAttachmentTable(0, table.put());
  if (FAILED(hr)) {
    Trace(1, "get_GetAttachmentCount:GetAttachmentTable failed %x", static_cast<unsigned>(hr));
    return hr;
  }
  ULONG rows = 0;
  hr = table->GetRowCount(0, &rows);
  if (FAILED(hr))
    return hr;
  *count = static_cast<LONG>(rows);
  Trace(3, "get_GetAttachmentCount:Returning count %d", static_cast<int>(rows));
  return S_OK;
}

STDMETHODIMP CMsg::get_GetAttachmentName(LONG, LONG index, BSTR* name) {
  if (!name)
    return E_POINTER;
  if (!ready(true, "get_GetAttachmentName"))
    return E_FAIL;
  if (!GetAttachmentDetails(index))
    return E_FAIL;
  // The cached name stays as read: encoding it again would encode its entities.
  std::string encoded = EncodeNonAsciiForHtml(cachedName_);
  Trace(3, "get_GetAttachmentName:Returning name '%s'", encoded.c_str());
  return giveText(encoded, name);
}

STDMETHODIMP CMsg::get_GetAttachmentSuffix(LONG, LONG index, LONG is_compressed, BSTR* suffix) {
  if (!suffix)
    return E_POINTER;
  if (!ready(true, "get_GetAttachmentSuffix"))
    return E_FAIL;
  if (!GetAttachmentDetails(index))
    return E_FAIL;
  // One is added to the whole kilobytes, so nothing shows as 0K: 0 and 1023 bytes give 1K, 1024
  // gives 2K and 5000 gives 5K.
  int kilobytes = static_cast<int>(cachedSize_ / 1024 + 1);
  char text[600];
  // word1_ is the word set through SetWord, which should therefore be called earlier on the same
  // object. snprintf cuts a text that would not fit the buffer.
  if (is_compressed)
    std::snprintf(text, sizeof text, "(%dK %s)", kilobytes, word1_.c_str());
  else
    std::snprintf(text, sizeof text, "(%dK)", kilobytes);
  Trace(3, "get_GetAttachmentSuffix:Returning suffix '%s'", text);
  return giveText(text, suffix);
}

STDMETHODIMP CMsg::get_GetAttachmentName2(LONG ident, BSTR strRecordKey, BSTR* name) {
  if (!name)
    return E_POINTER;
  if (!ready(true, "get_GetAttachmentName2"))
    return E_FAIL;
  const std::string text = utf8Of(strRecordKey);
  Trace(3, "get_GetAttachmentName2 called for mbox %x RecordKey '%s'", traceId(this),
        text.c_str());
  std::string decoded = DecodeBase64Text(text);
  // The key follows two leading bytes, so at least three are needed; 18 decoded bytes give a
  // 16-byte key.
  if (decoded.size() < 3)
    return E_INVALIDARG;
  std::string recordKey = decoded.substr(2);
  Trace(3, "CMsg::get_GetAttachmentName2 record key '%s'", HexOfBytes(recordKey).c_str());
  LONG position = -1;
  if (!GetAttachmentDetailsByRecordKey(recordKey, &position))
    return E_FAIL;
  Trace(3, "CMsg::get_GetAtachmentName2 got index %d", static_cast<int>(position));
  // A copy is taken because the suffix call below reads the attachment again and overwrites
  // cachedName_.
  const std::string attachmentName = cachedName_;
  platform::com::Bstr original;
  HRESULT hr = get_GetAttachmentOriginalName(ident, position, original.put());
  if (FAILED(hr)) {
    Trace(1, "get_GetAttachmentName get_GetAttachmentOriginalName failed 0x%x",
          static_cast<unsigned>(hr));
    return hr;
  }
  // The original name came back encoded; the result is encoded once, as a whole.
  const std::string originalName = original.toUtf8();
  // get_GetAttachmentOriginalName succeeds with an empty text for anything it does not take as
  // compressed, so emptiness is the test.
  const bool compressed = !originalName.empty();
  Trace(3, "CMsg::get_GetAtachmentName2 IsCompressed %d", compressed ? 1 : 0);
  platform::com::Bstr suffix;
  hr = get_GetAttachmentSuffix(ident, position, compressed ? 1 : 0, suffix.put());
  if (FAILED(hr)) {
    Trace(1, "get_GetAttachmentName get_GetAttachmentSuffix failed 0x%x",
          static_cast<unsigned>(hr));
    return hr;
  }
  std::string result = compressed ? "1" + originalName + " " + suffix.toUtf8()
                                  : "0" + EncodeNonAsciiForHtml(attachmentName) + " " +
                                        suffix.toUtf8();
  Trace(3, "get_GetAttachmentName:Returning name '%s'", result.c_str());
  return giveText(result, name);
}

// A blank name with success means "not compressed", or an archive from which no name can be had.
// E_FAIL is kept for a message that is not ready or an attachment that cannot be read.
STDMETHODIMP CMsg::get_GetAttachmentOriginalName(LONG, LONG index, BSTR* name) {
  Trace(3, "get_GetAttachmentOriginalName:called for mbox %x index %d", traceId(this),
        static_cast<int>(index));
  if (!name)
    return E_POINTER;
  if (!ready(true, "get_GetAttachmentOriginalName"))
    return E_FAIL;
  // The work folder is made only when the archive must be read: a marked attachment
  // names itself, so a cache that cannot be written costs only the unmarked archives.
  platform::win::TempDirectory work;
  std::string archive;
  bool isZip = false;
  std::string original;
  if (!AttToFileIfZip(index, &work, &archive, &isZip, &original)) {
    Trace(1, "%s", "get_GetAttachmentOriginalName ABORT due to AttToFileIfZip error");
    return E_FAIL;
  }
  if (!isZip) {
    Trace(3, "%s", "get_GetAttachmentOriginalName:Returning blank as file is not a zip");
    // attach stores the real name on uncompressed attachments too. It must be cleared here, or
    // get_GetAttachmentName2 would take them for compressed.
    original.clear();
  } else if (original.empty()) {
    // Only a name the archive's extraction would give: a member that can never be
    // extracted (a "..", an absolute name, several members) names nothing.
    int result = ZUGetExtractableName(archive, original);
    if (result != 0) {
      Trace(1, "get_GetAttachmentOriginalName:ZUGetName gave error %d, assuming not a zip file",
            result);
      // An archive that gives no usable name is treated like a plain file, so its own attachment
      // name is what the page shows.
      original.clear();
    } else {
      Trace(3, "get_GetAttachmentOriginalName:Returning name '%s'", original.c_str());
    }
    DeleteFileA(archive.c_str());
  }
  return giveText(EncodeNonAsciiForHtml(original), name);
}

// Returns 1 when the question was answered and 0 on failure. The mark left by attach settles it
// without reading the data; only an unmarked attachment named .zip is copied to disk. *isZip may
// already be true when the copy fails, so the return value has to be tested first.
int CMsg::AttToFileIfZip(LONG index, platform::win::TempDirectory* work, std::string* path,
                         bool* isZip, std::string* name) {
  Trace(3, "AttToFileIfZip called for mbox %x index %d file '%s'", traceId(this),
        static_cast<int>(index), kArchiveName);
  LONG number = GetAttNum(index);
  if (number < 0)
    return 0;
  ComPtr<IAttach> attachment;
  HRESULT hr = message_->OpenAttach(static_cast<ULONG>(number), nullptr, 0, attachment.put());
  if (FAILED(hr)) {
    Trace(1, "AttToFileIfZip:OpenAttach returned %x", static_cast<unsigned>(hr));
    return 0;
  }
  SizedSPropTagArray(4, wanted) = {
      4, {PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME, PR_ATT_REAL_NAME, PR_ATT_COMPRESSED}};
  ULONG count = 0;
  platform::mapi::MapiBuffer<SPropValue> props;
  hr = attachment->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), 0, &count, props.put());
  if (FAILED(hr) || count != 4) {
    Trace(1, "%s", "AttToFileIfZip:Get failed");
    return 0;
  }
  auto text = [&](ULONG i, ULONG tag) {
    return props.get()[i].ulPropTag == tag && props.get()[i].Value.lpszA
               ? std::string(props.get()[i].Value.lpszA)
               : std::string();
  };
  *name = text(2, PR_ATT_REAL_NAME);
  // An absent mark becomes a value that is neither 0 nor 1, so the file name decides below.
  LONG mark = props.get()[3].ulPropTag == PR_ATT_COMPRESSED ? props.get()[3].Value.l
                                                           : kNotCompressedMark;
  // No file is written in this case and *path stays as it was; the name comes from
  // PR_ATT_REAL_NAME.
  if (mark == 1) {
    Trace(3, "AttToFileIfZip:Attachment tagged as compressed with name '%s'", name->c_str());
    *isZip = true;
    return 1;
  }
  if (mark == 0) {
    Trace(3, "%s", "AttToFileIfZip:Attachment tagged as not compressed");
    *isZip = false;
    return 1;
  }
  std::string fileName = text(0, PR_ATTACH_LONG_FILENAME);
  if (fileName.empty())
    fileName = text(1, PR_ATTACH_FILENAME);
  if (fileName.size() <= 4) {
    Trace(3, "AttToFileIfZip:Short filename '%s' can't be a zipfile", fileName.c_str());
    *isZip = false;
    return 1;
  }
  if (!endsWithZipNoCase(fileName)) {
    Trace(3, "AttToFileIfZip:Filename '%s' can't be a zipfile", fileName.c_str());
    *isZip = false;
    return 1;
  }
  *isZip = true;
  ComPtr<IStream> stream;
  hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                                reinterpret_cast<LPUNKNOWN*>(stream.put()));
  if (FAILED(hr)) {
    Trace(1, "AttToFileIfZip:OpenProperty returned %x", static_cast<unsigned>(hr));
    return 0;
  }
  // The folder is moved into the caller's *work, so the archive lasts as long as the caller keeps
  // that object.
  auto made = cache_.MakeCacheSubfolder();
  if (!made) {
    Trace(1, "AttToFileIfZip:Error creating file '%s'", kArchiveName);
    return 0;
  }
  *work = std::move(made.value());
  *path = work->path() + "/" + kArchiveName;
  HANDLE file = CreateFileA(path->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Trace(1, "AttToFileIfZip:Error creating file '%s'", path->c_str());
    return 0;
  }
  std::vector<BYTE> buffer(kCopyChunk);
  int result = 1;
  // A successful read of zero bytes marks the end. If each read fills the buffer, 10000 bytes
  // arrive as 4097, 4097 and 1806, and the fourth read ends the loop.
  for (;;) {
    ULONG read = 0;
    hr = stream->Read(buffer.data(), kCopyChunk, &read);
    if (FAILED(hr)) {
      Trace(1, "AttToFileIfZip: Read returned %x", static_cast<unsigned>(hr));
      result = 0;
      break;
    }
    if (read == 0)
      break;
    DWORD written = 0;
    if (!WriteFile(file, buffer.data(), read, &written, nullptr) || written != read) {
      Trace(1, "%s", "AttToFileIfZip: Did not write enough data to the stream");
      result = 0;
      break;
    }
  }
  // Success and failure both leave the loop by break and so pass here. The file was opened without
  // sharing and must be closed before the caller can read the archive.
  CloseHandle(file);
  return result;
}

// --- Adding: the compression modes and the cache --------------------------------------

STDMETHODIMP CMsg::WriteBinaryToFile(LONG ident, BSTR filename, VARIANT data, LONG start,
                                     LONG length) {
  // Offset 0 always starts a new file, replacing one of the same name.
  return WriteBinaryToFileAt(ident, filename, data, start, length, 0);
}

// start counts from 1 within the array, while offset counts from 0 within the file. Offset 0
// creates the file; a later piece must begin exactly where the file now ends.
STDMETHODIMP CMsg::WriteBinaryToFileAt(LONG, BSTR filename, VARIANT data, LONG start, LONG length,
                                       LONG offset) {
  const std::string name = utf8Of(filename);
  if (offset == 0)
    Trace(3, "WriteBinaryToFile called for mbox %x for '%s' writing %d bytes", traceId(this),
          name.c_str(), static_cast<int>(length));
  else
    Trace(3, "WriteBinaryToFileAt called for mbox %x for '%s' writing %d bytes at %d",
          traceId(this), name.c_str(), static_cast<int>(length), static_cast<int>(offset));
  SAFEARRAY* array = ByteArrayOf(data);
  // start is widened before the subtraction and the range is checked against the array, because
  // the copy below works on a raw pointer.
  if (!array || start < 1 || offset < 0 ||
      !ByteRangeFits(array, std::int64_t(start) - 1, length))
    return E_INVALIDARG;
  // offset is the number of bytes already written, so testing each piece bounds the whole file.
  // The sum is formed in 64 bits, where two large positive LONG values do not overflow.
  if (std::uint64_t(offset) + std::uint64_t(length) > kMaxExtractedSize) {
    Trace(1, "WriteBinaryToFileAt refused '%s': more than %llu bytes", name.c_str(),
          static_cast<unsigned long long>(kMaxExtractedSize));
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  auto path = cache_.FilenameToPath(name);
  if (!path)
    return path.code();
  BYTE* bytes = nullptr;
  // The array is locked from here until SafeArrayUnaccessData, so there must be no return in
  // between.
  HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&bytes));
  if (FAILED(hr))
    return hr;
  hr = offset == 0 ? (writeNewFile(path.value(), bytes + (start - 1), static_cast<DWORD>(length))
                          ? S_OK
                          : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT))
                   : appendPiece(path.value(), std::uint64_t(offset), bytes + (start - 1),
                                 static_cast<DWORD>(length));
  SafeArrayUnaccessData(array);
  // Only a failed write removes the file. A piece refused for its offset leaves the earlier pieces
  // in place, so the right piece can still follow.
  if (hr == HRESULT_FROM_WIN32(ERROR_WRITE_FAULT))
    DeleteFileA(path.value().c_str()); // half an upload is no upload
  return hr;
}

STDMETHODIMP CMsg::DeleteFile(LONG, BSTR path) {
  const std::string name = utf8Of(path);
  Trace(3, "DeleteFile called for mbox %x file '%s'", traceId(this), name.c_str());
  auto file = cache_.FilenameToPath(name);
  if (!file)
    return file.code();
  // The result is ignored: deleting a file that is not there also gives S_OK.
  DeleteFileA(file.value().c_str());
  return S_OK;
}

// The caller receives its own reference and must release it. The attachment is filled but not
// saved; the caller has to save it and then the message. On each failure path the new attachment
// is simply dropped unsaved.
IAttach* CMsg::FileToAtt(const std::string& path) {
  Trace(3, "FileToAtt called for mbox %x file '%s'", traceId(this), path.c_str());
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Trace(1, "FileToAtt:Error opening file '%s'", path.c_str());
    return nullptr;
  }
  platform::win::UniqueHandle holder(file);
  ULONG number = 0;
  ComPtr<IAttach> attachment;
  HRESULT hr = message_->CreateAttach(nullptr, 0, &number, attachment.put());
  if (FAILED(hr)) {
    Trace(1, "FileToAtt:CreateAttach returned %x", static_cast<unsigned>(hr));
    return nullptr;
  }
  ComPtr<IStream> stream;
  // The new attachment has no data property yet, so it is opened with the create flags.
  hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE | STGM_CREATE,
                                MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(stream.put()));
  if (FAILED(hr)) {
    Trace(1, "FileToAtt:OpenProperty returned %x", static_cast<unsigned>(hr));
    return nullptr;
  }
  std::vector<BYTE> buffer(kCopyChunk);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, buffer.data(), kCopyChunk, &read, nullptr))
      return nullptr;
    if (read == 0)
      break;
    ULONG written = 0;
    hr = stream->Write(buffer.data(), read, &written);
    if (FAILED(hr)) {
      Trace(1, "FileToAtt: Write returned %x", static_cast<unsigned>(hr));
      return nullptr;
    }
    if (written != read) {
      Trace(1, "%s", "FileToAtt: Did not write enough data to the stream");
      return nullptr;
    }
  }
  // The commit must precede the caller's SaveChanges, which saves the attachment with the data
  // written so far.
  hr = stream->Commit(0);
  if (FAILED(hr))
    return nullptr;
  return attachment.detach();
}

// current_mode says what the uploaded file is now and requested_mode what the attachment should
// be. Once the message is ready and the path is accepted, the upload is used up: the file is
// deleted whether attaching worked or not.
STDMETHODIMP CMsg::AttachWithCompressionMode(LONG, BSTR path, BSTR original_name, LONG size,
                                             BSTR current_mode, BSTR requested_mode) {
  const std::string fileName = utf8Of(path);
  const std::string originalName = utf8Of(original_name);
  const std::string current = utf8Of(current_mode);
  const std::string requested = utf8Of(requested_mode);
  Trace(3,
        "AttachWithCompressionMode called for mbox %x path '%s' orig '%s' size %d current %s "
        "req %s",
        traceId(this), fileName.c_str(), originalName.c_str(), static_cast<int>(size),
        current.c_str(), requested.c_str());
  if (!ready(true, "AttachWithCompressionMode"))
    return E_FAIL;
  auto file = cache_.FilenameToPath(fileName);
  if (!file)
    return file.code(); // a name that is no plain name names nothing to delete either
  // The original name becomes part of a path in the work folder and the name of the attachment, so
  // it must be a plain file name.
  HRESULT result = IsPlainFileName(originalName)
                       ? attach(file.value(), originalName, size, current, requested)
                       : E_INVALIDARG;
  DeleteFileA(file.value().c_str());
  if (FAILED(result))
    Trace(1, "AttachWithCompressionMode:Returning with code 0x%08x", static_cast<unsigned>(result));
  else
    Trace(3, "%s", "AttachWithCompressionMode succeeded");
  return result;
}

// First the requested mode is lowered to "N" where compression is not wanted, then the pair of
// modes decides the work: N to N attaches as is, N to Z zips, Z to Z only renames, Z to N unzips.
// The result is always put back at `file`, which is what gets attached.
HRESULT CMsg::attach(const std::string& file, const std::string& originalName, LONG size,
                     const std::string& current, const std::string& requested) {
  std::string required = requested;
  // An archive is not packed a second time. Lowering the mode also affects an upload that arrives
  // packed: with current "Z" it is then unzipped below.
  if (required != kLetterNone && endsWithZipNoCase(originalName)) {
    Trace(3, "AttachWithCompressionMode: file '%s' is ZIP so not for compression",
          originalName.c_str());
    required = kLetterNone;
  }
  if (required != kLetterNone && extensionIsBanned(originalName, ReadCompDbBannedExtensions())) {
    Trace(3, "AttachWithCompressionMode: file %s type not for compression", originalName.c_str());
    required = kLetterNone;
  }
  if (required != kLetterNone) {
    // size is the figure passed by the page, not a measurement. 1023 bytes stay uncompressed and
    // 1024 go on to the configured minimum, which is in kilobytes: with 10, a size of 10239 is
    // still too small and 10240 is enough. The 64-bit product cannot overflow.
    if (size <= 1023) {
      Trace(3, "AttachWithCompressionMode: file %s smaller than 1K at %d bytes",
            originalName.c_str(), static_cast<int>(size));
      required = kLetterNone;
    } else if (std::int64_t(size) < std::int64_t(ReadCompDbMinSizeToCompress()) * 1024) {
      Trace(3, "AttachWithCompressionMode: file %s smaller than user defined minimum size at %d "
               "bytes",
            originalName.c_str(), static_cast<int>(size));
      required = kLetterNone;
    }
  }

  std::string name;
  LONG compressed = 0;
  if (current == kLetterNone && required == kLetterNone) {
    name = originalName;
  } else if (current == kLetterNone && isZipMode(required)) {
    auto work = cache_.MakeCacheSubfolder();
    if (!work)
      return work.code();
    // The file is moved under its original name into a fresh folder. The move also frees the path
    // `file` for the archive; if it fails, kit is -1 and nothing is attached.
    const std::string moved = work.value().path() + "/" + originalName;
    int kit = MoveFileA(file.c_str(), moved.c_str()) ? ZipOneFile(moved, file) : -1;
    if (kit == 0) {
      name = ZipNameFor(originalName);
      compressed = 1;
      Trace(3, "AttachWithCompressionMode Zipped successfully to '%s'", name.c_str());
    } else {
      Trace(1, "AttachWithCompressionMode Zip FAILED %d", kit);
    }
  } else if (current == kLetterNone) {
    Trace(1, "%s", "AttachWithCompressionMode: Invalid required_mode");
  } else if (isZipMode(current) && isZipMode(required)) {
    // The file is already packed, so its contents stay untouched and only the attachment name is
    // set.
    name = ZipNameFor(originalName);
    compressed = 1;
  } else if (isZipMode(current) && required == kLetterNone) {
    auto work = cache_.MakeCacheSubfolder();
    if (!work)
      return work.code();
    // The archive may give back the file the page declared, no more: a small archive
    // that inflates far past it is refused before it reaches the store.
    const std::uint64_t limit = unpackLimit(size);
    std::string extracted;
    int kit = UnzipOneFile(file, work.value().path(), extracted, limit);
    if (kit == platform::zipkit::kKitTooLarge)
      Trace(1, "AttachWithCompressionMode: archive holds more than the %llu bytes allowed",
            static_cast<unsigned long long>(limit));
    // The steps run in this order because the archive has to make room before the extracted file
    // can take its path. If the delete or the move fails, the trace shows code 0, since the unzip
    // itself succeeded.
    if (kit == 0 && DeleteFileA(file.c_str()) && MoveFileA(extracted.c_str(), file.c_str())) {
      name = originalName;
      Trace(3, "AttachWithCompressionMode Unzipped successfully to '%s'", name.c_str());
    } else {
      Trace(1, "AttachWithCompressionMode Unzip FAILED %d", kit);
    }
  } else if (isZipMode(current)) {
    Trace(1, "%s", "AttachWithCompressionMode Invalid required_mode");
  } else {
    Trace(1, "%s", "AttachWithCompressionMode Invalid current_mode");
  }
  // Each failing branch above leaves the name empty, which is the single test for all of them.
  if (name.empty())
    return E_FAIL;

  Trace(3, "AttachWithCompressionMode:Attaching file with name '%s'", name.c_str());
  // The function passed in may run several times, each time on a newly opened message. It
  // therefore builds the attachment from scratch, and the file must stay on disk until
  // changeMessage returns.
  return changeMessage("AttachWithCompressionMode", [&]() -> HRESULT {
    ComPtr<IAttach> attachment;
    // attach takes over the reference that FileToAtt returned; adding another one would leak the
    // attachment.
    attachment.attach(FileToAtt(file));
    if (!attachment) {
      Trace(1, "%s", "AttachWithCompressionMode:Aborting adding attachment");
      return E_FAIL;
    }
    // The name goes into all three properties that readDetails falls back through. The last two
    // marks, the real name and the compression flag, are what AttToFileIfZip reads later.
    SPropValue marks[6] = {};
    marks[0].ulPropTag = PR_DISPLAY_NAME;
    marks[0].Value.lpszA = const_cast<LPSTR>(name.c_str());
    marks[1].ulPropTag = PR_ATTACH_LONG_FILENAME;
    marks[1].Value.lpszA = const_cast<LPSTR>(name.c_str());
    marks[2].ulPropTag = PR_ATTACH_FILENAME;
    marks[2].Value.lpszA = const_cast<LPSTR>(name.c_str());
    marks[3].ulPropTag = PR_ATT_REAL_NAME;
    marks[3].Value.lpszA = const_cast<LPSTR>(originalName.c_str());
    marks[4].ulPropTag = PR_ATTACH_METHOD;
    marks[4].Value.l = ATTACH_BY_VALUE;
    marks[5].ulPropTag = PR_ATT_COMPRESSED;
    marks[5].Value.l = compressed;
    HRESULT hr = attachment->SetProps(6, marks, nullptr);
    if (FAILED(hr))
      Trace(1, "%s", "AttachWithCompressionMode:Set for properties failed");
    // The attachment has to be saved before the message; saving the message is what makes it
    // permanent. KEEP_OPEN_READWRITE leaves message_ usable for the calls that follow.
    hr = attachment->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr)) {
      Trace(1, "AttachWithCompressionMode:SaveChanges for attachment failed %x",
            static_cast<unsigned>(hr));
      return hr;
    }
    attachment = nullptr;
    hr = message_->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr))
      Trace(1, "AttachWithCompressionMode:SaveChanges for message failed %x",
            static_cast<unsigned>(hr));
    return hr;
  });
}

// Runs a change that ends by saving the message. Only MAPI_E_OBJECT_CHANGED causes another
// attempt; after the fifth that error goes to the caller. A message must already be open, as
// entryId_ names the one to reopen.
HRESULT CMsg::changeMessage(const char* method, const std::function<HRESULT()>& change) {
  // The service's own objects take turns on one message, each on the message as last
  // saved; a change saved meanwhile by anyone else is met by opening it again.
  std::shared_ptr<std::mutex> turn = Module().MessageLock(currentMailbox_ + "\n" + entryId_);
  // The lock is declared after `turn`, so it is released before the shared pointer to its mutex
  // goes. The newline in the key keeps the mailbox and the entry id apart.
  std::lock_guard lock(*turn);
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    resetCache();
    if (attempt > 0)
      Trace(3, "%s: the message was changed meanwhile, opening it again", method);
    // The old message is held until the new one is open and is put back if that fails, so the
    // object does not lose its selection. After success it is released without saving.
    ComPtr<IMessage> previous = std::move(message_);
    hr = openMessage(entryId_, "Message:OpenEntry failed %x");
    if (FAILED(hr)) {
      message_ = std::move(previous);
      return hr;
    }
    hr = change();
    if (hr != MAPI_E_OBJECT_CHANGED)
      break;
  }
  // Positions may have moved: when the first of three attachments is deleted, the former second
  // becomes the first, and a cached name would then belong to another one.
  resetCache();
  return hr;
}

// Gives the smaller of the declared size and the room left in the message. If the message holds
// 250 MB of the 256 MB allowed, a declared 10 MB is cut to 6 MB. A declared size of 0 or less
// gives 0, and a message size that cannot be read counts as 0 held.
std::uint64_t CMsg::unpackLimit(LONG declared) {
  std::uint64_t held = 0;
  LPSPropValue value = nullptr;
  if (SUCCEEDED(HrGetOneProp(message_.get(), PR_MESSAGE_SIZE, &value)) && value->Value.l > 0)
    held = static_cast<std::uint64_t>(value->Value.l);
  // value is still null after a failed read, which MAPIFreeBuffer accepts.
  MAPIFreeBuffer(value);
  // The values are unsigned, so a message already above the maximum needs this test; the plain
  // subtraction would wrap to a huge number.
  const std::uint64_t room = held < kMaxUnpackedMessageSize ? kMaxUnpackedMessageSize - held : 0;
  return std::min<std::uint64_t>(declared > 0 ? static_cast<std::uint64_t>(declared) : 0, room);
}

// --- Deleting -------------------------------------------------------------------------

STDMETHODIMP CMsg::DeleteAttachment(LONG, LONG index) {
  if (!ready(true, "DeleteAttachment"))
    return E_FAIL;
  Trace(3, "DeleteAttachment:called for mbox %x index %d", traceId(this), static_cast<int>(index));
  // The position is turned into an attachment number inside the change, so that it is looked up
  // anew on each reopened message and not carried over from an earlier attempt.
  return changeMessage("DeleteAttachment", [&]() -> HRESULT {
    LONG number = GetAttNum(index);
    if (number < 0)
      return E_FAIL;
    HRESULT hr = message_->DeleteAttach(static_cast<ULONG>(number), 0, nullptr, 0);
    if (FAILED(hr)) {
      Trace(1, "DeleteAttachment:DeleteAttach failed %x", static_cast<unsigned>(hr));
      return hr;
    }
    // The deletion becomes permanent only with this save, and a conflict reported here makes
    // changeMessage try again.
    hr = message_->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr))
      Trace(1, "DeleteAttachment:SaveChanges failed %x", static_cast<unsigned>(hr));
    return hr;
  });
}

// --- The small utilities --------------------------------------------------------------

namespace {

constexpr const char* kSmartAddressTypesInService = "z";

// The smart keys of CompDB.qarv, read afresh at each use; this service's default
// address types are "z" (no rules, compress).
class CompDbSmartSettings final : public SmartSettingsSource {
public:
  SString ReadString(const char* key, const char* defaultValue) override {
    // The key is compared by its text, and for this one key the default passed by the caller is
    // replaced. Other keys keep theirs.
    if (std::string_view(key) == kSmartAddressTypesKey)
      defaultValue = kSmartAddressTypesInService;
    return SString(ReadCompDbString(key, defaultValue).c_str());
  }
  int ReadInt(const char* key, int defaultValue) override { return ReadCompDbInt(key, defaultValue); }
  // A bad file fails each call with its message; the corrected file works at the next.
  bool MarksBadConfiguration() const override { return false; }
};

// The mail client's callback as the analysis uses it: the global session and the open
// message, each handed out with a reference; no store and no address book.
class DummyExchExtCallback final : public SmartMessageCallback {
public:
  // Both pointers are stored without a reference of their own, so the session and the message have
  // to outlive this object.
  DummyExchExtCallback(IMAPISession* session, IMessage* message)
      : session_(session), message_(message) {}
  HRESULT GetSession(IMAPISession** session, IAddrBook** addressBook) override {
    if (addressBook)
      *addressBook = nullptr;
    if (!session)
      return E_POINTER;
    *session = session_;
    if (session_)
      session_->AddRef();
    return session_ ? S_OK : E_FAIL;
  }
  HRESULT GetObject(IMsgStore** store, IMAPIProp** object) override {
    if (store)
      *store = nullptr;
    if (!object)
      return E_POINTER;
    *object = message_;
    if (message_)
      message_->AddRef();
    return message_ ? S_OK : E_FAIL;
  }

private:
  IMAPISession* session_;
  IMessage* message_;
};

} // namespace

// Reads the smart settings, lets the evaluation choose from the open message's recipients and
// reduces the choice to a letter. Zip and self-extracting both give "Z" and any other mode gives
// "N", so "E" is never returned.
STDMETHODIMP CMsg::get_GetSmartFromMessage(LONG, BSTR* mode) {
  Trace(3, "get_GetSmartFromMessage called for mbox %x", traceId(this));
  if (!mode)
    return E_POINTER;
  if (!ready(true, "get_GetSmartFromMessage"))
    return E_FAIL;
  SmartConfiguration config;
  CompDbSmartSettings settings;
  ParseSmartDetails(config, settings);
  if (!config.valid) {
    Trace(1, "%s", "get_GetSmartFromMessage:ParseSmartDetails failed");
    return E_FAIL;
  }
  // The local pointer keeps the session alive while the callback, which holds only a raw pointer,
  // is in use.
  ComPtr<IMAPISession> session = Module().Session();
  DummyExchExtCallback callback(session.get(), message_.get());
  SmartModeEvaluation evaluation(config);
  int chosen = kModeNone;
  if (!evaluation.GetCompressionTypeFromRecipients(callback, chosen)) {
    Trace(1, "%s", "get_GetSmartFromMessage:GetCompressionTypeFromRecipients failed");
    return E_FAIL;
  }
  const char* letter = chosen == kModeZip || chosen == kModeSelfExtracting ? kLetterZip : kLetterNone;
  Trace(3, "get_GetSmartFromMessage:Chosen mode '%s' for reason '%s'", letter,
        evaluation.GetReason().c_str());
  return giveText(letter, mode);
}

// Two settings in a fixed order: the CompDB server first, then the trace switch. An unknown server
// changes neither.
STDMETHODIMP CMsg::ServerForConfig(LONG, BSTR server, VARIANT_BOOL trace) {
  const std::string name = utf8Of(server);
  // Only VARIANT_TRUE, which is -1, switches the trace on; any other value, 1 included, counts as
  // off.
  const int wanted = trace == VARIANT_TRUE ? 1 : 0;
  Trace(3, "ServerForConfig:called for mbox %x server '%s' trace %d", traceId(this), name.c_str(),
        wanted);
  CPnOWAServiceModule& module = Module();
  if (!IsConfiguredServer(name)) {
    module.LogRefusal(CPnOWAServiceModule::CallerName(),
                      "ServerForConfig for server '" + name + "'");
    return E_INVALIDARG;
  }
  SetCompDbServer(name);
  // Comparing first lets a caller who is not an administrator succeed as long as the trace setting
  // already has the wanted value.
  if (CPnOWAServiceModule::GetProfileInt(kParametersSection, kTraceValue, 0) == wanted)
    return S_OK;
  if (!module.IsAdministrator()) {
    module.LogRefusal(CPnOWAServiceModule::CallerName(), "ServerForConfig trace switch");
    return E_ACCESSDENIED; // the CompDB server is set; the page learns the switch was not
  }
  // The trace is set up again only if the switch was really made.
  if (module.SwitchTrace(wanted))
    module.SetupTrace(true);
  return S_OK;
}

STDMETHODIMP CMsg::Ping() { return S_OK; }

STDMETHODIMP CMsg::get_Version(BSTR* version) { return giveText(Module().productVersion, version); }

// Word 1 is the only one there is. It is kept for this object and appears after the size in the
// suffix of a compressed attachment.
STDMETHODIMP CMsg::SetWord(LONG, LONG num, BSTR word) {
  const std::string text = utf8Of(word);
  Trace(3, "SetWord called for word %d string '%s'", static_cast<int>(num), text.c_str());
  if (num != 1)
    return E_FAIL;
  word1_ = text;
  return S_OK;
}

// Takes the bytes as UTF-16 units in memory order, without converting them. start and length count
// characters: start 3 and length 4 read the 8 bytes from offset 4.
STDMETHODIMP CMsg::ConvertBinaryToString(LONG, VARIANT data, LONG start, LONG length, BSTR* text) {
  if (!text)
    return E_POINTER;
  *text = nullptr;
  SAFEARRAY* array = ByteArrayOf(data);
  if (!array || start < 1 || length < 0 ||
      !ByteRangeFits(array, (std::int64_t(start) - 1) * 2, std::int64_t(length) * 2))
    return E_INVALIDARG;
  BYTE* bytes = nullptr;
  HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&bytes));
  if (FAILED(hr))
    return hr;
  // The characters are copied out first so that the array can be unlocked before the BSTR is
  // allocated. SysAllocStringLen works by count, so zeros within the text are kept.
  std::u16string characters(static_cast<size_t>(length), u'\0');
  std::memcpy(characters.data(), bytes + (std::size_t(start) - 1) * 2, std::size_t(length) * 2);
  SafeArrayUnaccessData(array);
  *text = SysAllocStringLen(characters.data(), static_cast<UINT>(length));
  return *text ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMsg::AppendFormData(LONG, VARIANT data, VARIANT new_data) {
  // The leading :: is needed because the member of the same name would otherwise hide the free
  // function.
  return ::AppendFormData(data, new_data, 3);
}
