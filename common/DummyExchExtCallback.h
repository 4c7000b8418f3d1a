// common/DummyExchExtCallback.h - the mail client's callback, standing in for the client
//
// The smart-mode evaluation asks the mail client's callback for the session and the
// message being sent. The ZIP object and the web-client objects have no client: this
// callback, on the stack of the call, hands out the session (no address book) and the
// message given to the call (no store), each with a reference for the caller.
// Failures: none; it answers S_OK, with null pointers when it holds nothing.
#pragma once

#include "common/SmartMode.h"

#include "platform/mapi/mapi_interfaces.h"

class DummyExchExtCallback final : public SmartMessageCallback {
public:
  // Neither is owned; both outlive the callback.
  DummyExchExtCallback(IMAPISession *session, IMessage *message)
      : m_session(session), m_message(message) {}

  HRESULT GetSession(IMAPISession **session, IAddrBook **addressBook) override;
  HRESULT GetObject(IMsgStore **store, IMAPIProp **object) override;

private:
  IMAPISession *m_session;
  IMessage *m_message;
};
