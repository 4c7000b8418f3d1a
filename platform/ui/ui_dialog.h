// platform/ui/ui_dialog.h - dialogs from templates: modal and modeless, ended by EndDialog
//
// A dialog template is data: the dialog's title, styles and size, and its controls
// with class, text, id, styles and place, in dialog units (a quarter of the dialog
// font's average character width, an eighth of its height, as MapDialogRect converts).
// Templates are kept per module under a resource id (addDialogTemplate) or passed as
// they are (the *Indirect* calls). Windows rules kept:
// - The dialog procedure sees WM_INITDIALOG (wParam: the control that gets the focus,
//   lParam: the creation parameter) before the dialog is shown; returning TRUE lets
//   the system set the focus. A message the procedure handles (returns TRUE) answers
//   with DWLP_MSGRESULT (the control-colour messages with the return value itself,
//   ui_control_colour.h); one it leaves gets the default: WM_CLOSE, Escape and the
//   window's close button send WM_COMMAND IDCANCEL; Enter clicks the default push button
//   (WM_COMMAND IDOK when there is none).
// - DialogBoxParamA runs a modal loop until EndDialog, then destroys the dialog and
//   returns EndDialog's result; -1 when the dialog could not be made.
// - A modeless dialog (CreateDialogParamA) lives until DestroyWindow; EndDialog hides it.
// Modal loops wait for the user: on another thread than the GUI thread they wait until
// the dialog ends or the application object goes.
// Failures: NULL / -1 with ERROR_RESOURCE_NAME_NOT_FOUND (no such template),
//   ERROR_CANNOT_FIND_WND_CLASS (a control of an unknown class), ERROR_INVALID_WINDOW_HANDLE.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>
#include <vector>

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

namespace platform::ui {

struct DialogItemTemplate {
  int id = 0;
  std::string className; // "Button", "Edit", "Static", ... or a registered class
  std::string text;
  DWORD style = 0; // WS_CHILD and WS_VISIBLE are added
  DWORD exStyle = 0;
  short x = 0;
  short y = 0;
  short cx = 0;
  short cy = 0;
};

struct DialogTemplate {
  std::string title;
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  DWORD exStyle = 0;
  short x = 0;
  short y = 0;
  short cx = 0;
  short cy = 0;
  std::vector<DialogItemTemplate> items;
};

// Keeps `dialog` as module `instance`'s template `id` (replacing one kept before).
// Takes a lock; never blocks otherwise.
void addDialogTemplate(HINSTANCE instance, int id, DialogTemplate dialog);
// The template kept for (instance, id), or nullptr.
const DialogTemplate *findDialogTemplate(HINSTANCE instance, int id);

} // namespace platform::ui

HWND CreateDialogIndirectParamA(HINSTANCE instance, const platform::ui::DialogTemplate *dialog,
                                HWND parent, DLGPROC dialogProc, LPARAM initParam);
INT_PTR DialogBoxIndirectParamA(HINSTANCE instance, const platform::ui::DialogTemplate *dialog,
                                HWND parent, DLGPROC dialogProc, LPARAM initParam);
// templateName: MAKEINTRESOURCEA(id) of a kept template.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc,
                        LPARAM initParam);
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc,
                        LPARAM initParam);
BOOL EndDialog(HWND dialog, INT_PTR result);
// Dialog units to pixels, by the dialog's font.
BOOL MapDialogRect(HWND dialog, LPRECT rect);
