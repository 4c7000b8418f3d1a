// platform/hosts/management_console/console_window.h - the console's window: a machine's nodes
//
// One window per machine: its SMTP virtual servers as nodes (a list of their
// descriptions), Properties (the node's sheet, see console_host.h), About (the texts of
// every registered extension's snap-in, in a message box) and Close. Sheets are
// modeless; the window destroys each once its OK or Cancel has gone through.
// Failures: a machine whose metabase has no SMTP service shows no nodes and says why in
//   the window's status line; an extension that could not be asked is named there.
#pragma once

#include "platform/hosts/management_console/console_host.h"

#include <string>
#include <vector>

namespace platform::hosts::console {

inline constexpr int kServerList = 1001;
inline constexpr int kPropertiesButton = 1002;
inline constexpr int kAboutButton = 1003;
inline constexpr int kStatusLine = 1004;

class ConsoleWindow {
public:
  explicit ConsoleWindow(std::string machine);
  ~ConsoleWindow();
  ConsoleWindow(const ConsoleWindow &) = delete;
  ConsoleWindow &operator=(const ConsoleWindow &) = delete;

  // Makes and shows the window (GUI thread); NULL when it could not.
  HWND create();
  HWND window() const { return hwnd_; }
  const std::vector<VirtualServer> &servers() const { return servers_; }
  // The sheet of node `index` (as Properties makes it); NULL when there is none.
  HWND openProperties(int index);
  // The sheets still open.
  const std::vector<HWND> &sheets() const { return sheets_; }
  // Destroys the sheets whose OK or Cancel has gone through.
  void closeEndedSheets();
  bool closed() const { return closed_; }

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onInit(HWND hwnd);
  void showAbout();

  std::string machine_;
  std::vector<VirtualServer> servers_;
  std::vector<HWND> sheets_;
  HWND hwnd_ = nullptr;
  bool closed_ = false;
};

} // namespace platform::hosts::console
