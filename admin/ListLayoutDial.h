// admin/ListLayoutDial.h - "Modify list layout": which columns a list shows, in what order and how
//
// Dialog 4000. "Available Items" lists the owner's default columns not in use (sorted),
// "Existing Items" the columns in their order (copies, owned by the dialog). Add and
// Remove move a column between them; Move Up and Move Down reorder; the width (5 to
// 1000) and the alignment belong to the chosen existing column and are kept when another
// is chosen. OK refuses an empty layout ("The existing list must contain at least one
// column"); after OK TakeColumns gives the layout.
// Failures: DoModal -1 when the dialog cannot be made.
#pragma once

#include "admin/ListControl.h"

inline constexpr int IDD_LIST_LAYOUT = 4000;
inline constexpr int IDC_LAYOUT_ADD = 4001;
inline constexpr int IDC_LAYOUT_REMOVE = 4002;
inline constexpr int IDC_LAYOUT_AVAILABLE = 4007;
inline constexpr int IDC_LAYOUT_EXISTING = 4008;
inline constexpr int IDC_LAYOUT_WIDTH = 4009;
inline constexpr int IDC_LAYOUT_LEFT = 4010;
inline constexpr int IDC_LAYOUT_RIGHT = 4011;
inline constexpr int IDC_LAYOUT_CENTRE = 4012;
inline constexpr int IDC_LAYOUT_UP = 4013;
inline constexpr int IDC_LAYOUT_DOWN = 4014;
inline constexpr int IDC_LAYOUT_HELP = 4015;

inline constexpr const char* kLayoutEmptyMessage = "The existing list must contain at least one column";

class ListLayoutDial {
public:
  ListLayoutDial(const ListColumns& current, const ListColumnDefault* defaults, int count,
                 int helpTopic);
  INT_PTR DoModal(HWND parent);
  // The layout chosen (after IDOK).
  ListColumns TakeColumns() { return std::move(m_result); }

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInit();
  BOOL OnCommand(int id, int code);
  bool StoreChosen(); // the shown width and alignment into the chosen column
  void ShowChosen();
  void UpdateButtons();
  void Add();
  void Remove();
  void Move(int by);
  bool OnOK();
  HWND Item(int id) const;
  int ChosenExisting() const;

  HWND m_hWnd = nullptr;
  ListColumns m_existing; // in "Existing Items" order
  ListColumns m_result;
  const ListColumnDefault* m_defaults;
  int m_count;
  int m_helpTopic;
  int m_shown = -1; // the existing column whose settings are shown
};
