// platform/ui/ui_check_list_box.h - a list box whose items carry check boxes
//
// The framework's check-list box over a "ListBox" control. Dialog templates give the
// control LBS_OWNERDRAWFIXED | LBS_HASSTRINGS (the framework draws the boxes itself);
// here the list draws them. Once a control is attached (SubclassDlgItem), every item it
// holds or gets, by these calls or by LB_ADDSTRING from anyone, carries a check box
// that the user ticks with a click on the box or the space bar. The list's own messages
// keep working: LBS_SORT places new items, item data stays with its item.
// Beneath: QListWidget items with Qt::ItemIsUserCheckable.
// Failures: LB_ERR for an unknown index or a handle that is not an attached list box;
//   SubclassDlgItem gives FALSE when the control is missing or no list box.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

#ifndef LBS_OWNERDRAWFIXED
#define LBS_OWNERDRAWFIXED 0x0010u
#endif
#ifndef LBS_HASSTRINGS
#define LBS_HASSTRINGS 0x0040u
#endif

class CCheckListBox {
public:
  CCheckListBox() = default;
  CCheckListBox(const CCheckListBox &) = delete;
  CCheckListBox &operator=(const CCheckListBox &) = delete;

  // Attaches to control `id` of `parent`. Runs on the GUI thread; never blocks otherwise.
  BOOL SubclassDlgItem(UINT id, HWND parent);
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The item's index (placed in order when the list sorts), or LB_ERR.
  int AddString(LPCSTR text);
  int GetCount() const;
  // The item's text; LB_ERR for an unknown index, else its length.
  int GetText(int index, std::string &text) const;
  DWORD_PTR GetItemData(int index) const;
  int SetItemData(int index, DWORD_PTR data);

  // BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE; an unknown index is ignored.
  void SetCheck(int index, int check);
  // The item's check state, or LB_ERR.
  int GetCheck(int index) const;

  HWND m_hWnd = nullptr;
};

namespace platform::ui {

// True when `list` is a list box with check boxes on its items.
bool isCheckListBox(HWND list);

} // namespace platform::ui
