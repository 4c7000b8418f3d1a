// gateway/config/snapin/NewSmart.h - the "Smart Rule" dialog: one rule's address and action
//
// In edit mode it shows the rule line's address and action; OK makes the new line
// ("<address> - <action word>"). White space is taken out as it arrives, typed or
// pasted; OK refuses an empty address, and one with a comma (it would be stored as two
// rules), with a message and stays open.
// Failures: DoModal gives IDCANCEL when the dialog could not be shown.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

class NewSmart {
public:
  NewSmart(int editMode, HWND parent) : m_editMode(editMode), m_parent(parent) {}
  INT_PTR DoModal();

  std::string m_ruleLine; // in edit mode the line to change; after OK the new line
  std::string m_address;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onInit(HWND hwnd);
  bool onOK(HWND hwnd);

  int m_editMode = 0;
  HWND m_parent = nullptr;
};

inline constexpr char kRuleAddressMissing[] =
    "You must specify either an email address or a domain name";
inline constexpr char kRuleCommaRefused[] =
    "An email address or a domain name cannot contain a comma: enter one rule at a time";
