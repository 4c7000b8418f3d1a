// platform/ui/ui_property_sheet.h - property sheets and their pages
//
// PropertySheetA shows a sheet: a row of tabs, one page per tab, and OK, Cancel and Apply
// (and Help when a page has PSP_HASHELP). Each page is a child dialog made from its
// template the first time it becomes active; its dialog procedure gets WM_INITDIALOG
// with lParam pointing at the sheet's copy of its PROPSHEETPAGEA (kept as long as the
// page is in the sheet), then the sheet's WM_NOTIFY notifications, as Windows sends them:
// - PSN_SETACTIVE when the page becomes active;
// - PSN_KILLACTIVE when it is about to be left (another tab, OK, Apply): a page that
//   answers TRUE (DWLP_MSGRESULT) refuses and stays active;
// - PSN_APPLY to every page made so far on OK and Apply (lParam 1 for OK): a page that
//   answers PSNRET_INVALID_NOCHANGEPAGE keeps the sheet open on itself;
// - PSN_QUERYCANCEL to the active page on Cancel (TRUE keeps the sheet open), then
//   PSN_RESET to every page made; PSN_HELP on Help.
// The sheet answers PSM_SETCURSEL (as a user's tab click: the active page may refuse),
// PSM_CHANGED (enables Apply), PSM_GETCURRENTPAGEHWND, PSM_INDEXTOHWND, PSM_HWNDTOINDEX,
// PSM_ADDPAGE and PSM_REMOVEPAGE.
// With PSH_MODELESS the sheet is a window of its own that PropertySheetA makes, shows and
// returns at once; it lives until DestroyWindow. After its OK or Cancel has gone through
// it stays as it is and PSM_GETCURRENTPAGEHWND answers NULL, telling its owner to
// destroy it. Pages come and go while it lives: PSM_ADDPAGE appends a page made by
// CreatePropertySheetPageA (the sheet owns it from then on; the first page of an empty
// sheet becomes active), PSM_REMOVEPAGE takes one away by index or handle and destroys
// its window; when it was the active page, the next one (else the one before) becomes
// active without the removed page being asked.
// Failures: -1 with ERROR_INVALID_PARAMETER (no pages, a bad header) or the error of a
//   page's template; a modal sheet gives 1 after OK, 0 after Cancel; a modeless one its
//   window handle. CreatePropertySheetPageA gives NULL with ERROR_RESOURCE_NAME_NOT_FOUND
//   for a template that is not kept.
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
#define PSN_QUERYCANCEL (PSN_FIRST - 9)
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2

#define PSP_DEFAULT 0x0000u
#define PSP_DLGINDIRECT 0x0001u
#define PSP_USETITLE 0x0008u
#define PSP_HASHELP 0x0020u
#define PSP_USECALLBACK 0x0080u

// What a page's callback (PSP_USECALLBACK) is told: ADDREF when the page is made (by
// CreatePropertySheetPageA, or by PropertySheetA from a description), CREATE just before
// its window is made (0 refuses the page), RELEASE when the page is destroyed, whether
// or not its window was ever made. The callback gets the page's own copy of the
// description, whose lParam is the caller's.
#define PSPCB_ADDREF 0u
#define PSPCB_RELEASE 1u
#define PSPCB_CREATE 2u

#define PSH_DEFAULT 0x0000u
#define PSH_NOAPPLYNOW 0x0080u
#define PSH_MODELESS 0x0400u

#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_REMOVEPAGE (WM_USER + 102)
#define PSM_ADDPAGE (WM_USER + 103)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define PSM_HWNDTOINDEX (WM_USER + 129)
#define PSM_INDEXTOHWND (WM_USER + 130)

#define ID_APPLY_NOW 0x3021
#define IDHELP 9

struct _PROPSHEETPAGEA;
using LPFNPSPCALLBACKA = UINT (*)(HWND hwnd, UINT message, _PROPSHEETPAGEA *page);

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
  LPFNPSPCALLBACKA pfnCallback = nullptr; // with PSP_USECALLBACK
};
using PROPSHEETPAGEA = _PROPSHEETPAGEA;
using LPPROPSHEETPAGEA = PROPSHEETPAGEA *;
using LPCPROPSHEETPAGEA = const PROPSHEETPAGEA *;

struct _PSP; // a page made for a sheet
using HPROPSHEETPAGE = _PSP *;

struct PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  LPCSTR pszCaption;
  UINT nPages;
  UINT nStartPage;
  LPCPROPSHEETPAGEA ppsp;
  // Pages made beforehand by CreatePropertySheetPageA, used when ppsp is null (the other
  // arm of Windows' union): the sheet owns them from the call on, shown or not.
  const HPROPSHEETPAGE *phpage = nullptr;
};

// Runs the sheet modally (waits for the user; see ui_dialog.h on modal loops), or with
// PSH_MODELESS makes it and returns its window.
INT_PTR PropertySheetA(const PROPSHEETHEADERA *header);

// A page for PSM_ADDPAGE, made from a copy of `page`; NULL when its template is unknown.
HPROPSHEETPAGE CreatePropertySheetPageA(LPCPROPSHEETPAGEA page);
// Frees a page that no sheet took (with its window, if one was made).
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
