// admin/GroupPage.h - the users-group page and its add-user dialog
//
// Page 4016 ("Users Group", on the General tab when the server names a users group)
// lists the members of the group the share's settings name (Server/Group name), through
// the network-management calls of NetApi32 loaded when the page is shown. Add opens
// AddUserDialog (4017) on the directory's accounts; Remove takes the selected members
// out of the group after a question, refusing the service's own account (ObjectName of
// the service's record on the machine that runs it), which the service needs.
// Changes are the admin's own: where the directory refuses them the admin is told, and
// nothing after the refusal is tried.
// Failures: a network-management failure while the page is shown keeps it from being
//   shown, with its message and error code; later failures are told the same way.
#pragma once

#include "platform/directory/net_api.h"
#include "platform/ui/ui_data_exchange.h"

#include <string>
#include <vector>

inline constexpr int IDD_GROUP_PAGE = 4016;
inline constexpr int IDC_GROUP_MEMBERS = 1000;
inline constexpr int IDC_GROUP_ADD = 1160;
inline constexpr int IDC_GROUP_REMOVE = 1162;
inline constexpr int IDD_ADD_USER = 4017;
inline constexpr int IDC_ADD_USER_LIST = 1005;
inline constexpr int IDC_ADD_USER_TEXT = 1313;

// NetApi32 loaded for as long as a page or dialog needs it.
class NetLibrary {
public:
  NetLibrary() = default;
  ~NetLibrary() { Unload(); }
  NetLibrary(const NetLibrary&) = delete;
  NetLibrary& operator=(const NetLibrary&) = delete;
  // False with the system error kept when the library cannot be loaded.
  bool Load();
  void Unload();
  // The call `name`, or null.
  FARPROC Function(const char* name) const;

private:
  HMODULE m_module = nullptr;
};

class AddUserDialog {
public:
  AddUserDialog(std::u16string domainController, std::u16string group)
      : m_dc(std::move(domainController)), m_group(std::move(group)) {}
  static const platform::ui::DialogTemplate* Template();
  INT_PTR DoModal(HWND parent);

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnOK();
  void Message(const std::string& text, const char* caption = nullptr);

  HWND m_hWnd = nullptr;
  std::u16string m_dc, m_group;
  NetLibrary m_library;
};

class GroupPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;
  BOOL OnApply() override { return TRUE; }

  void OnAdd();
  void OnRemove();
  // The member names in the list, in its order.
  std::vector<std::string> Members() const;
  const std::string& ServiceAccount() const { return m_serviceAccount; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;

private:
  bool FillMemberList();
  void Message(const std::string& text, const char* caption = nullptr);

  NetLibrary m_library;
  std::u16string m_dc;
  std::string m_group;
  std::string m_serviceAccount;
  std::string m_domain;
  bool m_activated = false;
};
