// configurer/ChooseExchange.h - the network's servers for the choice of an Exchange server
//
// Dialog 135 lists the servers of the local domain (NetServerEnum, level 100, Windows NT
// workstations and servers) in a sorted list; "Choose" takes the selected one when it
// has Exchange's Address share.
// Failures: a failed enumeration traces "A system error has occurred: %d", shows 250
//   and closes the dialog; an incomplete list shows 251; an empty one 252 and closes;
//   a chosen server without the Address share shows 253 and stays.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

class ChooseExchange {
public:
  explicit ChooseExchange(HWND parent) : m_parent(parent) {}
  // IDOK with m_server, IDCANCEL, or -1.
  INT_PTR DoModal();
  std::string m_server;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnChoose();

  HWND m_parent = nullptr;
  HWND m_hWnd = nullptr;
};
