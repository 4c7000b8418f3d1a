// admin/ExchangeStore.cpp - the admin's own MAPI session in the console

#include "admin/ExchangeStore.h"

#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/base/string_util.h"
#include "platform/mapi/address_ui.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/app.h"

#include <algorithm>

namespace {

constexpr const char* kProfileSection = "Profile";
constexpr const char* kProfileNameKey = "name";

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The chooser's notices (the console's strings 3500 to 3508).
constexpr const char* kNotResolvedMessage =
    "Warning : one or more of set of names could not be resolved as an address (%lx)";
constexpr const char* kNotExchangeMessage = "Address '%s' is not a Microsoft Exchange user mailbox";
constexpr const char* kNotMailMessage = "Address '%s' is not a Microsoft Mail user mailbox";
constexpr const char* kWrongTypeMessage = "Address '%s' is not of the appropriate address type";
constexpr const char* kDuplicateMessage = "More than one occurrence of the address '%s'";
constexpr const char* kNewEntryTitle = "New entry";
constexpr const char* kMustNotBeExchangeMessage =
    "The address must not be a Microsoft Exchange user mailbox";
constexpr const char* kMustNotBeMailMessage = "The address must not be a Microsoft Mail user mailbox";
constexpr const char* kNotFoundMessage =
    "Warning : one or more of set of names could not be found as an address (%lx)";
constexpr const char* kExchangeType = "EX";
constexpr const char* kMailType = "MS";

// The address list the dialog starts from: each entry's name, "to", and its entry id
// when it has one.
HRESULT addressListOf(const ExtendedUserIdArray& users, LPADRLIST* out) {
  *out = nullptr;
  // The list grows one entry at a time under cEntries, so FreePadrlist can release exactly what
  // exists at whichever step memory runs out. An empty `users` still gives a list, with zero
  // entries, not a null pointer.
  LPADRLIST list = nullptr;
  if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(std::max<size_t>(users.size(), 1))),
                                reinterpret_cast<void**>(&list))))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  list->cEntries = 0;
  for (const auto& user : users) {
    ADRENTRY& entry = list->aEntries[list->cEntries];
    entry = {};
    const std::string& name = user->GetName();
    ULONG idSize = user->GetEntryId().GetSize();
    // A user without an entry id gets two properties, which leaves the name for ResolveName to
    // match; one with an id gets PR_ENTRYID as the third.
    ULONG count = idSize ? 3 : 2;
    LPSPropValue props = nullptr;
    char* text = nullptr;
    if (FAILED(MAPIAllocateBuffer(count * sizeof(SPropValue), reinterpret_cast<void**>(&props)))) {
      FreePadrlist(list);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The property array joins the entry and is counted before the name is allocated: if that
    // allocation fails, FreePadrlist already covers this entry.
    entry.rgPropVals = props;
    entry.cValues = count;
    ++list->cEntries;
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(name.size() + 1), props,
                                reinterpret_cast<void**>(&text)))) {
      FreePadrlist(list);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    std::copy(name.c_str(), name.c_str() + name.size() + 1, text);
    props[0].ulPropTag = PR_DISPLAY_NAME;
    props[0].Value.lpszA = text;
    props[1].ulPropTag = PR_RECIPIENT_TYPE;
    props[1].Value.l = MAPI_TO;
    if (idSize) {
      props[2].ulPropTag = PR_ENTRYID;
      props[2].Value.bin.cb = idSize;
      props[2].Value.bin.lpb = const_cast<BYTE*>(user->GetEntryId().GetBytes());
    }
  }
  *out = list;
  return S_OK;
}

// The whole tag is compared, property type included, so a value delivered under another type
// counts as absent. The result points into the entry and lasts no longer than the list does.
const SPropValue* findProp(const ADRENTRY& entry, ULONG tag) {
  for (ULONG i = 0; i < entry.cValues; ++i)
    if (entry.rgPropVals[i].ulPropTag == tag)
      return &entry.rgPropVals[i];
  return nullptr;
}

// The notice for an entry of `type` refused by the required type, or null when the
// entry may be taken.
const char* typeRefusal(const char* required, const char* type) {
  // A leading '!' turns the test round. "EX" against an "SMTP" entry: equal is false and negated
  // is false, so the entry is refused. "!EX" against "SMTP": false differs from true, so it is
  // taken. "!EX" against "EX": true and true, refused. Case is ignored.
  bool negated = required[0] == '!';
  const char* wanted = negated ? required + 1 : required;
  if (platform::iequals(type, wanted) != negated)
    return nullptr;
  if (platform::iequals(wanted, kExchangeType))
    return negated ? kMustNotBeExchangeMessage : kNotExchangeMessage;
  if (platform::iequals(wanted, kMailType))
    return negated ? kMustNotBeMailMessage : kNotMailMessage;
  return kWrongTypeMessage;
}

// IAddrBook::Address takes the list by address and may put another one in its place. The holder
// frees whichever list it has at the end, whichever way ChooseFromAddressBook returns.
struct AdrListHolder {
  ~AdrListHolder() { FreePadrlist(list); }
  LPADRLIST list = nullptr;
};

} // namespace

ExchangeStore::~ExchangeStore() { Logoff(); }

// Logs off first, so that the stores of an earlier session are let go before the new logon.
bool ExchangeStore::Login(const char* profile, bool newSession, bool publicFirst, bool noMail,
                          bool noDialog) {
  Trace(2, "ES:Login Start");
  Logoff();
  std::string name;
  if (profile)
    name = profile;
  else if (CWinApp* app = AfxGetApp())
    name = app->GetProfileStringA(kProfileSection, kProfileNameKey, "");
  // With newSession the session is kept apart from the shared one. Otherwise it is offered for
  // sharing, and MAPI_NEW_SESSION is added when a profile is named, since joining an existing
  // shared session could bring in a different profile. With no profile and newSession false, an
  // existing shared session may be joined.
  ULONG flags = MAPI_EXTENDED;
  if (newSession)
    flags |= MAPI_NEW_SESSION;
  else
    flags |= MAPI_ALLOW_OTHERS | (profile ? MAPI_NEW_SESSION : 0);
  if (!noDialog)
    flags |= MAPI_LOGON_UI;
  if (noMail)
    flags |= MAPI_NO_MAIL;
  HRESULT hr = MAPILogonEx(0, name.data(), nullptr, flags, m_session.put());
  if (FAILED(hr)) {
    Trace(1, "ES:Login failed %x", hex(hr));
    m_session.reset();
    return false;
  }
  Trace(2, "ES:Login complete");
  {
    // This store serves as a probe: it is released at the end of the block, and a failure is
    // traced without failing the logon.
    platform::com::ComPtr<IMsgStore> privateStore;
    hr = HrOpenExchangePrivateStore(m_session.get(), privateStore.put());
    if (FAILED(hr))
      Trace(1, "ES:Login: Failed to open global private store 0x%x", hex(hr));
  }
  hr = publicFirst ? SecureOpenPublicStore(m_session.get(), m_publicStore.put())
                   : qarv_HrOpenStoreFromGuid(m_session.get(), kPublicStoreProvider,
                                              m_publicStore.put());
  if (FAILED(hr)) {
    Trace(1, "ES:Login Open public store failed %x", hex(hr));
    m_publicStore.reset();
    return false;
  }
  return true;
}

// What was obtained through the session is released before the session itself logs off. Without a
// session the result is true, so repeated calls do no harm.
bool ExchangeStore::Logoff() {
  m_heldObjects.clear();
  m_held.reset();
  m_publicStore.reset();
  if (!m_session)
    return true;
  HRESULT hr = m_session->Logoff(0, 0, 0);
  if (FAILED(hr)) {
    Trace(1, "ES:Logoff failed %x", hex(hr));
    return false;
  }
  m_session.reset();
  Trace(2, "ES:Logoff complete");
  return true;
}

// Seeds a MAPI address list from the caller's entries, lets the dialog edit it, then filters the
// result back into the caller's list. The early returns, cancelling included, come before that
// list is cleared, so the old entries stay.
int ExchangeStore::ChooseFromAddressBook(HWND parent, ExtendedUserIdArray& list,
                                         const char* caption, const char* destTitle,
                                         const char* destLabel, const char* addressType,
                                         BOOL refuseDuplicates, BOOL* cancelled) {
  if (!m_session) {
    Trace(1, "ES:ChooseFromAddressBook Not logged in");
    return 0;
  }
  if (cancelled)
    *cancelled = FALSE;
  platform::com::ComPtr<IAddrBook> book;
  HRESULT hr = m_session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put());
  if (FAILED(hr)) {
    Trace(1, "ES:ChooseFromAddressBook Address book open failed %x", hex(hr));
    return 0;
  }
  AdrListHolder chosen;
  hr = addressListOf(list, &chosen.list);
  if (FAILED(hr)) {
    Trace(1, "ES:ChooseFromAddressBook create address list failed %x", hex(hr));
    return 0;
  }
  ULONG_PTR owner = reinterpret_cast<ULONG_PTR>(parent);
  // Tries the names that came without an entry id before the dialog opens. A failure is just told,
  // as the admin can still correct the names there.
  hr = book->ResolveName(owner, 0, nullptr, chosen.list);
  if (FAILED(hr))
    Trace(0, kNotResolvedMessage, static_cast<unsigned long>(hex(hr)));

  LPSTR wellTitle = const_cast<LPSTR>(destLabel ? destLabel : "");
  ULONG wellType = MAPI_TO;
  // The parameters point at wellTitle and wellType, locals that must stay alive as long as the
  // dialog can be shown again. The dialog has one recipient field, of type MAPI_TO.
  ADRPARM params{};
  params.ulFlags = DIALOG_MODAL;
  params.lpszCaption = const_cast<LPSTR>(caption);
  params.lpszNewEntryTitle = const_cast<LPSTR>(kNewEntryTitle);
  params.lpszDestWellsTitle = const_cast<LPSTR>(destTitle);
  params.cDestFields = 1;
  params.lppszDestTitles = &wellTitle;
  params.lpulDestComps = &wellType;
  // The dialog again until every name the admin typed is one entry of the book.
  for (;;) {
    hr = book->Address(&owner, &params, &chosen.list);
    if (FAILED(hr)) {
      if (hr == MAPI_E_USER_CANCEL) {
        if (cancelled)
          *cancelled = TRUE;
      } else {
        Trace(1, "ES:ChooseFromAddressBook Address display failed %x", hex(hr));
      }
      return 0;
    }
    hr = book->ResolveName(owner, 0, nullptr, chosen.list);
    // Ambiguous or unknown names bring the dialog back with the same list; any other result leaves
    // the loop.
    if (hr == MAPI_E_AMBIGUOUS_RECIP)
      Trace(0, kNotResolvedMessage, static_cast<unsigned long>(hex(hr)));
    else if (hr == MAPI_E_NOT_FOUND)
      Trace(0, kNotFoundMessage, static_cast<unsigned long>(hex(hr)));
    else
      break;
  }

  list.clear();
  bool duplicateTold = false;
  int taken = 0;
  for (ULONG i = 0; chosen.list && i < chosen.list->cEntries; ++i) {
    const ADRENTRY& entry = chosen.list->aEntries[i];
    const SPropValue* name = findProp(entry, PR_DISPLAY_NAME);
    const SPropValue* id = findProp(entry, PR_ENTRYID);
    if (!name || !name->Value.lpszA || !id || !id->Value.bin.cb)
      continue;
    ExchangeEntryId entryId(id->Value.bin.cb, id->Value.bin.lpb);
    // Compared with the entries taken so far, not with all those chosen, so an entry refused for
    // its type does not turn a later one into a duplicate.
    if (refuseDuplicates &&
        std::any_of(list.begin(), list.end(),
                    [&](const auto& user) { return user->GetEntryId().Compare(book.get(), entryId); })) {
      if (!duplicateTold)
        Trace(0, kDuplicateMessage, name->Value.lpszA);
      duplicateTold = true;
      continue;
    }
    const SPropValue* type = findProp(entry, PR_ADDRTYPE);
    // An entry that carries no address type passes, since there is nothing to test against the
    // requirement.
    if (addressType && type && type->Value.lpszA && *type->Value.lpszA) {
      if (const char* refusal = typeRefusal(addressType, type->Value.lpszA)) {
        Trace(0, refusal, name->Value.lpszA);
        continue;
      }
    }
    list.push_back(std::make_unique<ExtendedUserId>(name->Value.lpszA, entryId));
    ++taken;
  }
  return taken > 0 ? 1 : 0;
}
