// admin/AdminPolicyConsole.h - the console as the policy screens see it
//
// The admin's MAPI session of the application object (opened on demand), its address
// book and its logon message, for the policy records' mailbox-list refresh.
#pragma once

#include "admin/VoskAdminApp.h"

#include "policy/PolicyCriteria.h"

class AdminPolicyConsole : public PolicyConsole {
public:
  explicit AdminPolicyConsole(VoskAdminApp& app) : m_app(app) {}
  bool OpenStoreSession() override { return m_app.InitaliseStore() != 0; }
  IAddrBook* AddressBook() override { return m_app.AddressBook(); }
  void ShowStoreLogonError() override { m_app.ShowStoreLogonError(); }

private:
  VoskAdminApp& m_app;
};
