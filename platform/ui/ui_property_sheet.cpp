// platform/ui/ui_property_sheet.cpp - the property sheet dialog, its tabs and page protocol
//
// Beneath: a dialog of this layer with a QTabBar over the page area; pages are child
// dialogs shown one at a time.
// Failures: see ui_property_sheet.h.

#include "platform/ui/ui_property_sheet.h"

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QSignalBlocker>
#include <QTabBar>

#include <algorithm>
#include <vector>

namespace platform::ui {

namespace {

constexpr short kTabHeight = 14; // dialog units
constexpr short kButtonRow = 22; // dialog units
constexpr short kMargin = 4;     // dialog units

struct Sheet {
  HWND hwnd = nullptr;
  std::vector<PROPSHEETPAGEA> pages;
  std::vector<const DialogTemplate *> templates;
  std::vector<HWND> made; // page windows, nullptr until first shown
  int current = -1;
  QTabBar *tabs = nullptr;
  RECT pageArea{}; // pixels
};

const DialogTemplate *templateOf(const PROPSHEETPAGEA &page) {
  if (page.dwFlags & PSP_DLGINDIRECT)
    return page.pResource;
  if (!page.pszTemplate || !IS_INTRESOURCE(page.pszTemplate))
    return nullptr;
  return findDialogTemplate(page.hInstance,
                            static_cast<int>(reinterpret_cast<ULONG_PTR>(page.pszTemplate)));
}

LRESULT notify(Sheet &sheet, HWND page, UINT code, LPARAM lParam = 0) {
  PSHNOTIFY note{{sheet.hwnd, 0, code}, lParam};
  return sendToWindow(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
}

HWND makePage(Sheet &sheet, int index) {
  if (sheet.made[static_cast<size_t>(index)])
    return sheet.made[static_cast<size_t>(index)];
  DialogTemplate page = *sheet.templates[static_cast<size_t>(index)];
  page.style = (page.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE)) | WS_CHILD;
  HWND hwnd = CreateDialogIndirectParamA(
      sheet.pages[static_cast<size_t>(index)].hInstance, &page, sheet.hwnd,
      sheet.pages[static_cast<size_t>(index)].pfnDlgProc,
      reinterpret_cast<LPARAM>(&sheet.pages[static_cast<size_t>(index)]));
  if (!hwnd)
    return nullptr;
  QWidget *widget = widgetOf(hwnd);
  widget->move(sheet.pageArea.left, sheet.pageArea.top);
  sheet.made[static_cast<size_t>(index)] = hwnd;
  return hwnd;
}

// Leaves the current page when it lets itself be left.
bool leaveCurrent(Sheet &sheet) {
  if (sheet.current < 0)
    return true;
  HWND page = sheet.made[static_cast<size_t>(sheet.current)];
  return !page || notify(sheet, page, PSN_KILLACTIVE) == FALSE;
}

bool activate(Sheet &sheet, int index) {
  if (index == sheet.current)
    return true;
  if (!leaveCurrent(sheet))
    return false;
  HWND page = makePage(sheet, index);
  if (!page)
    return false;
  if (sheet.current >= 0)
    if (HWND old = sheet.made[static_cast<size_t>(sheet.current)])
      ShowWindow(old, SW_HIDE);
  sheet.current = index;
  ShowWindow(page, SW_SHOW);
  notify(sheet, page, PSN_SETACTIVE);
  QSignalBlocker block(sheet.tabs);
  sheet.tabs->setCurrentIndex(index);
  bool help = (sheet.pages[static_cast<size_t>(index)].dwFlags & PSP_HASHELP) != 0;
  if (HWND helpButton = GetDlgItem(sheet.hwnd, IDHELP))
    EnableWindow(helpButton, help);
  return true;
}

// OK and Apply: every page made so far applies; one that refuses becomes active.
bool applyAll(Sheet &sheet, bool closing) {
  if (!leaveCurrent(sheet))
    return false;
  for (size_t i = 0; i < sheet.made.size(); ++i) {
    HWND page = sheet.made[i];
    if (!page)
      continue;
    if (notify(sheet, page, PSN_APPLY, closing ? 1 : 0) != PSNRET_NOERROR) {
      int at = static_cast<int>(i);
      if (at != sheet.current) {
        // The refusing page is shown without asking the current one again.
        int before = sheet.current;
        sheet.current = -1;
        if (before >= 0 && sheet.made[static_cast<size_t>(before)])
          ShowWindow(sheet.made[static_cast<size_t>(before)], SW_HIDE);
        activate(sheet, at);
      }
      return false;
    }
  }
  if (HWND apply = GetDlgItem(sheet.hwnd, ID_APPLY_NOW))
    EnableWindow(apply, FALSE);
  return true;
}

INT_PTR sheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *sheet = reinterpret_cast<Sheet *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (message == WM_INITDIALOG) {
    sheet = reinterpret_cast<Sheet *>(lParam);
    sheet->hwnd = hwnd;
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    return TRUE;
  }
  if (!sheet)
    return FALSE;
  switch (message) {
  case WM_COMMAND:
    switch (LOWORD(wParam)) {
    case IDOK:
      if (applyAll(*sheet, true))
        EndDialog(hwnd, 1);
      return TRUE;
    case IDCANCEL:
      for (HWND page : sheet->made)
        if (page)
          notify(*sheet, page, PSN_RESET);
      EndDialog(hwnd, 0);
      return TRUE;
    case ID_APPLY_NOW: applyAll(*sheet, false); return TRUE;
    case IDHELP:
      if (sheet->current >= 0)
        notify(*sheet, sheet->made[static_cast<size_t>(sheet->current)], PSN_HELP);
      return TRUE;
    default: return FALSE;
    }
  case PSM_SETCURSEL:
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT,
                      static_cast<int>(wParam) < static_cast<int>(sheet->pages.size()) &&
                              activate(*sheet, static_cast<int>(wParam))
                          ? TRUE
                          : FALSE);
    return TRUE;
  case PSM_CHANGED:
    if (HWND apply = GetDlgItem(hwnd, ID_APPLY_NOW))
      EnableWindow(apply, TRUE);
    return TRUE;
  case PSM_GETCURRENTPAGEHWND:
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT,
                      sheet->current < 0 ? 0
                                         : reinterpret_cast<LONG_PTR>(
                                               sheet->made[static_cast<size_t>(sheet->current)]));
    return TRUE;
  default: return FALSE;
  }
}

DialogTemplate sheetTemplate(const PROPSHEETHEADERA &header, const Sheet &sheet) {
  short cx = 0, cy = 0;
  for (auto *t : sheet.templates) {
    cx = std::max(cx, t->cx);
    cy = std::max(cy, t->cy);
  }
  bool anyHelp = std::any_of(sheet.pages.begin(), sheet.pages.end(),
                             [](const PROPSHEETPAGEA &p) { return p.dwFlags & PSP_HASHELP; });
  DialogTemplate t;
  t.title = header.pszCaption ? header.pszCaption : "";
  t.cx = static_cast<short>(std::max<int>(cx + 2 * kMargin, 4 * 54 + kMargin));
  t.cy = static_cast<short>(cy + kTabHeight + kButtonRow + 2 * kMargin);
  short y = static_cast<short>(t.cy - kButtonRow + 4);
  short x = static_cast<short>(t.cx - kMargin);
  auto addButton = [&](int id, const char *text, DWORD style) {
    x = static_cast<short>(x - 54);
    t.items.push_back({id, "Button", text, style | WS_TABSTOP | WS_VISIBLE, 0,
                       static_cast<short>(x + 4), y, 50, 14});
  };
  if (anyHelp)
    addButton(IDHELP, "Help", BS_PUSHBUTTON);
  if (!(header.dwFlags & PSH_NOAPPLYNOW))
    addButton(ID_APPLY_NOW, "&Apply", BS_PUSHBUTTON | WS_DISABLED);
  addButton(IDCANCEL, "Cancel", BS_PUSHBUTTON);
  addButton(IDOK, "OK", BS_DEFPUSHBUTTON);
  return t;
}

} // namespace

} // namespace platform::ui

using namespace platform::ui;

INT_PTR PropertySheetA(const PROPSHEETHEADERA *header) {
  if (!header || !header->ppsp || header->nPages == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Sheet sheet;
  sheet.pages.assign(header->ppsp, header->ppsp + header->nPages);
  for (auto &page : sheet.pages) {
    const DialogTemplate *t = templateOf(page);
    if (!t) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return -1;
    }
    sheet.templates.push_back(t);
  }
  sheet.made.assign(sheet.pages.size(), nullptr);
  DialogTemplate frame = sheetTemplate(*header, sheet);
  INT_PTR result = -1;
  bool ran = runOnGuiCarryingError(
      [&] {
        HWND hwnd = CreateDialogIndirectParamA(header->hInstance, &frame, header->hwndParent,
                                               sheetProc, reinterpret_cast<LPARAM>(&sheet));
        if (!hwnd)
          return;
        QWidget *widget = widgetOf(hwnd);
        RECT area{kMargin, kMargin + kTabHeight, 0, 0};
        MapDialogRect(hwnd, &area);
        sheet.pageArea = area;
        sheet.tabs = new QTabBar(widget);
        RECT tabTop{kMargin, kMargin, 0, 0};
        MapDialogRect(hwnd, &tabTop);
        sheet.tabs->move(tabTop.left, tabTop.top);
        for (size_t i = 0; i < sheet.pages.size(); ++i) {
          const auto &page = sheet.pages[i];
          const char *title = (page.dwFlags & PSP_USETITLE) && page.pszTitle
                                  ? page.pszTitle
                                  : sheet.templates[i]->title.c_str();
          sheet.tabs->addTab(QString::fromUtf8(title));
        }
        sheet.tabs->adjustSize();
        QObject::connect(sheet.tabs, &QTabBar::currentChanged, [&sheet](int index) {
          if (!activate(sheet, index)) {
            QSignalBlocker block(sheet.tabs);
            sheet.tabs->setCurrentIndex(sheet.current);
          }
        });
        UINT start = header->nStartPage < sheet.pages.size() ? header->nStartPage : 0;
        if (!activate(sheet, static_cast<int>(start))) {
          DestroyWindow(hwnd);
          return;
        }
        // The frame is a modeless dialog of this layer run as a modal one.
        result = runModalDialog(hwnd, header->hwndParent);
      },
      true);
  return ran ? result : -1;
}
