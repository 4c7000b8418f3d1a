// clientext/ModifyAttach.h - the watcher that finds the client's Insert File dialog
//
// The client tells the extension nothing when its Insert File dialog opens, so a hidden
// window of class "QarvExchangeMailCompress" (pop-up, no title, 100 x 100 at 50,50,
// never shown) polls for it on timer 59 every InsertFilePollTime ms (default 500): a
// top-level window of class "bosa_sdm_Mso96" or "#32770" in the client window's thread,
// or of the Word classes "bosa_sdm_Microsoft Word 10.0" / "bosa_sdm_Microsoft Office
// Word 11.0" in any thread when its parent's title ends with a Word compose-window
// title, titled "Insert File", "Insérer un fichier", "Datei einfügen" or an
// InsertFileString value, with a system menu and wider than 400 pixels. The dialog
// found is hooked: clients of major version 10 and later get CompModeDlg beside it;
// older ones get the radio buttons 201-204 and the group box 200 added below its
// controls, and the dialog subclassed so that clicks and the dialog's end reach the
// settings (TempCompressionMode, InsertFileTime).
// One snoop window per process, counted by the extension objects that opened it; one
// hooked dialog at a time. Everything runs on the client's UI thread; the process-wide
// state sits behind one lock that is never held while a window procedure runs.
// A process without the window layer's GUI thread (the host's script mode) gets no watch.
// Failures: a snoop window that cannot be made is shown as a level-0 line ("Unable to
//   create Plim Compression window"); the other steps trace at levels 1 and 3.
#pragma once

#include "platform/ui/ui_types.h"

class CmdExtension;

inline constexpr char kSnoopWindowClass[] = "QarvExchangeMailCompress";
inline constexpr UINT_PTR kSnoopTimer = 59;
inline constexpr int kDefaultInsertFilePollTime = 500;

class ModifyAttach {
public:
  // Registers the snoop window class; an existing registration is accepted.
  static bool RegisterClass();

  // What the extension's Install (in a window context) and its end call.
  static void LoadAttachmentHandler(CmdExtension &extension, HWND clientWindow);
  static void CloseAttachmentHandler(CmdExtension &extension);

  // One tick of the watch (the snoop window's timer).
  static void PollAttachDialog();

  // The process's watch as it stands (for the client's diagnostics and tests).
  static HWND SnoopWindow();
  static HWND HookedDialog();
  static int UsageCount();

private:
  static LRESULT SnoopWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT AttachWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};
