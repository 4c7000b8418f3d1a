// server/GlobalSession.cpp - the global session under a temporary profile, mailbox logon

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

constexpr DWORD kServerValueChars = 256;

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::string readServerValue(const std::string& file, const char* key) {
  char value[kServerValueChars + 1] = "";
  GetPrivateProfileStringA(kServerSection, key, "", value, kServerValueChars, file.c_str());
  return value;
}

// Whether the service parameters keep profiles (a user-supplied one, or the switch).
bool keepsProfiles() {
  return !ReadServiceParameterString(kParametersSubKey, kProfileParameter, "").empty() ||
         ReadServiceParameterInt(kParametersSubKey, kInhibitDeleteProfileParameter, 0) != 0;
}

} // namespace

std::string ServerIdentity::CommonName() const {
  return mailboxDn.size() > siteDn.size() ? mailboxDn.substr(siteDn.size()) : std::string();
}

std::string ServerIdentity::FullMailboxDn() const { return siteDn + CommonName(); }

ServerIdentity ReadServerIdentity(const std::string& settingsFile) {
  ServerIdentity identity;
  identity.server = readServerValue(settingsFile, kServerKey);
  identity.siteDn = readServerValue(settingsFile, kSiteDnKey);
  identity.mailboxDn = readServerValue(settingsFile, kMailboxDnKey);
  identity.mailboxName = readServerValue(settingsFile, kMailboxNameKey);
  return identity;
}

HRESULT Qarv_HrMailboxLogon(LPMAPISESSION session, LPMDB store, const char* storeDn,
                            const char* mailboxDn, LPMDB* opened) {
  auto callLine = [&] {
    Trace(1, "Qarv_HrMailboxLogon called with session 0x%x, mdb 0x%x, store '%s', mailbox '%s'",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(store)), storeDn ? storeDn : "",
          mailboxDn ? mailboxDn : "");
  };
  MailboxLogonFailure failure;
  HRESULT hr = OpenMailboxThroughStore(session, store, storeDn, mailboxDn, opened, &failure);
  if (SUCCEEDED(hr)) {
    Trace(4, "Qarv_HrMailboxLogon succeeded with session 0x%x, mdb 0x%x, store '%s', mailbox '%s'",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session)),
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(store)), storeDn,
          mailboxDn ? mailboxDn : "");
    return hr;
  }
  callLine();
  auto report = [&](int code, const char* step) {
    Trace(1, "RPT:%04d Qarv_HrMailboxLogon %s %s", code, step,
          FormatMapiResult(failure.result, false, failure.object.get()).c_str());
  };
  switch (failure.step) {
  case MailboxLogonStep::Arguments:
    Trace(1, "Qarv_HrMailboxLogon: got invalid args, returned 0x%08x", hex(E_INVALIDARG));
    break;
  case MailboxLogonStep::QueryInterface:
    report(8001, "Qarv_HrMailboxLogon:QueryInterface");
    break;
  case MailboxLogonStep::CreateStoreEntryID:
    report(8002, "Qarv_HrMailboxLogon:CreateStoreEntryID");
    break;
  case MailboxLogonStep::OpenMsgStore:
    report(8003, "Qarv_HrMailboxLogon:OpenMsgStore");
    break;
  case MailboxLogonStep::OpenMsgStoreWarning:
    report(8004, "Qarv_HrMailboxLogon:OpenMsgStore warning");
    break;
  }
  return hr;
}

// ---- The global session -----------------------------------------------------------------

GlobalSession::GlobalSession(std::string settingsFile) : settingsFile_(std::move(settingsFile)) {}

GlobalSession::~GlobalSession() { End(); }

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
    if (created)
      *created = 1;
  } else {
    Trace(1, "CreateGlobalSession USING USER SUPPLIED PROFILE '%s' ONLY FOR DIAGNOSTICS",
          name.c_str());
  }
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
  hr = qarv_HrOpenStoreFromGuid(session.get(),
                                reinterpret_cast<const BYTE*>(pbExchangeProviderPrimaryUserGuid),
                                store.put());
  Trace(2, "DIA HrOpenExchangePrivateStore returned 0x%x", hex(hr));
  if (FAILED(hr)) {
    Trace(1, "CreateGlobalSession HrOpenExchangePrivateStore failed 0x%x", hex(hr));
    session->Logoff(0, 0, 0);
    session = nullptr;
    DeleteGlobalSession(name);
    return {};
  }
  return session;
}

void GlobalSession::DeleteGlobalSession(const std::string& profileName) {
  if (keepsProfiles()) {
    Trace(1, "DeleteGlobalSession NOT DELETING PROFILE '%s' ONLY FOR DIAGNOSTICS",
          profileName.c_str());
    return;
  }
  Vosk_RemoveProfile(profileName);
}

int GlobalSession::TestGlobalSession(int retry) {
  std::lock_guard lock(mutex_);
  return testLocked(retry);
}

int GlobalSession::TryLogoffLogon() {
  std::lock_guard lock(mutex_);
  return tryLogoffLogonLocked();
}

int GlobalSession::testLocked(int retry) {
  if (!session_) {
    Trace(1, "TestGlobalSession GlobalSession is NULL");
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
  ULONG left = session_.get()->Release();
  session_.detach();
  Trace(4, "Release GlobalSession ref count = %d", static_cast<int>(left));
  DeleteGlobalSession(profileName_);
}

bool GlobalSession::Start(int* created, const std::string& tag) {
  std::lock_guard lock(mutex_);
  dropLocked();
  session_ = CreateGlobalSession(created, tag, &profileName_);
  if (session_)
    Trace(1, "GlobalSession created, 0x%x",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(session_.get())));
  return static_cast<bool>(session_);
}

void GlobalSession::End() {
  std::lock_guard lock(mutex_);
  dropLocked();
}

bool GlobalSession::HasSession() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(session_);
}

platform::com::ComPtr<IMAPISession> GlobalSession::Session() {
  std::lock_guard lock(mutex_);
  return session_;
}

std::string GlobalSession::ProfileName() {
  std::lock_guard lock(mutex_);
  return profileName_;
}
