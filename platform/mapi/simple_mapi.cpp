// platform/mapi/simple_mapi.cpp - Simple MAPI over the Extended MAPI session

#include "platform/mapi/simple_mapi.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/com/object.h"
#include "platform/com/stream.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_value.h"
#include "platform/win/handle.h"
#include "platform/win/path.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;

// Maps handle-based Simple MAPI calls onto Extended MAPI objects and folds their HRESULTs into the
// small Simple MAPI codes. A logon wraps its IMAPISession in this kernel object and hands out the
// registered handle; sending and logging off look that handle up again before they touch the
// session. Sending runs in a fixed order: store, Outbox, message properties, recipients,
// attachments, submit. The first failing step ends the send with its code. The message is not
// saved before the submit, so an early return submits nothing.
class SimpleSession final : public platform::win::KernelObject {
public:
  explicit SimpleSession(ComPtr<IMAPISession> session) : session(std::move(session)) {}
  ComPtr<IMAPISession> session;
};

// Several HRESULTs can share one Simple MAPI code, and anything not listed becomes MAPI_E_FAILURE,
// so the original cause can't be recovered from the result. MAPI_E_NOT_FOUND, for instance, comes
// back as MAPI_E_UNKNOWN_RECIPIENT whichever step produced it.
ULONG simpleCode(HRESULT hr) {
  switch (hr) {
  case S_OK:
    return SUCCESS_SUCCESS;
  case MAPI_E_NOT_ENOUGH_MEMORY:
    return MAPI_E_INSUFFICIENT_MEMORY;
  case MAPI_E_LOGON_FAILED:
  case MAPI_E_NOT_INITIALIZED:
    return MAPI_E_LOGIN_FAILURE;
  case MAPI_E_NO_ACCESS:
    return MAPI_E_ACCESS_DENIED;
  case MAPI_E_NOT_ENOUGH_DISK:
    return MAPI_E_DISK_FULL;
  case MAPI_E_NETWORK_ERROR:
    return MAPI_E_NETWORK_FAILURE;
  case MAPI_E_AMBIGUOUS_RECIP:
    return MAPI_E_AMBIGUOUS_RECIPIENT;
  case MAPI_E_NOT_FOUND:
  case MAPI_E_NO_RECIPIENTS:
    return MAPI_E_UNKNOWN_RECIPIENT;
  default:
    return MAPI_E_FAILURE;
  }
}

// One recipient row: resolved from an entry id, an address or a name.
HRESULT recipientRow(IAddrBook* book, const MapiRecipDesc& recip, std::vector<SPropValue>* row,
                     void* root) {
  // Chains a copy of the string, terminator included, to root with MAPIAllocateMore. The copy
  // lives as long as root and must not be freed by itself.
  auto text = [root](const std::string& value, LPSTR* out) -> HRESULT {
    void* memory = nullptr;
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(value.size() + 1), root, &memory)))
      return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(memory, value.c_str(), value.size() + 1);
    *out = static_cast<LPSTR>(memory);
    return S_OK;
  };
  // The recipient type goes in first, so it keeps its place when the caller limits the row's
  // length.
  SPropValue type{PR_RECIPIENT_TYPE, 0, {}};
  type.Value.l = static_cast<LONG>(recip.ulRecipClass);
  row->push_back(type);
  std::string name = recip.lpszName ? recip.lpszName : "";
  std::string address = recip.lpszAddress ? recip.lpszAddress : "";
  // An entry id with a non-zero size wins over name and address, and no address book lookup is
  // made.
  if (recip.ulEIDSize && recip.lpEntryID) {
    SPropValue id{PR_ENTRYID, 0, {}};
    // The id bytes are borrowed from the caller's descriptor, not copied, so the row is valid only
    // while that descriptor is.
    id.Value.bin = {recip.ulEIDSize, static_cast<LPBYTE>(recip.lpEntryID)};
    row->push_back(id);
    SPropValue display{PR_DISPLAY_NAME, 0, {}};
    if (HRESULT hr = text(name, &display.Value.lpszA); FAILED(hr))
      return hr;
    row->push_back(display);
    return S_OK;
  }
  if (address.size() > 5 && platform::iequals(address.substr(0, 5), "SMTP:"))
    address = address.substr(5);
  // A non-empty address is preferred to the name; with neither there is nothing to resolve.
  std::string lookup = !address.empty() ? address : name;
  if (lookup.empty())
    return MAPI_E_INVALID_PARAMETER;
  // The address book turns a name or an address into an entry.
  void* listBlock = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), &listBlock)))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* list = static_cast<ADRLIST*>(listBlock);
  // The property array needs its own MAPIAllocateBuffer block, apart from the list, because
  // FreePadrlist frees each entry's array and then the list.
  void* propsBlock = nullptr;
  if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), &propsBlock))) {
    MAPIFreeBuffer(listBlock);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  auto* display = static_cast<SPropValue*>(propsBlock);
  display->ulPropTag = PR_DISPLAY_NAME;
  void* copy = nullptr;
  // Chained to the property block, so freeing that block releases the text too.
  if (FAILED(MAPIAllocateMore(static_cast<ULONG>(lookup.size() + 1), propsBlock, &copy))) {
    MAPIFreeBuffer(propsBlock);
    MAPIFreeBuffer(listBlock);
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  std::memcpy(copy, lookup.c_str(), lookup.size() + 1);
  display->Value.lpszA = static_cast<LPSTR>(copy);
  list->cEntries = 1;
  list->aEntries[0] = {0, 1, display};
  // ResolveName works in place: on success the entry's single display name gives way to the
  // properties of the match. That is why the entry is read again from the list below.
  HRESULT hr = book->ResolveName(0, 0, nullptr, list);
  if (SUCCEEDED(hr)) {
    const ADRENTRY& resolved = list->aEntries[0];
    for (ULONG i = 0; i < resolved.cValues; ++i) {
      // The row already holds the type taken from the caller's descriptor. Comparing ids alone
      // skips the resolved one whatever its property type.
      if (PROP_ID(resolved.rgPropVals[i].ulPropTag) == PROP_ID(PR_RECIPIENT_TYPE))
        continue;
      SPropValue value{};
      // Values are copied under root because the resolved ones go away with the list. A failed
      // copy leaves its code in hr and still reaches the cleanup.
      if (FAILED(hr = platform::mapi::copySPropValue(resolved.rgPropVals[i], &value, root)))
        break;
      row->push_back(value);
    }
  }
  FreePadrlist(list);
  return hr;
}

ULONG sendMail(IMAPISession* session, const MapiMessage& message) {
  ComPtr<IMsgStore> store;
  if (HRESULT hr = HrOpenExchangePrivateStore(session, store.put()); FAILED(hr))
    return simpleCode(hr);
  MapiBuffer<SPropValue> outbox, sent;
  if (HRESULT hr = HrGetOneProp(store.get(), PR_IPM_OUTBOX_ENTRYID, outbox.put()); FAILED(hr))
    return simpleCode(hr);
  // The result is ignored on purpose: without a Sent Items id the mail still goes out, only
  // without PR_SENTMAIL_ENTRYID.
  HrGetOneProp(store.get(), PR_IPM_SENTMAIL_ENTRYID, sent.put());
  ULONG type = 0;
  ComPtr<IMAPIFolder> folder;
  if (HRESULT hr = store->OpenEntry(outbox->Value.bin.cb,
                                    reinterpret_cast<LPENTRYID>(outbox->Value.bin.lpb),
                                    &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                    reinterpret_cast<LPUNKNOWN*>(folder.put()));
      FAILED(hr))
    return simpleCode(hr);
  ComPtr<IMessage> mail;
  if (HRESULT hr = folder->CreateMessage(nullptr, 0, mail.put()); FAILED(hr))
    return simpleCode(hr);
  std::vector<SPropValue> props;
  SPropValue subject{PR_SUBJECT, 0, {}};
  // A null subject or note text is stored as an empty string. The pointers are borrowed from the
  // caller's message until SetProps has taken them.
  subject.Value.lpszA = message.lpszSubject ? message.lpszSubject : const_cast<LPSTR>("");
  props.push_back(subject);
  SPropValue body{PR_BODY, 0, {}};
  body.Value.lpszA = message.lpszNoteText ? message.lpszNoteText : const_cast<LPSTR>("");
  props.push_back(body);
  SPropValue messageClass{PR_MESSAGE_CLASS, 0, {}};
  messageClass.Value.lpszA = message.lpszMessageType && *message.lpszMessageType
                                 ? message.lpszMessageType
                                 : const_cast<LPSTR>("IPM.Note");
  props.push_back(messageClass);
  if (sent) {
    SPropValue sentFolder{PR_SENTMAIL_ENTRYID, 0, {}};
    sentFolder.Value.bin = sent->Value.bin;
    props.push_back(sentFolder);
  }
  if (HRESULT hr = mail->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr); FAILED(hr))
    return simpleCode(hr);

  ComPtr<IAddrBook> book;
  if (HRESULT hr = session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()); FAILED(hr))
    return simpleCode(hr);
  if (message.nRecipCount && !message.lpRecips)
    return MAPI_E_INVALID_RECIPS;
  void* rowsBlock = nullptr;
  // Room for at least one entry is reserved even with no recipients; that case then ends at the
  // cEntries check.
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(std::max<ULONG>(1, message.nRecipCount))),
                                &rowsBlock)))
    return MAPI_E_INSUFFICIENT_MEMORY;
  MapiBuffer<ADRLIST> list(static_cast<ADRLIST*>(rowsBlock));
  // cEntries counts only finished rows, so it can be lower than nRecipCount when originators are
  // skipped.
  list->cEntries = 0;
  // Owns the row blocks until the function returns. Releasing the list frees just the list block,
  // and its entries point into these blocks, so they must outlive ModifyRecipients.
  std::vector<MapiBuffer<SPropValue>> rowBuffers;
  for (ULONG i = 0; i < message.nRecipCount; ++i) {
    const MapiRecipDesc& recip = message.lpRecips[i];
    // An originator entry among the recipients is passed over, not refused; classes above MAPI_BCC
    // are refused.
    if (recip.ulRecipClass == MAPI_ORIG)
      continue;
    if (recip.ulRecipClass > MAPI_BCC)
      return MAPI_E_BAD_RECIPTYPE;
    void* root = nullptr;
    // Holds the final property array, and is also the root that recipientRow chains its strings
    // and copied values to.
    if (FAILED(MAPIAllocateBuffer(16 * sizeof(SPropValue), &root)))
      return MAPI_E_INSUFFICIENT_MEMORY;
    rowBuffers.emplace_back(static_cast<SPropValue*>(root));
    std::vector<SPropValue> row;
    if (HRESULT hr = recipientRow(book.get(), recip, &row, root); FAILED(hr))
      return hr == MAPI_E_AMBIGUOUS_RECIP ? MAPI_E_AMBIGUOUS_RECIPIENT : MAPI_E_UNKNOWN_RECIPIENT;
    // The block has 16 slots, so a longer row is cut to fit: of 20 properties the first 16 are
    // kept, the recipient type among them.
    row.resize(std::min<size_t>(row.size(), 16));
    std::copy(row.begin(), row.end(), static_cast<SPropValue*>(root));
    list->aEntries[list->cEntries++] = {0, static_cast<ULONG>(row.size()),
                                        static_cast<SPropValue*>(root)};
  }
  if (list->cEntries == 0)
    return MAPI_E_UNKNOWN_RECIPIENT;
  if (HRESULT hr = mail->ModifyRecipients(MODRECIP_ADD, list.get()); FAILED(hr))
    return simpleCode(hr);

  if (message.nFileCount && !message.lpFiles)
    return MAPI_E_ATTACHMENT_NOT_FOUND;
  for (ULONG i = 0; i < message.nFileCount; ++i) {
    const MapiFileDesc& file = message.lpFiles[i];
    if (!file.lpszPathName)
      return MAPI_E_ATTACHMENT_NOT_FOUND;
    auto path = platform::win::resolvePath(file.lpszPathName);
    ComPtr<IStream> source;
    if (!path || FAILED(SHCreateStreamOnFileA(path.value().c_str(), STGM_READ, source.put())))
      return MAPI_E_ATTACHMENT_NOT_FOUND;
    std::string name = file.lpszFileName && *file.lpszFileName ? file.lpszFileName : "";
    // Without a display name the part after the last slash or backslash is used: "C:\docs\a.txt"
    // gives "a.txt". A path with neither is used whole.
    if (name.empty()) {
      std::string full = file.lpszPathName;
      size_t slash = full.find_last_of("\\/");
      name = slash == std::string::npos ? full : full.substr(slash + 1);
    }
    ULONG number = 0;
    ComPtr<IAttach> attach;
    if (FAILED(mail->CreateAttach(nullptr, 0, &number, attach.put())))
      return MAPI_E_ATTACHMENT_WRITE_FAILURE;
    SPropValue attachProps[4] = {{PR_ATTACH_METHOD, 0, {}},
                                 {PR_ATTACH_FILENAME, 0, {}},
                                 {PR_ATTACH_LONG_FILENAME, 0, {}},
                                 {PR_DISPLAY_NAME, 0, {}}};
    attachProps[0].Value.l = ATTACH_BY_VALUE;
    // The three name properties share one buffer, which has to stay unchanged until SetProps
    // returns.
    for (int p = 1; p < 4; ++p)
      attachProps[p].Value.lpszA = name.data();
    if (FAILED(attach->SetProps(4, attachProps, nullptr)))
      return MAPI_E_ATTACHMENT_WRITE_FAILURE;
    ComPtr<IStream> target;
    if (FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                    MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<LPUNKNOWN*>(target.put()))))
      return MAPI_E_ATTACHMENT_WRITE_FAILURE;
    ULARGE_INTEGER all;
    // A count with all bits set makes CopyTo run to the end of the source.
    all.QuadPart = ~0ULL;
    if (FAILED(source->CopyTo(target.get(), all, nullptr, nullptr)) || FAILED(target->Commit(0)))
      return MAPI_E_ATTACHMENT_WRITE_FAILURE;
    // The data stream is committed and let go before the attachment is saved, and the attachment
    // is saved before the message is submitted; unsaved attachments would not go with the message.
    target.reset();
    if (FAILED(attach->SaveChanges(0)))
      return MAPI_E_ATTACHMENT_WRITE_FAILURE;
  }
  return simpleCode(mail->SubmitMessage(0));
}

} // namespace

ULONG MAPILogon(ULONG_PTR, LPSTR lpszProfileName, LPSTR lpszPassword, FLAGS flFlags, ULONG,
                LPLHANDLE lplhSession) {
  if (!lplhSession)
    return MAPI_E_FAILURE;
  *lplhSession = 0;
  // The callback returns an HRESULT to the guard, while the caller needs a Simple MAPI code, so
  // that code travels through this captured variable. It starts as a failure for exits that set
  // nothing.
  ULONG result = MAPI_E_FAILURE;
  platform::guardEntry("MAPILogon", [&]() -> HRESULT {
    MAPIInitialize(nullptr);
    ComPtr<IMAPISession> session;
    // A missing or empty profile name adds MAPI_USE_DEFAULT; a given name is used alone.
    ULONG flags = MAPI_EXTENDED | MAPI_NEW_SESSION |
                  (lpszProfileName && *lpszProfileName ? 0u : MAPI_USE_DEFAULT);
    (void)flFlags;
    HRESULT hr = MAPILogonEx(0, lpszProfileName, lpszPassword, flags, session.put());
    if (FAILED(hr)) {
      // Balances the MAPIInitialize above. After a successful logon that balance is left to
      // MAPILogoff.
      MAPIUninitialize();
      result = simpleCode(hr);
      return hr;
    }
    HANDLE handle = platform::win::registerHandle(std::make_shared<SimpleSession>(session));
    *lplhSession = reinterpret_cast<LHANDLE>(handle);
    result = SUCCESS_SUCCESS;
    return S_OK;
  });
  return result;
}

// Each successful logon needs one logoff, which ends the session, drops the handle and undoes the
// logon's MAPIInitialize. An unknown handle changes nothing.
ULONG MAPILogoff(LHANDLE lhSession, ULONG_PTR, FLAGS, ULONG) {
  HANDLE handle = reinterpret_cast<HANDLE>(lhSession);
  auto session = platform::win::lookupHandleAs<SimpleSession>(handle);
  if (!session)
    return MAPI_E_INVALID_SESSION;
  session->session->Logoff(0, 0, 0);
  platform::win::unregisterHandle(handle);
  MAPIUninitialize();
  return SUCCESS_SUCCESS;
}

ULONG MAPISendMail(LHANDLE lhSession, ULONG_PTR, lpMapiMessage lpMessage, FLAGS, ULONG) {
  if (!lpMessage)
    return MAPI_E_INVALID_MESSAGE;
  ULONG result = MAPI_E_FAILURE;
  platform::guardEntry("MAPISendMail", [&]() -> HRESULT {
    if (lhSession) {
      auto session = platform::win::lookupHandleAs<SimpleSession>(reinterpret_cast<HANDLE>(lhSession));
      if (!session) {
        result = MAPI_E_INVALID_SESSION;
        return E_HANDLE;
      }
      result = sendMail(session->session.get(), *lpMessage);
      return S_OK;
    }
    // With a zero handle the call logs on for itself, and logs off after sendMail whether or not
    // the mail went out. The result of sendMail is what the caller gets; the logoff's is dropped.
    LHANDLE temporary = 0;
    result = MAPILogon(0, nullptr, nullptr, 0, 0, &temporary);
    if (result != SUCCESS_SUCCESS)
      return E_FAIL;
    auto session = platform::win::lookupHandleAs<SimpleSession>(reinterpret_cast<HANDLE>(temporary));
    result = sendMail(session->session.get(), *lpMessage);
    MAPILogoff(temporary, 0, 0, 0);
    return S_OK;
  });
  return result;
}
