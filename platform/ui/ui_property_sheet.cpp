// platform/ui/ui_property_sheet.cpp - the property sheet dialog, its tabs and page protocol
//
// Beneath: a dialog of this layer with a QTabBar over the page area; pages are child
// dialogs shown one at a time. A modal sheet's state lives on the caller's stack; a
// modeless one's belongs to its window and goes with it.
// Failures: see ui_property_sheet.h.

#include "platform/ui/ui_property_sheet.h"

#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QSignalBlocker>
#include <QTabBar>

#include <algorithm>
#include <memory>
#include <vector>

// A page of a sheet: the caller's description, copied, its template and its window.
// A page with a callback is told when it goes (see ui_property_sheet.h).
struct _PSP {
  PROPSHEETPAGEA page{};
  const platform::ui::DialogTemplate *dialog = nullptr;
  HWND made = nullptr; // nullptr until first shown
  bool refused = false; // its callback refused its window

  _PSP() = default;
  _PSP(const _PSP &) = delete;
  _PSP &operator=(const _PSP &) = delete;
  ~_PSP() {
    if (made)
      DestroyWindow(made);
    if ((page.dwFlags & PSP_USECALLBACK) && page.pfnCallback)
      page.pfnCallback(nullptr, PSPCB_RELEASE, &page);
  }
};

namespace platform::ui {

namespace {

constexpr short kTabHeight = 14; // dialog units
constexpr short kButtonRow = 22; // dialog units
constexpr short kMargin = 4;     // dialog units

struct Sheet {
  HWND hwnd = nullptr;
  bool modeless = false;
  bool ended = false;          // a modeless sheet after OK or Cancel
  bool ownedByWindow = false; // a modeless sheet once made: freed at WM_NCDESTROY
  std::vector<std::unique_ptr<_PSP>> pages;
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

std::unique_ptr<_PSP> makePageRecord(const PROPSHEETPAGEA &page) {
  const DialogTemplate *dialog = templateOf(page);
  if (!dialog) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto record = std::make_unique<_PSP>();
  record->page = page;
  record->dialog = dialog;
  if ((page.dwFlags & PSP_USECALLBACK) && page.pfnCallback)
    record->page.pfnCallback(nullptr, PSPCB_ADDREF, &record->page);
  return record;
}

const char *titleOf(const _PSP &page) {
  return (page.page.dwFlags & PSP_USETITLE) && page.page.pszTitle ? page.page.pszTitle
                                                                  : page.dialog->title.c_str();
}

HWND pageWindow(const Sheet &sheet, int index) {
  return index < 0 || index >= static_cast<int>(sheet.pages.size())
             ? nullptr
             : sheet.pages[static_cast<size_t>(index)]->made;
}

LRESULT notify(Sheet &sheet, HWND page, UINT code, LPARAM lParam = 0) {
  PSHNOTIFY note{{sheet.hwnd, 0, code}, lParam};
  return sendToWindow(page, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&note));
}

HWND makePage(Sheet &sheet, int index) {
  _PSP &record = *sheet.pages[static_cast<size_t>(index)];
  if (record.made)
    return record.made;
  if (record.refused)
    return nullptr;
  if ((record.page.dwFlags & PSP_USECALLBACK) && record.page.pfnCallback &&
      record.page.pfnCallback(nullptr, PSPCB_CREATE, &record.page) == 0) {
    record.refused = true;
    return nullptr;
  }
  DialogTemplate page = *record.dialog;
  page.style = (page.style & ~(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE)) | WS_CHILD;
  HWND hwnd = CreateDialogIndirectParamA(record.page.hInstance, &page, sheet.hwnd,
                                         record.page.pfnDlgProc,
                                         reinterpret_cast<LPARAM>(&record.page));
  if (!hwnd)
    return nullptr;
  QWidget *widget = widgetOf(hwnd);
  widget->move(sheet.pageArea.left, sheet.pageArea.top);
  record.made = hwnd;
  return hwnd;
}

// Leaves the current page when it lets itself be left.
bool leaveCurrent(Sheet &sheet) {
  HWND page = pageWindow(sheet, sheet.current);
  return !page || notify(sheet, page, PSN_KILLACTIVE) == FALSE;
}

void showTab(Sheet &sheet, int index) {
  QSignalBlocker block(sheet.tabs);
  sheet.tabs->setCurrentIndex(index);
}

// Shows page `index` without asking the current one (which has agreed or is going).
bool show(Sheet &sheet, int index) {
  HWND page = makePage(sheet, index);
  if (!page)
    return false;
  if (HWND old = pageWindow(sheet, sheet.current); old && old != page)
    ShowWindow(old, SW_HIDE);
  sheet.current = index;
  ShowWindow(page, SW_SHOW);
  notify(sheet, page, PSN_SETACTIVE);
  showTab(sheet, index);
  bool help = (sheet.pages[static_cast<size_t>(index)]->page.dwFlags & PSP_HASHELP) != 0;
  if (HWND helpButton = GetDlgItem(sheet.hwnd, IDHELP))
    EnableWindow(helpButton, help);
  return true;
}

bool activate(Sheet &sheet, int index) {
  if (index == sheet.current)
    return true;
  if (!leaveCurrent(sheet))
    return false;
  return show(sheet, index);
}

// OK and Apply: every page made so far applies; one that refuses becomes active.
bool applyAll(Sheet &sheet, bool closing) {
  if (!leaveCurrent(sheet))
    return false;
  for (size_t i = 0; i < sheet.pages.size(); ++i) {
    HWND page = sheet.pages[i]->made;
    if (!page)
      continue;
    if (notify(sheet, page, PSN_APPLY, closing ? 1 : 0) != PSNRET_NOERROR) {
      int at = static_cast<int>(i);
      // The refusing page is shown without asking the current one again.
      if (at != sheet.current)
        show(sheet, at);
      return false;
    }
  }
  if (HWND apply = GetDlgItem(sheet.hwnd, ID_APPLY_NOW))
    EnableWindow(apply, FALSE);
  return true;
}

bool addPage(Sheet &sheet, std::unique_ptr<_PSP> page) {
  if (!page)
    return false;
  QString title = QString::fromUtf8(titleOf(*page));
  sheet.pages.push_back(std::move(page));
  {
    QSignalBlocker block(sheet.tabs);
    sheet.tabs->addTab(title);
  }
  sheet.tabs->adjustSize();
  if (sheet.current < 0)
    return show(sheet, static_cast<int>(sheet.pages.size()) - 1);
  showTab(sheet, sheet.current);
  return true;
}

// PSM_REMOVEPAGE: the page's window goes with it. The page that was shown is not asked:
// its neighbour (the next, else the one before) is shown instead.
bool removePage(Sheet &sheet, int index) {
  if (index < 0 || index >= static_cast<int>(sheet.pages.size()))
    return false;
  std::unique_ptr<_PSP> removed = std::move(sheet.pages[static_cast<size_t>(index)]);
  sheet.pages.erase(sheet.pages.begin() + index);
  {
    QSignalBlocker block(sheet.tabs);
    sheet.tabs->removeTab(index);
  }
  bool wasCurrent = index == sheet.current;
  if (index < sheet.current)
    --sheet.current;
  if (wasCurrent)
    sheet.current = -1;
  removed.reset(); // its window goes with it
  if (wasCurrent && !sheet.pages.empty())
    show(sheet, std::min(index, static_cast<int>(sheet.pages.size()) - 1));
  else if (sheet.current >= 0)
    showTab(sheet, sheet.current);
  return true;
}

int indexOfPage(const Sheet &sheet, HPROPSHEETPAGE page) {
  for (size_t i = 0; i < sheet.pages.size(); ++i)
    if (sheet.pages[i].get() == page)
      return static_cast<int>(i);
  return -1;
}

int indexOfWindow(const Sheet &sheet, HWND page) {
  for (size_t i = 0; i < sheet.pages.size(); ++i)
    if (page && sheet.pages[i]->made == page)
      return static_cast<int>(i);
  return -1;
}

LRESULT answer(HWND hwnd, LONG_PTR value) {
  SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, value);
  return TRUE;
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
      if (sheet->ended || !applyAll(*sheet, true))
        return TRUE;
      if (sheet->modeless)
        sheet->ended = true;
      else
        EndDialog(hwnd, 1);
      return TRUE;
    case IDCANCEL: {
      if (sheet->ended)
        return TRUE;
      // The shown page may keep the sheet open.
      if (HWND page = pageWindow(*sheet, sheet->current);
          page && notify(*sheet, page, PSN_QUERYCANCEL) != FALSE)
        return TRUE;
      for (auto &page : sheet->pages)
        if (page->made)
          notify(*sheet, page->made, PSN_RESET);
      if (sheet->modeless)
        sheet->ended = true;
      else
        EndDialog(hwnd, 0);
      return TRUE;
    }
    case ID_APPLY_NOW: applyAll(*sheet, false); return TRUE;
    case IDHELP:
      if (HWND page = pageWindow(*sheet, sheet->current))
        notify(*sheet, page, PSN_HELP);
      return TRUE;
    default: return FALSE;
    }
  case PSM_SETCURSEL: {
    int index = lParam ? indexOfPage(*sheet, reinterpret_cast<HPROPSHEETPAGE>(lParam))
                       : static_cast<int>(wParam);
    return answer(hwnd, index >= 0 && index < static_cast<int>(sheet->pages.size()) &&
                                activate(*sheet, index)
                            ? TRUE
                            : FALSE);
  }
  case PSM_ADDPAGE: {
    // The sheet owns the page from here on, whether or not it can be added.
    std::unique_ptr<_PSP> page(reinterpret_cast<HPROPSHEETPAGE>(lParam));
    return answer(hwnd, addPage(*sheet, std::move(page)) ? TRUE : FALSE);
  }
  case PSM_REMOVEPAGE: {
    int index = lParam ? indexOfPage(*sheet, reinterpret_cast<HPROPSHEETPAGE>(lParam))
                       : static_cast<int>(wParam);
    removePage(*sheet, index);
    return answer(hwnd, 0);
  }
  case PSM_CHANGED:
    if (HWND apply = GetDlgItem(hwnd, ID_APPLY_NOW))
      EnableWindow(apply, TRUE);
    return TRUE;
  case PSM_GETCURRENTPAGEHWND:
    return answer(hwnd, sheet->ended
                            ? 0
                            : reinterpret_cast<LONG_PTR>(pageWindow(*sheet, sheet->current)));
  case PSM_INDEXTOHWND:
    return answer(hwnd, reinterpret_cast<LONG_PTR>(pageWindow(*sheet, static_cast<int>(wParam))));
  case PSM_HWNDTOINDEX:
    return answer(hwnd, indexOfWindow(*sheet, reinterpret_cast<HWND>(wParam)));
  case WM_NCDESTROY:
    if (sheet->ownedByWindow) {
      SetWindowLongPtrA(hwnd, DWLP_USER, 0);
      delete sheet;
    }
    return FALSE;
  default: return FALSE;
  }
}

DialogTemplate sheetTemplate(const PROPSHEETHEADERA &header, const Sheet &sheet) {
  short cx = 0, cy = 0;
  for (auto &page : sheet.pages) {
    cx = std::max(cx, page->dialog->cx);
    cy = std::max(cy, page->dialog->cy);
  }
  bool anyHelp = std::any_of(sheet.pages.begin(), sheet.pages.end(), [](const auto &p) {
    return (p->page.dwFlags & PSP_HASHELP) != 0;
  });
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

// Makes the sheet's window with its tabs and shows the start page; nullptr when it
// cannot (the window is gone again).
HWND makeSheet(const PROPSHEETHEADERA &header, Sheet &sheet, const DialogTemplate &frame) {
  HWND hwnd = CreateDialogIndirectParamA(header.hInstance, &frame, header.hwndParent, sheetProc,
                                         reinterpret_cast<LPARAM>(&sheet));
  if (!hwnd)
    return nullptr;
  QWidget *widget = widgetOf(hwnd);
  RECT area{kMargin, kMargin + kTabHeight, 0, 0};
  MapDialogRect(hwnd, &area);
  sheet.pageArea = area;
  sheet.tabs = new QTabBar(widget);
  RECT tabTop{kMargin, kMargin, 0, 0};
  MapDialogRect(hwnd, &tabTop);
  sheet.tabs->move(tabTop.left, tabTop.top);
  for (auto &page : sheet.pages)
    sheet.tabs->addTab(QString::fromUtf8(titleOf(*page)));
  sheet.tabs->adjustSize();
  Sheet *state = &sheet;
  QObject::connect(sheet.tabs, &QTabBar::currentChanged, [state](int index) {
    if (!activate(*state, index))
      showTab(*state, state->current);
  });
  UINT start = header.nStartPage < sheet.pages.size() ? header.nStartPage : 0;
  if (!activate(sheet, static_cast<int>(start))) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  return hwnd;
}

} // namespace

} // namespace platform::ui

using namespace platform::ui;

HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page) {
  if (!page) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return makePageRecord(*page).release();
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
  if (!page)
    return FALSE;
  delete page;
  return TRUE;
}

INT_PTR PropertySheetA(const PROPSHEETHEADERA *header) {
  bool modeless = header && (header->dwFlags & PSH_MODELESS);
  auto sheet = std::make_unique<Sheet>();
  sheet->modeless = modeless;
  if (header && !header->ppsp && header->phpage) {
    // Pages made beforehand belong to the sheet from here on, even when it fails.
    for (UINT i = 0; i < header->nPages; ++i)
      sheet->pages.emplace_back(header->phpage[i]);
    if (std::any_of(sheet->pages.begin(), sheet->pages.end(), [](auto &p) { return !p; })) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
  }
  if (!header || (!header->ppsp && !header->phpage) || header->nPages == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (UINT i = 0; header->ppsp && i < header->nPages; ++i) {
    auto page = makePageRecord(header->ppsp[i]);
    if (!page)
      return -1;
    sheet->pages.push_back(std::move(page));
  }
  DialogTemplate frame = sheetTemplate(*header, *sheet);
  if (modeless) {
    HWND hwnd = onGui<HWND>(nullptr, [&]() -> HWND {
      HWND made = makeSheet(*header, *sheet, frame);
      if (made) {
        // The window owns its state from here on (freed at WM_NCDESTROY).
        sheet.release()->ownedByWindow = true;
        ShowWindow(made, SW_SHOW);
      }
      return made;
    });
    return hwnd ? reinterpret_cast<INT_PTR>(hwnd) : -1;
  }
  INT_PTR result = -1;
  bool ran = runOnGuiCarryingError(
      [&] {
        HWND hwnd = makeSheet(*header, *sheet, frame);
        // The frame is a modeless dialog of this layer run as a modal one.
        if (hwnd)
          result = runModalDialog(hwnd, header->hwndParent);
      },
      true);
  return ran ? result : -1;
}
