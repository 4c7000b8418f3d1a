// platform/ui/ui_property_sheet.h - property sheets and their pages
//
// PropertySheetA shows a modal sheet: a row of tabs, one page per tab, and OK, Cancel
// and Apply (and Help when a page has PSP_HASHELP). Each page is a child dialog made
// from its template the first time it becomes active; its dialog procedure gets
// WM_INITDIALOG with lParam pointing at its PROPSHEETPAGEA, then the sheet's WM_NOTIFY
// notifications, as Windows sends them:
// - PSN_SETACTIVE when the page becomes active;
// - PSN_KILLACTIVE when it is about to be left (another tab, OK, Apply): a page that
//   answers TRUE (DWLP_MSGRESULT) refuses and stays active;
// - PSN_APPLY to every page made so far on OK and Apply (lParam 1 for OK): a page that
//   answers PSNRET_INVALID_NOCHANGEPAGE keeps the sheet open on itself;
// - PSN_RESET on Cancel; PSN_HELP on Help.
// The sheet answers PSM_SETCURSEL (as a user's tab click), PSM_CHANGED (enables
// Apply) and PSM_GETCURRENTPAGEHWND.
// Failures: -1 with ERROR_INVALID_PARAMETER (no pages, a bad header) or the error of a
//   page's template; otherwise 1 after OK, 0 after Cancel.
#pragma once

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_types.h"

struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
using LPNMHDR = NMHDR *;

struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
};
using LPPSHNOTIFY = PSHNOTIFY *;

#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_HELP (PSN_FIRST - 5)
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

#define PSP_DEFAULT 0x0000u
#define PSP_DLGINDIRECT 0x0001u
#define PSP_USETITLE 0x0008u
#define PSP_HASHELP 0x0020u

#define PSH_DEFAULT 0x0000u
#define PSH_NOAPPLYNOW 0x0080u

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)

#define ID_APPLY_NOW 0x3021
#define IDHELP 9

// Named as the mail client's extension interface forward-declares it (exchext.h).
struct _PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  LPCSTR pszTemplate;                            // MAKEINTRESOURCEA(id) of a kept template
  const platform::ui::DialogTemplate *pResource; // with PSP_DLGINDIRECT
  LPCSTR pszTitle;                               // with PSP_USETITLE; else the template's title
  DLGPROC pfnDlgProc;
  LPARAM lParam;
};
using PROPSHEETPAGEA = _PROPSHEETPAGEA;
using LPPROPSHEETPAGEA = PROPSHEETPAGEA *;
using LPCPROPSHEETPAGEA = const PROPSHEETPAGEA *;

struct PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  LPCSTR pszCaption;
  UINT nPages;
  UINT nStartPage;
  LPCPROPSHEETPAGEA ppsp;
};

// Runs the sheet modally (waits for the user; see ui_dialog.h on modal loops).
INT_PTR PropertySheetA(const PROPSHEETHEADERA *header);
