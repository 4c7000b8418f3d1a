// webmail/control/FileDialogW.h - the controls' file dialog
//
// CFileDialogW asks for a file to open or a name to save under through the window
// layer's chooser, with a hook panel below its file list that derived dialogs fill
// (OnPanelInit, OnPanelCommand). The layer's chooser gives UTF-8 paths, which hold any
// character a file name may hold, so this dialog needs no separate wide-character form.
// The filter is written with "|" between its parts. The chooser never centres a panel
// of its own: OnInitDone is where a derived dialog places things once the chooser shows.
// Failures: DoModal answers IDCANCEL when the user cancels and when no chooser can be
//   shown (CommDlgExtendedError then tells why).
#pragma once

#include "platform/ui/ui_file_dialog.h"

#include <string>

class CFileDialogW {
public:
  CFileDialogW(BOOL openFileDialog, const std::string &defaultExtension,
               const std::string &fileName, DWORD flags, const std::string &filter, HWND parent);
  virtual ~CFileDialogW() = default;
  CFileDialogW(const CFileDialogW &) = delete;
  CFileDialogW &operator=(const CFileDialogW &) = delete;

  // IDOK (confirmed) or IDCANCEL. Waits for the user.
  INT_PTR DoModal();
  // The chosen file's full path and its name, once confirmed.
  std::string GetPathName() const;
  std::string GetFileName() const;

  OPENFILENAMEA m_ofn{};

protected:
  // The chooser shows.
  virtual void OnInitDone() {}
  // The hook panel was made (WM_INITDIALOG) / one of its controls sent WM_COMMAND.
  virtual void OnPanelInit(HWND) {}
  virtual void OnPanelCommand(HWND, WORD, WORD) {}
  // The chooser window while it shows, else nullptr.
  HWND chooser() const { return m_chooser; }

private:
  static UINT_PTR hookProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam);

  static constexpr size_t kBufferSize = 4 * MAX_PATH; // 260 characters of UTF-8
  BOOL m_openFileDialog;
  std::string m_defaultExtension;
  std::string m_filter;
  std::string m_title;
  char m_fileBuffer[kBufferSize] = {};
  char m_fileTitle[kBufferSize] = {};
  HWND m_chooser = nullptr;
};
