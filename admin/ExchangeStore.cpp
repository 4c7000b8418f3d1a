// admin/ExchangeStore.cpp - the admin's own MAPI session in the console

#include "admin/ExchangeStore.h"

#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/win/app.h"

namespace {

constexpr const char* kProfileSection = "Profile";
constexpr const char* kProfileNameKey = "name";

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

} // namespace

ExchangeStore::~ExchangeStore() { Logoff(); }

bool ExchangeStore::Login(const char* profile, bool newSession, bool publicFirst, bool noMail,
                          bool noDialog) {
  Trace(2, "ES:Login Start");
  Logoff();
  std::string name;
  if (profile)
    name = profile;
  else if (CWinApp* app = AfxGetApp())
    name = app->GetProfileStringA(kProfileSection, kProfileNameKey, "");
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
