// platform/ui/ui_file_dialog.h - the file choosers: open, save (with an extra panel) and folder
//
// GetOpenFileNameA / GetSaveFileNameA show a modal chooser: a dialog window of this
// layer (class "#32770", titled lpstrTitle or "Open" / "Save As") holding Qt's own,
// non-native file widget, so tests drive it without a display. Windows rules kept:
// - lpstrFilter pairs ("Text files\0*.txt;*.log\0\0"), nFilterIndex (1-based) chosen
//   first and given back; "*.*" matches every file. lpstrInitialDir opens first, unless
//   lpstrFile holds a path with a folder; a name in lpstrFile is proposed. Paths given
//   may be Windows paths (resolved as path.h does); chosen paths come back as real paths.
// - The result: lpstrFile the full path, nFileOffset / nFileExtension the offsets of the
//   name and of the extension (the terminating zero's when there is none), lpstrFileTitle
//   the name. With OFN_ALLOWMULTISELECT several files come back as the folder, then each
//   name, each ended by a zero, and a final zero (nFileOffset: the first name; one chosen
//   file comes back as a full path). lpstrDefExt is added to a name without extension.
// - OFN_FILEMUSTEXIST / OFN_PATHMUSTEXIST refuse a missing file / folder with a message
//   box (MessageBoxA, so the program's user interface answers it) and keep the chooser
//   open; OFN_OVERWRITEPROMPT (save) asks before an existing file is replaced. The
//   read-only box is never shown (as with OFN_HIDEREADONLY) and the process's working
//   folder never changes (as with OFN_NOCHANGEDIR).
// - The extra panel: with OFN_ENABLEHOOK the hook procedure runs a child dialog of the
//   chooser, made from the template lpTemplateName of hInstance (OFN_ENABLETEMPLATE) or
//   empty, shown below the file list. It gets WM_INITDIALOG (lParam: the OPENFILENAMEA),
//   then WM_NOTIFY with an OFNOTIFYA from the chooser (GetParent of the panel):
//   CDN_INITDONE once the chooser shows, CDN_SELCHANGE, CDN_FOLDERCHANGE, CDN_TYPECHANGE
//   (nFilterIndex already updated), and CDN_FILEOK with lpstrFile already filled: a
//   non-zero DWLP_MSGRESULT keeps the chooser open. While it shows, the chooser answers
//   CDM_GETSPEC, CDM_GETFILEPATH and CDM_GETFOLDERPATH.
// SHBrowseForFolderA shows the same chooser for folders (lpszTitle above the list); its
// callback gets BFFM_INITIALIZED and BFFM_SELCHANGED and may send BFFM_SETSELECTIONA
// (a path), BFFM_ENABLEOK and BFFM_SETSTATUSTEXTA. It returns an item list naming the
// folder (SHGetPathFromIDListA of shell_folder.h reads it; ILFree frees it) and writes the
// folder's name into pszDisplayName (MAX_PATH characters).
// Calls from any thread run on the GUI thread and wait for the user.
// Failures: FALSE / nullptr. Cancelled: CommDlgExtendedError() 0. Otherwise its code:
//   CDERR_STRUCTSIZE, CDERR_INITIALIZATION (no file buffer), CDERR_FINDRESFAILURE (no
//   such panel template), CDERR_DIALOGFAILURE (the chooser could not be made),
//   FNERR_BUFFERTOOSMALL (lpstrFile too small: its first two bytes hold the size needed).
#pragma once

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_types.h"

#include "platform/win/shell_folder.h"

using LPOFNHOOKPROC = UINT_PTR (*)(HWND panel, UINT message, WPARAM wParam, LPARAM lParam);

struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCSTR lpstrFilter;
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;
  LPSTR lpstrFile;
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCSTR lpTemplateName;
};
using LPOPENFILENAMEA = OPENFILENAMEA *;

struct OFNOTIFYA {
  NMHDR hdr;
  LPOPENFILENAMEA lpOFN;
  LPSTR pszFile;
};
using LPOFNOTIFYA = OFNOTIFYA *;

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_ENABLEHOOK 0x00000020u
#define OFN_ENABLETEMPLATE 0x00000040u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u
#define OFN_LONGNAMES 0x00200000u
#define OFN_ENABLESIZING 0x00800000u

#define CDN_FIRST (0U - 601U)
#define CDN_INITDONE (CDN_FIRST - 0)
#define CDN_SELCHANGE (CDN_FIRST - 1)
#define CDN_FOLDERCHANGE (CDN_FIRST - 2)
#define CDN_FILEOK (CDN_FIRST - 5)
#define CDN_TYPECHANGE (CDN_FIRST - 6)

#define CDM_GETSPEC (WM_USER + 100)
#define CDM_GETFILEPATH (WM_USER + 101)
#define CDM_GETFOLDERPATH (WM_USER + 102)

#define CDERR_DIALOGFAILURE 0xFFFFu
#define CDERR_STRUCTSIZE 0x0001u
#define CDERR_INITIALIZATION 0x0002u
#define CDERR_FINDRESFAILURE 0x0006u
#define FNERR_BUFFERTOOSMALL 0x3003u

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
// The calling thread's code of its last chooser call (0: none, or cancelled).
DWORD CommDlgExtendedError();

// The folder chooser.
using BFFCALLBACK = int (*)(HWND chooser, UINT message, LPARAM lParam, LPARAM data);

struct BROWSEINFOA {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPSTR pszDisplayName;
  LPCSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
};
using LPBROWSEINFOA = BROWSEINFOA *;

#define BIF_RETURNONLYFSDIRS 0x00000001u
#define BIF_EDITBOX 0x00000010u
#define BIF_NEWDIALOGSTYLE 0x00000040u

#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_SETSTATUSTEXTA (WM_USER + 100)
#define BFFM_ENABLEOK (WM_USER + 101)
#define BFFM_SETSELECTIONA (WM_USER + 102)

// nullptr when cancelled. Allocates the item list (ILCreateFromPathA).
LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA info);
