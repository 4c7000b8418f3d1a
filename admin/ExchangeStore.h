// admin/ExchangeStore.h - the admin's own MAPI session in the console
//
// Logs on to a profile, opens the session's Exchange private store (to make sure the
// mailbox answers) and its public store, and logs off again. The application object
// owns one; the console logs on with a new session, the logon dialog allowed, no
// spooler and the public store of the user's home server first.
// Failures: Login false (traced "ES:Login failed %x", "ES:Login Open public store
//   failed %x") with no session kept; Logoff false when the session refused to log off
//   ("ES:Logoff failed %x"), the session then kept.
#pragma once

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>
#include <vector>

class ExchangeStore {
public:
  ExchangeStore() = default;
  ExchangeStore(const ExchangeStore&) = delete;
  ExchangeStore& operator=(const ExchangeStore&) = delete;
  virtual ~ExchangeStore();

  // `profile` null: the application profile's Profile/name. Blocks on the store.
  virtual bool Login(const char* profile, bool newSession, bool publicFirst, bool noMail,
                     bool noDialog);
  bool Logoff();

  LPMAPISESSION Session() const { return m_session.get(); }
  LPMDB PublicStore() const { return m_publicStore.get(); }

private:
  platform::com::ComPtr<IMAPISession> m_session;
  platform::com::ComPtr<IMsgStore> m_publicStore;
  platform::com::ComPtr<IUnknown> m_held;
  std::vector<platform::com::ComPtr<IUnknown>> m_heldObjects;
};
