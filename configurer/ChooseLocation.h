// configurer/ChooseLocation.h - where the settings file lies: the location dialog (129)
//
// The administrator names an Exchange server (the file in the Tessaly folder of its
// Add-ins share), a local file that can be mailed, or an MS Mail post office (reached
// only through "M" entries of the history: its controls are hidden until one is
// chosen). OK checks the location: a server must have Exchange's Address share; a
// missing Add-ins share is offered and made by CheckAddinsDir; a missing Tessaly folder
// is made with the standard access list; the file is probed (an existing file for New,
// a missing one asked about, a read-only one warned of). The location then goes to the
// top of the history and the dialog ends with IDOK.
// Every message is a level-0 trace line; questions are Yes/No boxes.
// Failures: each failed check shows its message and keeps the dialog open, except the
//   read-only (208) and other open errors (209), which go on.
#pragma once

#include "platform/ui/ui_types.h"

#include <string>

enum LocationKind : int { kLocationExchange = 0, kLocationLocal = 1, kLocationPostOffice = 2 };

inline constexpr char kTessalyFile[] = "\\Add-ins\\Tessaly\\CompDB.qarv";
inline constexpr char kPostOfficeFile[] = "\\GLB\\CompDB.qarv";
inline constexpr char kAddressShare[] = "Address";

// The post-office text as it is used: one character gets ":", a trailing "\" goes.
std::string NormalisePostOffice(const std::string &text);
// The full path of the file for a location of `kind` named by `text`.
std::string ConfigFilePath(int kind, const std::string &text);
// The history entry of a location ("E <server>", "L <file>", "M <post office>").
std::string HistoryEntry(int kind, const std::string &text);
// Whether the server's Exchange Address share exists.
bool HasExchangeAddressShare(const std::string &server);

class ChooseLocation {
public:
  // writing: the local-file dialog is a save dialog (New, Copy); existingAllowed: an
  // existing file may be chosen (Load, Copy).
  ChooseLocation(HWND parent, std::string caption, int kind, bool writing, bool existingAllowed)
      : m_kind(kind), m_parent(parent), m_caption(std::move(caption)), m_writing(writing),
        m_existingAllowed(existingAllowed) {}

  // IDOK with the results below, IDCANCEL, or -1.
  INT_PTR DoModal();

  int m_kind = kLocationExchange;
  std::string m_location; // server name, file path or post-office text
  std::string m_path;     // the settings file's full path

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void OnKind(int kind);
  void OnHistorySelection();
  void OnBrowseServer();
  void OnBrowseLocal();
  void OnBrowsePostOffice();
  void OnOK();
  bool checkServer(const std::string &server, bool &askedCreate);

  HWND m_parent = nullptr;
  std::string m_caption;
  bool m_writing = false;
  bool m_existingAllowed = false;
  HWND m_hWnd = nullptr;
};
