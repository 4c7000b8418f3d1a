// common/DummyExchExtCallback.cpp - the session and message of one CompressMessage call

#include "common/DummyExchExtCallback.h"

// Both calls lend out the pointers given at construction: a non-null one gets an AddRef, so the
// caller must release it, and an output pointer may be null.
HRESULT DummyExchExtCallback::GetSession(IMAPISession **session, IAddrBook **addressBook) {
  if (session) {
    *session = m_session;
    if (m_session)
      m_session->AddRef();
  }
  if (addressBook)
    *addressBook = nullptr;
  return S_OK;
}

HRESULT DummyExchExtCallback::GetObject(IMsgStore **store, IMAPIProp **object) {
  if (store)
    *store = nullptr;
  if (object) {
    *object = m_message;
    if (m_message)
      m_message->AddRef();
  }
  return S_OK;
}
