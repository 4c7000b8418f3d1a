// common/ExchangeProfile.cpp - temporary profiles and the logon to another mailbox

#include "common/ExchangeProfile.h"

#include "common/ExecutionTrace.h"

#include "platform/base/time.h"
#include "platform/base/win_error.h"
#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/handle.h"
#include "platform/win/registry.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace {

// Builds and removes temporary MAPI profiles and opens another mailbox, or the public store,
// through a store that is already open. CreateTempProfileName supplies a name,
// CreateExchangeProfile makes a profile under it and Vosk_RemoveProfile deletes it.
// OpenMailboxThroughStore has the store-management interface build an entry identifier, which the
// session then opens. The steps run strictly in order, each needing the result of the one before.
// The state shared between calls is the name counter.
constexpr ULONG kManageFlagsMailbox = OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP;
constexpr ULONG kManageFlagsPublic = kManageFlagsMailbox | OPENSTORE_PUBLIC;

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::atomic<unsigned> gProfileCounter{0};

// A reference of the failing object's own, for the caller's error record.
platform::com::ComPtr<IUnknown> held(IUnknown* object) { return platform::com::ComPtr<IUnknown>(object); }

// Gives a value only when the key opens, the value fits four bytes and its type is REG_DWORD. In
// the other cases the caller keeps its default flags, so a missing parameter is no error.
std::optional<DWORD> profileFlagsParameter() {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProfileFlagsKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegQueryValueExA(key.get(), kProfileFlagsValue, nullptr, &type,
                       reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return value;
}

} // namespace

std::string CreateTempProfileName(const std::string& prefix) {
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  // The counter reading is cut to below 10000000, at most six hex digits: a reading of
  // 123456789000 gives 123456789, then 3456789, printed as 34bf15. With the first counter value
  // the name ends in "34bf15-0". The cut value can repeat, so uniqueness within the process rests
  // on the counter.
  const unsigned q = static_cast<unsigned>(static_cast<std::uint64_t>(count.QuadPart / 1000) &
                                           0xFFFFFFFFu) %
                     10000000u;
  const unsigned counter = gProfileCounter.fetch_add(1);
  char unique[40];
  std::snprintf(unique, sizeof unique, "%x-%u", q, counter);
  std::string name = prefix + unique;
  Trace(1, "CreateTempProfileName created '%s'", name.c_str());
  return name;
}

namespace VoskCommon {

HRESULT CreateExchangeProfile(const std::string& profileName, const std::string& server,
                              const std::string& siteDn, const std::string& commonName,
                              const std::string& mailboxDn) {
  Trace(1, "CreateExchangeProfile called server '%s', siteDN '%s', commonname '%s', mailbox '%s'",
        server.c_str(), siteDn.c_str(), commonName.c_str(), mailboxDn.c_str());
  platform::com::ComPtr<IProfAdmin> admin;
  HRESULT hr = MAPIAdminProfiles(0, admin.put());
  if (FAILED(hr)) {
    Trace(1, "VoskCommon::CreateExchangeProfile failed to get profile admin object %x", hex(hr));
    return hr;
  }
  // The MAPI calls take non-const strings, so they get local copies and the caller's strings stay
  // untouched.
  std::string name = profileName;
  char empty[] = "";
  hr = admin->CreateProfile(name.data(), empty, 0, 0);
  if (FAILED(hr)) {
    // Another's profile of that name stays: only the one made here is removed.
    Trace(1, "VoskCommon::CreateExchangeProfile failed to create profile '%s', %x", name.c_str(),
          hex(hr));
    return hr;
  }
  platform::com::ComPtr<IMsgServiceAdmin> services;
  platform::com::ComPtr<IMAPITable> table;
  LPSRowSet rows = nullptr;
  // From here on the profile exists, so a failure must not return early: each later step is
  // skipped once hr has failed, and control falls through to the clean-up at the end.
  hr = admin->AdminServices(name.data(), empty, 0, 0, services.put());
  if (FAILED(hr))
    Trace(1, "VoskCommon::CreateExchangeProfile failed to retrieve Service admin object %x", hex(hr));
  std::string service = kExchangeServiceName;
  std::string display = kExchangeServiceDisplayName;
  if (SUCCEEDED(hr)) {
    hr = services->CreateMsgService(service.data(), display.data(), 0, 0);
    if (FAILED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile failed to create message service %x", hex(hr));
  }
  if (SUCCEEDED(hr)) {
    hr = services->GetMsgServiceTable(0, table.put());
    if (FAILED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile failed to get the message service table %x",
            hex(hr));
  }
  if (SUCCEEDED(hr)) {
    // The column order fixes the row layout: lpProps[0] is the service name and lpProps[1] its
    // UID, which the check and the configuration below rely on.
    SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_NAME, PR_SERVICE_UID}};
    SPropValue wanted{PR_SERVICE_NAME, 0, {}};
    wanted.Value.lpszA = service.data();
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    restriction.res.resContent = {FL_FULLSTRING, PR_SERVICE_NAME, &wanted};
    hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction,
                        nullptr, 0, &rows);
    // A query that matches nothing still succeeds, so an empty result is turned into a failure
    // here. The tag is compared because MAPI marks a column it can't supply by putting an error
    // type in the tag.
    if (SUCCEEDED(hr) && (!rows || rows->cRows == 0 || rows->aRow[0].cValues < 2 ||
                          rows->aRow[0].lpProps[1].ulPropTag != PR_SERVICE_UID))
      hr = MAPI_E_NOT_FOUND;
    if (FAILED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile failed to find service entry in services table %x",
            hex(hr));
  }
  if (SUCCEEDED(hr)) {
    // The name is the mailbox's directory name behind an equals sign: "/o=Org/cn=User" becomes
    // "=/o=Org/cn=User". The siteDn and commonName arguments are only traced and don't enter the
    // profile.
    std::string unresolvedName = "=" + mailboxDn;
    Trace(4, "ConfigureMsgService with name '%s', Server '%s'", unresolvedName.c_str(),
          server.c_str());
    ULONG flags = kDefaultProfileConfigFlags;
    if (auto own = profileFlagsParameter()) {
      Trace(1, "DIAGNOSTIC using profile open flags 0x%04x instead of 0x%04x", *own,
            kDefaultProfileConfigFlags);
      flags = *own;
    }
    std::string serverName = server;
    SPropValue props[4] = {};
    props[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    props[0].Value.lpszA = serverName.data();
    props[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    props[1].Value.lpszA = unresolvedName.data();
    props[2].ulPropTag = PR_PROFILE_OPEN_FLAGS;
    props[2].Value.l = static_cast<LONG>(flags);
    props[3].ulPropTag = PR_CONVERSION_PROHIBITED;
    props[3].Value.b = 1;
    // The UID points into the row set, so the rows must stay allocated until ConfigureMsgService
    // has returned.
    auto* uid = reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[1].Value.bin.lpb);
    hr = services->ConfigureMsgService(uid, 0, 0, 4, props);
    if (SUCCEEDED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile created profile '%s' %x", name.c_str(), hex(hr));
    else
      Trace(1, "VoskCommon::CreateExchangeProfile failed to configure message service %x", hex(hr));
  }
  if (rows)
    FreeProws(rows);
  // The result of this deletion is dropped on purpose of the return value: the caller gets the
  // error of the step that failed.
  if (FAILED(hr))
    admin->DeleteProfile(name.data(), 0);
  return hr;
}

} // namespace VoskCommon

HRESULT Vosk_CreateMailboxAgentProfile(const std::string& profileName, const std::string& server,
                                       const std::string& siteDn, const std::string& commonName,
                                       const std::string& mailboxDn) {
  return VoskCommon::CreateExchangeProfile(profileName, server, siteDn, commonName, mailboxDn);
}

HRESULT Vosk_RemoveProfile(const std::string& profileName) {
  Trace(1, "Vosk_RemoveProfile called for profile %s", profileName.c_str());
  platform::com::ComPtr<IProfAdmin> admin;
  HRESULT hr = MAPIAdminProfiles(0, admin.put());
  if (FAILED(hr))
    return hr;
  std::string name = profileName;
  hr = admin->DeleteProfile(name.data(), 0);
  if (FAILED(hr)) {
    Trace(1, "failed to delete profile %s", name.c_str());
    return hr;
  }
  // RegFlushKey returns once the registry changes are written to disk. Its results are not looked
  // at, so S_OK speaks for the deletion alone.
  RegFlushKey(HKEY_LOCAL_MACHINE);
  RegFlushKey(HKEY_CURRENT_USER);
  return S_OK;
}

HRESULT OpenMailboxThroughStore(LPMAPISESSION session, LPMDB store, const char* storeDn,
                                const char* mailboxDn, LPMDB* opened,
                                MailboxLogonFailure* failure) {
  // A caller that passes no failure record gets a local one, so the steps below can fill it
  // without a null check. Resetting it first drops the step and object of an earlier call.
  MailboxLogonFailure ignored;
  MailboxLogonFailure& failed = failure ? *failure : ignored;
  failed = {};
  if (!opened || !session || !store || !storeDn) {
    failed = {MailboxLogonStep::Arguments, E_INVALIDARG, nullptr};
    return E_INVALIDARG;
  }
  *opened = nullptr;
  platform::com::ComPtr<IExchangeManageStore> manage;
  HRESULT hr = store->QueryInterface(IID_IExchangeManageStore, manage.putVoid());
  if (FAILED(hr)) {
    // The record keeps the original HRESULT and a reference to the object that gave it, while the
    // return value is reduced to E_FAIL. A caller that needs the exact error must read the record.
    failed = {MailboxLogonStep::QueryInterface, hr, held(store)};
    return E_FAIL;
  }
  // A null and an empty mailbox name both select the public store. The choice sets two arguments
  // that must agree: the null mailbox name and the flags with OPENSTORE_PUBLIC.
  const bool publicStore = !mailboxDn || !*mailboxDn;
  std::string storeName = storeDn;
  std::string mailboxName = mailboxDn ? mailboxDn : "";
  ULONG size = 0;
  platform::mapi::MapiBuffer<ENTRYID> entryId;
  hr = manage->CreateStoreEntryID(storeName.data(), publicStore ? nullptr : mailboxName.data(),
                                  publicStore ? kManageFlagsPublic : kManageFlagsMailbox, &size,
                                  entryId.put());
  if (FAILED(hr)) {
    failed = {MailboxLogonStep::CreateStoreEntryID, hr, held(manage.get())};
    return E_FAIL;
  }
  platform::com::ComPtr<IMsgStore> mailbox;
  hr = session->OpenMsgStore(0, size, entryId.get(), nullptr, kMailboxLogonFlags, mailbox.put());
  if (FAILED(hr)) {
    failed = {MailboxLogonStep::OpenMsgStore, hr, held(session)};
    return hr == MAPI_E_NOT_FOUND ? kMailboxStoreNotFound : E_FAIL;
  }
  // This warning passes the FAILED test, so it needs a check of its own. The store that came with
  // it is released by its ComPtr on return, and the caller's pointer stays null.
  if (hr == MAPI_W_ERRORS_RETURNED) {
    failed = {MailboxLogonStep::OpenMsgStoreWarning, hr, held(session)};
    return E_FAIL;
  }
  *opened = mailbox.detach();
  return S_OK;
}
