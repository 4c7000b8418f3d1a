// admin/ListLayoutDial.cpp - the list layout dialog

#include "admin/ListLayoutDial.h"

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Lets the admin edit a private copy of a list's columns in a modal dialog and hands the copy over
// only on OK. dialogProc ties the window to its object and passes commands to OnCommand, which
// runs the edit and then refreshes the button states. Rows of the existing list box and m_existing
// share one index, so an edit changes both together. m_shown names the column whose settings are
// in the controls; it lags behind a new selection, so StoreChosen runs before an add, a move or a
// change of selection, and ShowChosen after it.
platform::ui::DialogTemplate layoutTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Modify list layout";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 330;
  t.cy = 200;
  // WS_GROUP on Left and next on OK bounds the three radio buttons, so checking one clears only
  // the other two.
  t.items = {
      {0, "Static", "Available Items", SS_LEFT, 0, 8, 6, 110, 10},
      {IDC_LAYOUT_AVAILABLE, "ListBox", "", LBS_SORT | LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP, 0, 8, 18, 110, 150},
      {IDC_LAYOUT_ADD, "Button", "Add ->", BS_PUSHBUTTON | WS_TABSTOP, 0, 124, 40, 60, 14},
      {IDC_LAYOUT_REMOVE, "Button", "<- Remove", BS_PUSHBUTTON | WS_TABSTOP, 0, 124, 60, 60, 14},
      {0, "Static", "Existing Items", SS_LEFT, 0, 190, 6, 130, 10},
      {IDC_LAYOUT_EXISTING, "ListBox", "", LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP, 0, 190, 18, 130, 70},
      {0, "Button", "Selected Item", BS_GROUPBOX, 0, 190, 92, 130, 80},
      {IDC_LAYOUT_UP, "Button", "Move Up", BS_PUSHBUTTON | WS_TABSTOP, 0, 196, 104, 55, 14},
      {IDC_LAYOUT_DOWN, "Button", "Move Down", BS_PUSHBUTTON | WS_TABSTOP, 0, 258, 104, 55, 14},
      {0, "Static", "Width", SS_LEFT, 0, 196, 124, 30, 10},
      {IDC_LAYOUT_WIDTH, "Edit", "", ES_NUMBER | WS_TABSTOP, 0, 230, 122, 40, 12},
      {0, "Button", "Alignment", BS_GROUPBOX, 0, 196, 138, 118, 28},
      {IDC_LAYOUT_LEFT, "Button", "&Left", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 200, 150, 34, 10},
      {IDC_LAYOUT_CENTRE, "Button", "&Centre", BS_AUTORADIOBUTTON, 0, 236, 150, 40, 10},
      {IDC_LAYOUT_RIGHT, "Button", "&Right", BS_AUTORADIOBUTTON, 0, 278, 150, 34, 10},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 140, 180, 55, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 200, 180, 55, 14},
      {IDC_LAYOUT_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 260, 180, 55, 14},
  };
  return t;
}

// The edit's text as a whole decimal number; false for anything else.
bool readNumber(HWND dialog, int id, long* value) {
  char text[32] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  // Both tests are needed: an empty text leaves end at the start, and "12a" stops at the "a".
  return end != text && *end == 0;
}

// LB_GETCURSEL gives LB_ERR, which is -1, when no row is selected; callers test for a negative
// value.
int curSel(HWND list) { return static_cast<int>(SendMessageA(list, LB_GETCURSEL, 0, 0)); }

} // namespace

// The columns are copied one by one, so edits never reach the caller's layout. The defaults are
// kept as a pointer only and must outlive the dialog.
ListLayoutDial::ListLayoutDial(const ListColumns& current, const ListColumnDefault* defaults,
                               int count, int helpTopic)
    : m_defaults(defaults), m_count(count), m_helpTopic(helpTopic) {
  for (const auto& column : current)
    m_existing.push_back(std::make_unique<ListColumn>(*column));
}

INT_PTR ListLayoutDial::DoModal(HWND parent) {
  static std::once_flag once;
  // The template is registered once per process, before the first dialog that asks for it by id.
  std::call_once(once, [] { platform::ui::addDialogTemplate(nullptr, IDD_LIST_LAYOUT, layoutTemplate()); });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_LIST_LAYOUT), parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

HWND ListLayoutDial::Item(int id) const { return GetDlgItem(m_hWnd, id); }

int ListLayoutDial::ChosenExisting() const { return curSel(Item(IDC_LAYOUT_EXISTING)); }

void ListLayoutDial::OnInit() {
  HWND available = Item(IDC_LAYOUT_AVAILABLE);
  for (int i = 0; i < m_count; ++i) {
    bool used = false;
    for (const auto& column : m_existing)
      used = used || column->m_id == m_defaults[i].id;
    if (used)
      continue;
    // The list box sorts its rows, so a row number says nothing about the place in m_defaults. The
    // id goes into the item data at the row LB_ADDSTRING returns, and Add finds the default
    // through it.
    int at = static_cast<int>(SendMessageA(available, LB_ADDSTRING, 0,
                                           reinterpret_cast<LPARAM>(m_defaults[i].title)));
    SendMessageA(available, LB_SETITEMDATA, static_cast<WPARAM>(at), m_defaults[i].id);
  }
  HWND existing = Item(IDC_LAYOUT_EXISTING);
  for (const auto& column : m_existing)
    SendMessageA(existing, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(column->m_title.c_str()));
  SendMessageA(available, LB_SETCURSEL, 0, 0);
  SendMessageA(existing, LB_SETCURSEL, 0, 0);
  ShowChosen();
  UpdateButtons();
}

// Writes the controls back to column m_shown, not to the selected row, which may already be
// another one. With nothing shown there is nothing to check and the answer is true; false means
// the width was refused and the caller must stop.
bool ListLayoutDial::StoreChosen() {
  if (m_shown < 0 || m_shown >= static_cast<int>(m_existing.size()))
    return true;
  long width = 0;
  if (!readNumber(m_hWnd, IDC_LAYOUT_WIDTH, &width) || width < 5 || width > 1000) {
    MessageBoxA(m_hWnd, "Please enter an integer between 5 and 1000.", kAdminAppName,
                MB_OK | MB_ICONEXCLAMATION);
    SetFocus(Item(IDC_LAYOUT_WIDTH));
    return false;
  }
  ListColumn& column = *m_existing[static_cast<size_t>(m_shown)];
  // The range check above keeps the value at 1000 or less, so it fits a short.
  column.m_width = static_cast<short>(width);
  column.m_alignment = static_cast<short>(IsDlgButtonChecked(m_hWnd, IDC_LAYOUT_CENTRE) ? LVCFMT_CENTER
                                          : IsDlgButtonChecked(m_hWnd, IDC_LAYOUT_RIGHT) ? LVCFMT_RIGHT
                                                                                          : LVCFMT_LEFT);
  return true;
}

// Makes the selected row the shown one and loads its settings. Without a selection m_shown becomes
// -1, which turns the next StoreChosen into a no-op.
void ListLayoutDial::ShowChosen() {
  m_shown = ChosenExisting();
  if (m_shown < 0 || m_shown >= static_cast<int>(m_existing.size())) {
    m_shown = -1;
    SetDlgItemTextA(m_hWnd, IDC_LAYOUT_WIDTH, "");
    return;
  }
  const ListColumn& column = *m_existing[static_cast<size_t>(m_shown)];
  SetDlgItemTextA(m_hWnd, IDC_LAYOUT_WIDTH, std::to_string(column.m_width).c_str());
  // CheckDlgButton does not clear the other buttons of a group, so each one is set or cleared
  // here.
  CheckDlgButton(m_hWnd, IDC_LAYOUT_LEFT, column.m_alignment == LVCFMT_LEFT);
  CheckDlgButton(m_hWnd, IDC_LAYOUT_CENTRE, column.m_alignment == LVCFMT_CENTER);
  CheckDlgButton(m_hWnd, IDC_LAYOUT_RIGHT, column.m_alignment == LVCFMT_RIGHT);
}

void ListLayoutDial::UpdateButtons() {
  int chosen = ChosenExisting();
  int count = static_cast<int>(m_existing.size());
  EnableWindow(Item(IDC_LAYOUT_UP), chosen > 0);
  EnableWindow(Item(IDC_LAYOUT_DOWN), !(count >= 2 && chosen == count - 1));
  EnableWindow(Item(IDC_LAYOUT_ADD), curSel(Item(IDC_LAYOUT_AVAILABLE)) >= 0);
  EnableWindow(Item(IDC_LAYOUT_REMOVE), chosen >= 0);
}

void ListLayoutDial::Add() {
  HWND available = Item(IDC_LAYOUT_AVAILABLE);
  int at = curSel(available);
  // Settings typed for the shown column are stored first, since ShowChosen below overwrites the
  // controls; a refused width leaves both lists as they were.
  if (at < 0 || !StoreChosen())
    return;
  int id = static_cast<int>(SendMessageA(available, LB_GETITEMDATA, static_cast<WPARAM>(at), 0));
  const ListColumnDefault* entry = nullptr;
  for (int i = 0; i < m_count; ++i)
    if (m_defaults[i].id == id)
      entry = &m_defaults[i];
  if (!entry)
    return;
  SendMessageA(available, LB_DELETESTRING, static_cast<WPARAM>(at), 0);
  int left = static_cast<int>(SendMessageA(available, LB_GETCOUNT, 0, 0));
  // The entry that moved up into the gap is selected, or the first one if the last was taken: with
  // three entries, taking row 2 leaves two, and row 0 is chosen.
  SendMessageA(available, LB_SETCURSEL, static_cast<WPARAM>(at < left ? at : 0), 0);
  int chosen = ChosenExisting();
  // The new column goes right after the selected one, or at the end without a selection: with row
  // 1 of four selected it becomes row 2.
  size_t place = chosen >= 0 ? static_cast<size_t>(chosen) + 1 : m_existing.size();
  m_existing.insert(m_existing.begin() + static_cast<long>(place),
                    std::make_unique<ListColumn>(entry->id, entry->width, entry->alignment, entry->title));
  HWND existing = Item(IDC_LAYOUT_EXISTING);
  SendMessageA(existing, LB_INSERTSTRING, place, reinterpret_cast<LPARAM>(entry->title));
  SendMessageA(existing, LB_SETCURSEL, place, 0);
  ShowChosen();
}

void ListLayoutDial::Remove() {
  int chosen = ChosenExisting();
  if (chosen < 0)
    return;
  // The id is read before the erase destroys the column; it is needed below to find the matching
  // default.
  int id = m_existing[static_cast<size_t>(chosen)]->m_id;
  m_existing.erase(m_existing.begin() + chosen);
  SendMessageA(Item(IDC_LAYOUT_EXISTING), LB_DELETESTRING, static_cast<WPARAM>(chosen), 0);
  // No column is chosen once it has gone.
  SendMessageA(Item(IDC_LAYOUT_EXISTING), LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  // The shown column is gone, so its typed width is dropped unchecked, and no later StoreChosen
  // may write it into the column that took its index.
  m_shown = -1;
  // Only a column with an id among the defaults returns to the available list, under its default
  // title; any other simply disappears from the dialog.
  for (int i = 0; i < m_count; ++i)
    if (m_defaults[i].id == id) {
      HWND available = Item(IDC_LAYOUT_AVAILABLE);
      int at = static_cast<int>(SendMessageA(available, LB_ADDSTRING, 0,
                                             reinterpret_cast<LPARAM>(m_defaults[i].title)));
      SendMessageA(available, LB_SETITEMDATA, static_cast<WPARAM>(at), id);
      SendMessageA(available, LB_SETCURSEL, static_cast<WPARAM>(at), 0);
    }
  ShowChosen();
}

void ListLayoutDial::Move(int by) {
  int chosen = ChosenExisting();
  int to = chosen + by;
  // The range is checked here and not left to the button states: row 0 moved by -1 gives -1 and is
  // refused. StoreChosen comes last, so an impossible move raises no message about the width.
  if (chosen < 0 || to < 0 || to >= static_cast<int>(m_existing.size()) || !StoreChosen())
    return;
  std::swap(m_existing[static_cast<size_t>(chosen)], m_existing[static_cast<size_t>(to)]);
  HWND existing = Item(IDC_LAYOUT_EXISTING);
  // The row is deleted and inserted again at its new index. Moving row 1 to 2 works because the
  // delete first shifts old row 2 up to 1.
  SendMessageA(existing, LB_DELETESTRING, static_cast<WPARAM>(chosen), 0);
  SendMessageA(existing, LB_INSERTSTRING, static_cast<WPARAM>(to),
               reinterpret_cast<LPARAM>(m_existing[static_cast<size_t>(to)]->m_title.c_str()));
  SendMessageA(existing, LB_SETCURSEL, static_cast<WPARAM>(to), 0);
  ShowChosen();
}

bool ListLayoutDial::OnOK() {
  if (m_existing.empty()) {
    if (VoskAdminApp* app = AdminApp())
      app->ShowMessage(0, FALSE, "%s", kLayoutEmptyMessage);
    else
      MessageBoxA(m_hWnd, kLayoutEmptyMessage, kAdminAppName, MB_OK);
    return false;
  }
  if (!StoreChosen())
    return false;
  // Reached only when the layout has a column and the shown width is valid. m_existing is empty
  // from here on, so the dialog must end next.
  m_result = std::move(m_existing);
  return true;
}

BOOL ListLayoutDial::OnCommand(int id, int code) {
  switch (id) {
  case IDC_LAYOUT_AVAILABLE:
    if (code == LBN_DBLCLK)
      Add();
    break;
  case IDC_LAYOUT_EXISTING:
    if (code == LBN_SELCHANGE) {
      // The list box has already moved its selection, while m_shown still names the column being
      // left. If its width is refused, the selection goes back to that row so the admin can
      // correct it.
      if (!StoreChosen()) {
        SendMessageA(Item(IDC_LAYOUT_EXISTING), LB_SETCURSEL, static_cast<WPARAM>(m_shown), 0);
        return TRUE;
      }
      ShowChosen();
    } else if (code == LBN_DBLCLK) {
      Remove();
    }
    break;
  case IDC_LAYOUT_ADD: Add(); break;
  case IDC_LAYOUT_REMOVE: Remove(); break;
  case IDC_LAYOUT_UP: Move(-1); break;
  case IDC_LAYOUT_DOWN: Move(1); break;
  case IDC_LAYOUT_HELP:
    if (m_helpTopic != -1)
      if (VoskAdminApp* app = AdminApp())
        app->WinHelp(static_cast<DWORD_PTR>(m_helpTopic));
    return TRUE;
  case IDOK:
    if (OnOK())
      EndDialog(m_hWnd, IDOK);
    return TRUE;
  case IDCANCEL:
    // m_result is never filled on this path, so TakeColumns gives an empty layout after Cancel.
    m_existing.clear();
    EndDialog(m_hWnd, IDCANCEL);
    return TRUE;
  default: return FALSE;
  }
  // Cases that break out may have changed a list or a selection, so the button states are worked
  // out again; closing, help and a refused selection return earlier.
  UpdateButtons();
  return TRUE;
}

INT_PTR ListLayoutDial::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // The object is stored before OnInit, because filling the controls can already send WM_COMMAND
    // back here.
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    auto* self = reinterpret_cast<ListLayoutDial*>(lParam);
    self->m_hWnd = hwnd;
    self->OnInit();
    return TRUE;
  }
  auto* self = reinterpret_cast<ListLayoutDial*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages that arrive before WM_INITDIALOG find no object yet and get the default handling.
  if (!self || message != WM_COMMAND)
    return FALSE;
  return self->OnCommand(LOWORD(wParam), HIWORD(wParam));
}
