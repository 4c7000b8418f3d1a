// webmail/control/FileCompressOptionsDialog.h - the file dialog with the compression-mode choice
//
// CFileCompressOptionsDialog is an open dialog (read-only box hidden, overwrite prompt)
// whose panel below the file list is CompModeDlg (template 148, "Plim Compression
// Mode"): three radios, 201 "Z" (ZIP), 203 "N" (no compression), 204 "S" (smart).
// The initial letter checks one ("E" or "Z": 201, "N": 203, anything else: 204); with
// smart mode not enabled 204 is greyed and an initial "S" checks 201 instead. Only a
// click changes the letter, so without one it stays the initial letter (which may be
// "E", or the "S" of a greyed choice). Without the mode choice the panel is empty.
// The radios' texts are the process's mode texts (SetModeTexts): every upload control
// of the process gives the same three, and the one loaded last decides them.
// Locking: the mode texts are kept under a lock of their own.
#pragma once

#include "webmail/control/FileDialogW.h"

#include <string>

inline constexpr int IDD_COMPMODE = 148;
inline constexpr int IDC_MODE_ZIP = 201;
inline constexpr int IDC_MODE_NONE = 203;
inline constexpr int IDC_MODE_SMART = 204;

struct ModeTexts {
  std::string zip;
  std::string none;
  std::string smart;
};
void SetModeTexts(const ModeTexts &texts);
ModeTexts GetModeTexts();

class CFileCompressOptionsDialog;

// The mode choice: the panel below the chooser's file list.
class CompModeDlg {
public:
  CompModeDlg(CFileCompressOptionsDialog &owner, HWND panel, HWND fileDialog);
  void OnInitDialog();
  void OnClicked(int id);

private:
  CFileCompressOptionsDialog &m_owner;
  HWND m_hwnd;
  HWND m_fileDialog;
  HWND m_smartButton = nullptr;
  int m_checked = -1;
};

class CFileCompressOptionsDialog : public CFileDialogW {
public:
  // title and filter ("name|pattern|") as the chooser shows them; modeLetter the
  // initial letter.
  CFileCompressOptionsDialog(const std::string &title, const std::string &filter, DWORD flags,
                             const std::string &modeLetter, bool showModeChoice,
                             bool smartEnabled, HWND parent);
  ~CFileCompressOptionsDialog() override;

  std::string GetModeLetter() const { return m_modeLetter; }
  bool SmartEnabled() const { return m_smartEnabled; }
  void SetModeLetter(const std::string &letter) { m_modeLetter = letter; }

protected:
  void OnPanelInit(HWND panel) override;
  void OnPanelCommand(HWND panel, WORD id, WORD code) override;

private:
  std::string m_title;
  std::string m_modeLetter;
  bool m_showModeChoice;
  bool m_smartEnabled;
  CompModeDlg *m_modeDialog = nullptr;
};
