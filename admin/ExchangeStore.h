// admin/ExchangeStore.h - the admin's own MAPI session in the console
//
// Logs on to a profile, opens the session's Exchange private store (to make sure the
// mailbox answers) and its public store, and logs off again. The application object
// owns one; the console logs on with a new session, the logon dialog allowed, no
// spooler and the public store of the user's home server first.
// Failures: Login false (traced "ES:Login failed %x", "ES:Login Open public store
//   failed %x") with no session kept; Logoff false when the session refused to log off
//   ("ES:Logoff failed %x"), the session then kept.
// ChooseFromAddressBook lets the admin pick mail users in the address book's dialog
// (IAddrBook::Address, modal on the calling thread) and keeps those of the required
// address type; its notices reach the admin as level-0 messages, its failures the trace.
#pragma once

#include "common/ExtendedUserId.h"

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

  // The dialog over `list` (the current entries shown in its one well titled
  // `destLabel`, under `destTitle`), until every name resolves or the admin cancels
  // (`*cancelled` TRUE). The choice then replaces the list: entries without a name or
  // entry id are dropped, with `refuseDuplicates` an entry the address book finds
  // equal to one taken before is dropped (the first such drop told), and with
  // `addressType` ("EX", or "!EX" for any other type) an entry of another type is
  // dropped and told. 1 when at least one entry was taken into the list, else 0 (not
  // logged on, the book or the dialog failing, cancelled, nothing taken).
  int ChooseFromAddressBook(HWND parent, ExtendedUserIdArray& list, const char* caption,
                            const char* destTitle, const char* destLabel,
                            const char* addressType, BOOL refuseDuplicates, BOOL* cancelled);

  LPMAPISESSION Session() const { return m_session.get(); }
  LPMDB PublicStore() const { return m_publicStore.get(); }

private:
  platform::com::ComPtr<IMAPISession> m_session;
  platform::com::ComPtr<IMsgStore> m_publicStore;
  platform::com::ComPtr<IUnknown> m_held;
  std::vector<platform::com::ComPtr<IUnknown>> m_heldObjects;
};
