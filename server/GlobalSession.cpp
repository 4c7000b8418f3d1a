// server/GlobalSession.cpp - temporary profiles, the global session, mailbox logon

#include "server/GlobalSession.h"

#include "server/MapiResultText.h"
#include "server/ServiceParameters.h"

#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/base/time.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"

#include <atomic>
#include <cstdio>

namespace {

// Builds an Exchange mail profile from a settings file, logs one shared MAPI session on under it,
// and opens single mailboxes or the public store. Control runs from the settings through the name
// and profile makers to the logon and a trial opening of the private store, and a failure on the
// way undoes the steps before it. The public methods of the session class that touch the shared
// session take the mutex and then call the variants ending in Locked, which expect it to be held.
// Dropping a session removes the profile recorded with it, so the drop has to come before a new
// name is stored.
constexpr DWORD kServerValueChars = 256;
constexpr ULONG kMailboxLogonFlags = 0xB1; // no dialog, best access, temporary, no mail
constexpr ULONG kManageFlagsMailbox = OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP;
constexpr ULONG kManageFlagsPublic = kManageFlagsMailbox | OPENSTORE_PUBLIC;

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// A missing file, section or key gives the empty default, so absent and empty look the same to the
// caller. The size passed counts the terminator, so a longer value is cut to 255 characters.
std::string readServerValue(const std::string& file, const char* key) {
  char value[kServerValueChars + 1] = "";
  GetPrivateProfileStringA(kServerSection, key, "", value, kServerValueChars, file.c_str());
  return value;
}

// Whether the service parameters keep profiles (a user-supplied one, or the switch).
bool keepsProfiles() {
  // Asked anew at each deletion. A profile named in the parameters counts as kept, which is why
  // the deleting code need not know whether a name was temporary.
  return !ReadServiceParameterString(kParametersSubKey, kProfileParameter, "").empty() ||
         ReadServiceParameterInt(kParametersSubKey, kInhibitDeleteProfileParameter, 0) != 0;
}

// Atomic because names are made by a free function that holds no session lock.
std::atomic<unsigned> gProfileCounter{0};

} // namespace

// Only the lengths are compared, not the text. With a site of "/o=Org/ou=Site" (14 characters) and
// a mailbox of "/o=Org/ou=Site/cn=Recipients/cn=svc" the result is "/cn=Recipients/cn=svc". A
// mailbox value no longer than the site gives an empty name.
std::string ServerIdentity::CommonName() const {
  return mailboxDn.size() > siteDn.size() ? mailboxDn.substr(siteDn.size()) : std::string();
}

// The site's own spelling replaces the prefix of the mailbox value. When the common name is empty,
// the result is the bare site.
std::string ServerIdentity::FullMailboxDn() const { return siteDn + CommonName(); }

ServerIdentity ReadServerIdentity(const std::string& settingsFile) {
  ServerIdentity identity;
  identity.server = readServerValue(settingsFile, kServerKey);
  identity.siteDn = readServerValue(settingsFile, kSiteDnKey);
  identity.mailboxDn = readServerValue(settingsFile, kMailboxDnKey);
  identity.mailboxName = readServerValue(settingsFile, kMailboxNameKey);
  return identity;
}

std::string CreateTempProfileName(const std::string& prefix) {
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  // Keeps the number below 10000000, thus at most six hex digits. A count of 123456789012 becomes
  // 123456789, then 3456789, which is printed as 34bf15.
  const unsigned q = static_cast<unsigned>(static_cast<std::uint64_t>(count.QuadPart / 1000) &
                                           0xFFFFFFFFu) %
                     10000000u;
  // Yields the value before the increment, so the first name in a process ends in "-0". It tells
  // names apart when the clock part repeats.
  const unsigned counter = gProfileCounter.fetch_add(1);
  // The "-" keeps (0x1, 23) and (0x12, 3) apart.
  char unique[40];
  std::snprintf(unique, sizeof unique, "%x-%u", q, counter);
  std::string name = prefix + unique;
  Trace(1, "CreateTempProfileName created '%s'", name.c_str());
  return name;
}

namespace VoskCommon {

// After the profile exists, each step runs only while hr is a success, and all paths meet at the
// cleanup at the end. The common name is only traced; the mailbox is configured from mailboxDn.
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
  // The MAPI calls take non-const strings, hence the local copies here and below.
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
    // CreateMsgService does not hand back the new service's identifier, so it is looked up by name
    // in the service table.
    hr = services->GetMsgServiceTable(0, table.put());
    if (FAILED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile failed to get the message service table %x",
            hex(hr));
  }
  if (SUCCEEDED(hr)) {
    // The column order matters: the identifier is read below as lpProps[1].
    SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_NAME, PR_SERVICE_UID}};
    SPropValue wanted{PR_SERVICE_NAME, 0, {}};
    wanted.Value.lpszA = service.data();
    SRestriction restriction{};
    restriction.rt = RES_CONTENT;
    restriction.res.resContent = {FL_FULLSTRING, PR_SERVICE_NAME, &wanted};
    hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction,
                        nullptr, 0, &rows);
    // The query can succeed with no rows, and a column without a value comes back under an error
    // tag instead of its own. Both become "not found" before the identifier is used.
    if (SUCCEEDED(hr) && (!rows || rows->cRows == 0 || rows->aRow[0].cValues < 2 ||
                          rows->aRow[0].lpProps[1].ulPropTag != PR_SERVICE_UID))
      hr = MAPI_E_NOT_FOUND;
    if (FAILED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile failed to find service entry in services table %x",
            hex(hr));
  }
  if (SUCCEEDED(hr)) {
    std::string unresolvedName = "=" + mailboxDn;
    Trace(4, "ConfigureMsgService with name '%s', Server '%s'", unresolvedName.c_str(),
          server.c_str());
    ULONG flags = kDefaultProfileConfigFlags;
    // A configured value replaces the default flags whole; the two are not combined.
    if (auto own = ReadServiceParameterDword(kParametersSubKey, kProfileFlagsParameter)) {
      Trace(1, "DIAGNOSTIC using profile open flags 0x%04x instead of 0x%04x", *own,
            kDefaultProfileConfigFlags);
      flags = *own;
    }
    std::string serverName = server;
    // The properties only point into serverName and unresolvedName, so both strings must outlive
    // the ConfigureMsgService call.
    SPropValue props[4] = {};
    props[0].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    props[0].Value.lpszA = serverName.data();
    props[1].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    props[1].Value.lpszA = unresolvedName.data();
    props[2].ulPropTag = PR_PROFILE_OPEN_FLAGS;
    props[2].Value.l = static_cast<LONG>(flags);
    props[3].ulPropTag = PR_CONVERSION_PROHIBITED;
    props[3].Value.b = 1;
    // Points into the row set, which therefore may be freed only after the service is configured.
    auto* uid = reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[1].Value.bin.lpb);
    hr = services->ConfigureMsgService(uid, 0, 0, 4, props);
    if (SUCCEEDED(hr))
      Trace(1, "VoskCommon::CreateExchangeProfile created profile '%s' %x", name.c_str(), hex(hr));
    else
      Trace(1, "VoskCommon::CreateExchangeProfile failed to configure message service %x", hex(hr));
  }
  if (rows)
    FreeProws(rows);
  // The result of this deletion is ignored so that the caller gets the error that caused it.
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
  // Writes the registry changes to disk before reporting success. The results of the flushes do
  // not affect the return value.
  RegFlushKey(HKEY_LOCAL_MACHINE);
  RegFlushKey(HKEY_CURRENT_USER);
  return S_OK;
}

// On success the caller owns one reference to the store in *opened. On invalid arguments *opened
// is left untouched; on later failures it is null.
HRESULT Qarv_HrMailboxLogon(LPMAPISESSION session, LPMDB store, const char* storeDn,
                            const char* mailboxDn, LPMDB* opened) {
  auto callLine = [&] {
    Trace(1, "Qarv_HrMailboxLogon called with session 0x%x, mdb 0x%x, store '%s', mailbox '%s'",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(store)), storeDn ? storeDn : "",
          mailboxDn ? mailboxDn : "");
  };
  // The line with the call's arguments is traced at level 1 only together with a failure; a
  // success leaves a single line at level 4.
  auto report = [&](int code, const char* step, HRESULT hr, IUnknown* object) {
    callLine();
    Trace(1, "RPT:%04d Qarv_HrMailboxLogon %s %s", code, step,
          FormatMapiResult(hr, false, object).c_str());
  };
  // mailboxDn is not checked here because null is a valid value that selects the public store.
  if (!opened || !session || !store || !storeDn) {
    callLine();
    Trace(1, "Qarv_HrMailboxLogon: got invalid args, returned 0x%08x", hex(E_INVALIDARG));
    return E_INVALIDARG;
  }
  *opened = nullptr;
  platform::com::ComPtr<IExchangeManageStore> manage;
  HRESULT hr = store->QueryInterface(IID_IExchangeManageStore, manage.putVoid());
  if (FAILED(hr)) {
    report(8001, "Qarv_HrMailboxLogon:QueryInterface", hr, store);
    return E_FAIL;
  }
  const bool publicStore = !mailboxDn || !*mailboxDn;
  std::string storeName = storeDn;
  std::string mailboxName = mailboxDn ? mailboxDn : "";
  ULONG size = 0;
  LPENTRYID entryId = nullptr;
  hr = manage->CreateStoreEntryID(storeName.data(), publicStore ? nullptr : mailboxName.data(),
                                  publicStore ? kManageFlagsPublic : kManageFlagsMailbox, &size,
                                  &entryId);
  if (FAILED(hr)) {
    report(8002, "Qarv_HrMailboxLogon:CreateStoreEntryID", hr, manage.get());
    return E_FAIL;
  }
  LPMDB mailbox = nullptr;
  hr = session->OpenMsgStore(0, size, entryId, nullptr, kMailboxLogonFlags, &mailbox);
  // Freed before the result is examined, so success and failure both release the entry identifier.
  MAPIFreeBuffer(entryId);
  if (FAILED(hr)) {
    report(8003, "Qarv_HrMailboxLogon:OpenMsgStore", hr, session);
    // Only "not found" keeps a code of its own; other failures of the opening are told apart by
    // the trace alone.
    return hr == MAPI_E_NOT_FOUND ? QARV_E_NOT_FOUND : E_FAIL;
  }
  // This is a success code, so FAILED lets it pass. It is treated as a failure here, and a store
  // that came with it must be released.
  if (hr == MAPI_W_ERRORS_RETURNED) {
    report(8004, "Qarv_HrMailboxLogon:OpenMsgStore warning", hr, session);
    if (mailbox)
      mailbox->Release();
    return E_FAIL;
  }
  *opened = mailbox;
  Trace(4, "Qarv_HrMailboxLogon succeeded with session 0x%x, mdb 0x%x, store '%s', mailbox '%s'",
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session)),
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(store)), storeDn,
        mailboxName.c_str());
  return S_OK;
}

// ---- The global session -----------------------------------------------------------------

GlobalSession::GlobalSession(std::string settingsFile) : settingsFile_(std::move(settingsFile)) {}

GlobalSession::~GlobalSession() { End(); }

// Takes no lock itself. The callers in this class hold the mutex, since they pass the address of
// profileName_. With a user-supplied profile `created` is not written, so the caller's initial
// value stays.
platform::com::ComPtr<IMAPISession> GlobalSession::CreateGlobalSession(int* created,
                                                                       const std::string& tag,
                                                                       std::string* profileName) {
  ServerIdentity identity = ReadServerIdentity(settingsFile_);
  std::string name = ReadServiceParameterString(kParametersSubKey, kProfileParameter, "");
  const bool temporary = name.empty();
  if (temporary) {
    name = CreateTempProfileName("Bx_" + tag + "_");
    HRESULT hr = Vosk_CreateMailboxAgentProfile(name, identity.server, identity.siteDn,
                                                identity.CommonName(), identity.FullMailboxDn());
    if (FAILED(hr)) {
      Trace(1, "CreateGlobalSession Vosk_CreateMailboxAgentProfile failed %x", hex(hr));
      if (created)
        *created = 0;
      return {};
    }
    // Stays 1 even if the logon below fails, which is how a caller tells a failed logon from a
    // failed profile.
    if (created)
      *created = 1;
  } else {
    Trace(1, "CreateGlobalSession USING USER SUPPLIED PROFILE '%s' ONLY FOR DIAGNOSTICS",
          name.c_str());
  }
  // Handed out before the logon, so the name is set even when null is returned later. If the
  // profile could not be made, the caller's string keeps its old value.
  if (profileName)
    *profileName = name;
  platform::com::ComPtr<IMAPISession> session;
  char empty[] = "";
  HRESULT hr = MAPILogonEx(0, name.data(), empty, kGlobalLogonFlags, session.put());
  Trace(2, "DIA MAPILogonEx returned 0x%x", hex(hr));
  if (FAILED(hr)) {
    Trace(1, "CreateGlobalSession MAPILogonEx failed 0x%x", hex(hr));
    // The profile made for this logon would otherwise stay behind.
    if (temporary)
      DeleteGlobalSession(name);
    return {};
  }
  platform::com::ComPtr<IMsgStore> store;
  // Proves that the session reaches the service's mailbox. The store itself is not kept; its
  // reference goes when the method returns.
  hr = qarv_HrOpenStoreFromGuid(session.get(),
                                reinterpret_cast<const BYTE*>(pbExchangeProviderPrimaryUserGuid),
                                store.put());
  Trace(2, "DIA HrOpenExchangePrivateStore returned 0x%x", hex(hr));
  if (FAILED(hr)) {
    Trace(1, "CreateGlobalSession HrOpenExchangePrivateStore failed 0x%x", hex(hr));
    // Log-off and release come before the deletion, so this session no longer uses the profile
    // when it is removed. No test for a temporary name is needed, because DeleteGlobalSession
    // spares a profile set in the parameters.
    session->Logoff(0, 0, 0);
    session = nullptr;
    DeleteGlobalSession(name);
    return {};
  }
  return session;
}

// The outcome of the removal is not passed on; callers carry on whether or not it worked.
void GlobalSession::DeleteGlobalSession(const std::string& profileName) {
  if (keepsProfiles()) {
    Trace(1, "DeleteGlobalSession NOT DELETING PROFILE '%s' ONLY FOR DIAGNOSTICS",
          profileName.c_str());
    return;
  }
  Vosk_RemoveProfile(profileName);
}

// The mutex is not recursive, so code already holding it must call testLocked instead of this
// method.
int GlobalSession::TestGlobalSession(int retry) {
  std::lock_guard lock(mutex_);
  return testLocked(retry);
}

int GlobalSession::TryLogoffLogon() {
  std::lock_guard lock(mutex_);
  return tryLogoffLogonLocked();
}

// With retry set, a failed opening leads to tryLogoffLogonLocked, which calls back with 0. That
// bounds the recursion to one new logon.
int GlobalSession::testLocked(int retry) {
  if (!session_) {
    Trace(1, "TestGlobalSession GlobalSession is NULL");
    // The name outlives its session, so a profile may be left from an earlier one. It is removed
    // before the next line but one overwrites the name.
    if (!profileName_.empty())
      DeleteGlobalSession(profileName_);
    int created = 1;
    session_ = CreateGlobalSession(&created, kGlobalProfileTag, &profileName_);
    if (!session_)
      return 0;
  }
  Trace(1, "TestGlobalSession called retry=%d", retry);
  ULONG size = 0;
  LPENTRYID entryId = nullptr;
  // A failure here returns 0 at once, even when retry is set; only a failed opening leads to a new
  // logon.
  HRESULT hr = HrMAPIFindDefaultMsgStore(session_.get(), &size, &entryId);
  if (FAILED(hr)) {
    Trace(1, "TestGlobalSession failed to Find Default message Store, %x", hex(hr));
    return 0;
  }
  Trace(1, "Find Default Message Store succeeded");
  LPMDB store = nullptr;
  hr = session_->OpenMsgStore(0, size, entryId, nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, &store);
  MAPIFreeBuffer(entryId);
  if (SUCCEEDED(hr)) {
    // The opening is the whole test, so the store is released at once.
    store->Release();
    Trace(1, "TestGlobalSession session OK");
    return 1;
  }
  if (retry) {
    Trace(1, "TestGlobalSession failed to open default store %x - retrying", hex(hr));
    return tryLogoffLogonLocked();
  }
  Trace(1, "TestGlobalSession failed to open default store after relogin, %x", hex(hr));
  return 0;
}

// The old session is gone even if no new one can be made; the service then has none until a later
// test or start.
int GlobalSession::tryLogoffLogonLocked() {
  dropLocked();
  int created = 1;
  session_ = CreateGlobalSession(&created, kGlobalProfileTag, &profileName_);
  if (!session_) {
    Trace(1, "TryLogoffLogon unable to create session");
    return 0;
  }
  return testLocked(0);
}

void GlobalSession::dropLocked() {
  if (!session_)
    return;
  session_->Logoff(0, 0, 0);
  // Released by hand to get the remaining count for the trace; detach then keeps the smart pointer
  // from releasing a second time. A count above zero means that others still hold references to
  // the session, which is already logged off.
  ULONG left = session_.get()->Release();
  session_.detach();
  Trace(4, "Release GlobalSession ref count = %d", static_cast<int>(left));
  // profileName_ is not cleared, so ProfileName still returns the last name after this.
  DeleteGlobalSession(profileName_);
}

bool GlobalSession::Start(int* created, const std::string& tag) {
  std::lock_guard lock(mutex_);
  // Must precede the creation, which overwrites the name this call needs to remove the old
  // profile.
  dropLocked();
  session_ = CreateGlobalSession(created, tag, &profileName_);
  if (session_)
    Trace(1, "GlobalSession created, 0x%x",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session_.get())));
  return static_cast<bool>(session_);
}

// May be called repeatedly: without a session dropLocked returns at once, so the destructor does
// nothing more after an explicit End.
void GlobalSession::End() {
  std::lock_guard lock(mutex_);
  dropLocked();
}

// The answer holds only for the moment of the call, as another thread may drop the session once
// the lock is released.
bool GlobalSession::HasSession() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(session_);
}

// The reference keeps the object alive but not logged on: a later drop logs the session off for
// its holders too.
platform::com::ComPtr<IMAPISession> GlobalSession::Session() {
  std::lock_guard lock(mutex_);
  return session_;
}

std::string GlobalSession::ProfileName() {
  std::lock_guard lock(mutex_);
  return profileName_;
}
