// configurer/ConfigurerDlg.h - the configurer's main dialog (102)
//
// The option rows in a list (the key as text, the row index as item data), the
// selected row's present box, value and three texts, the Sort and web-options-only
// boxes, and the file commands: New, Load, Save, Copy, Write mailable file, About,
// Help and Exit. Every command first commits the row being edited; a command that
// writes validates first. The window menu ends with "&About PlimCfg...".
// Departing from the original: a write that fails keeps the changed flag and stops the
// command (Save keeps the edits marked as unsaved, Exit keeps the window, Load and New
// do not go on), where the original went on as if it had been written and lost the
// edits; and every way of closing the window (Esc, the close box, Exit) asks the save
// question, where Esc and the close box ended it without asking. Enter commits the row
// and closes nothing.
// Failures: messages through the trace at level 0 (ConfigurerText.h).
#pragma once

#include "configurer/OptionTable.h"

#include "platform/ui/ui_types.h"

#include <string>

class ConfigurerDlg {
public:
  // mainWindow: the dialog is the application's main window while it runs.
  explicit ConfigurerDlg(bool mainWindow = false) : m_mainWindow(mainWindow) {}

  // Runs the dialog modally; blocks until it ends. IDOK, or -1 when it cannot be made.
  INT_PTR DoModal(HWND parent = nullptr);
  // The same dialog without a modal loop (tests, pictures): EndDialog then hides it.
  HWND Create(HWND parent = nullptr);

  HWND m_hWnd = nullptr;

  // What the dialog holds (for its callers and tests).
  const ConfigurationOptions &Options() const { return m_options; }
  bool IsLoaded() const { return m_loaded; }
  bool IsChanged() const { return m_changed; }
  const std::string &ConfigPath() const { return m_path; }
  bool HasEnded() const { return m_ended; }

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnCommand(int id, int code);
  void OnListNotify(LPARAM lParam);
  void OnNew();
  void OnLoad();
  void OnSave();
  void OnCopy();
  void OnWriteMailable();
  void OnExit();
  void OnPresentClicked();
  void OnListOptionChanged();
  void OnAbout();
  void OnHelp();

  void fillList();
  void insertRow(std::size_t row);
  void updateRowItem(std::size_t row);
  void showItem(int item);
  void commitCurrentRow();
  void showStatusAndFirstRow();
  void showFirstItem();
  // The save question: true to go on with the command (No, or saved).
  bool askToSave();
  bool validateAndWriteAll();
  int rowOfItem(int item) const;
  bool sorted() const;

  bool m_mainWindow = false;
  ConfigurationOptions m_options;
  bool m_loaded = false;
  int m_kind = 0;
  std::string m_location;
  std::string m_path;
  int m_selectedItem = -1;
  bool m_changed = false;
  bool m_filling = false;
  bool m_ended = false;
};
