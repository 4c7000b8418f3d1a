// clientext/CompModeDlg.h - the small window that asks how a file being inserted is compressed
//
// While the client's Insert File dialog is open, CompModeDlg offers the compression
// modes as radio buttons whose ids are the modes (201 ZIP, 202 self-extracting program
// where appropriate, 203 none, 204 smart): template 148 has all four, template 155
// (AllowUseExe off) no 202. The current CompressionMode is checked (ZIP in place of
// smart when the smart configuration is not valid, and the smart choice greyed).
// Nothing is written until a click: a click writes TempCompressionMode and an
// InsertFileTime far ahead (the choice holds while the dialog is open). The window sits
// across the Insert File window's right edge (a quarter of it over the dialog), centred
// on the dialog's height, topmost; it watches that window every 500 ms and, once it is
// gone, destroys itself, which writes InsertFileTime = now (the persistence period
// starts), clears the watcher's handle and deletes the object.
// Runs on the client's UI thread. The object owns itself: it goes with its window.
// Failures: Open gives nullptr when the window cannot be made (nothing is left behind);
//   traces at level 1 ("PreCreateWindow", "SetAttachDlg").
#pragma once

#include "platform/ui/ui_types.h"

class CmdExtension;

inline constexpr int IDD_COMPMODE = 148;
inline constexpr int IDD_COMPMODE_NOEXE = 155;
inline constexpr UINT_PTR kCompModeTimer = 1;
inline constexpr UINT kCompModeTimerPeriod = 500;
// What a click adds to the present time: 99 days, 9 hours, 9 minutes and 9 seconds.
inline constexpr DWORD kChoiceHoldSeconds = ((99 * 24 + 9) * 60 + 9) * 60 + 9;

class CompModeDlg {
public:
  CompModeDlg(const CompModeDlg &) = delete;
  CompModeDlg &operator=(const CompModeDlg &) = delete;

  // Makes the window from template 148 or 155, hands it `attachDialog` and shows it.
  static CompModeDlg *Open(CmdExtension &extension, int templateId, HWND &attachDialog);

  // Watches `attachDialog` (the watcher's handle, cleared here when this window goes),
  // places this window beside it, topmost, and starts the timer.
  void SetAttachDlg(HWND &attachDialog);
  HWND GetSafeHwnd() const { return m_hwnd; }

  // The templates of the extension's resource module (kept once).
  static void AddTemplates();

private:
  explicit CompModeDlg(CmdExtension &extension);
  ~CompModeDlg() = default; // only the window's end deletes it
  bool Create(int templateId);
  static INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog();
  void OnChoice(int mode);
  void OnTimer();
  void PostNcDestroy();

  CmdExtension &m_extension;
  HWND *m_attachDialog = nullptr;
  UINT_PTR m_timer = 0;
  int m_radio = -1;
  HWND m_smartButton = nullptr;
  HWND m_hwnd = nullptr;
  bool m_creating = false; // a window that ends while being made leaves the object to Open
};
