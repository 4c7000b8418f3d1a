// platform/hosts/management_console/console_window.cpp - the node list and its commands

#include "platform/hosts/management_console/console_window.h"

#include "platform/com/unknown.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <algorithm>
#include <mutex>

namespace platform::hosts::console {
namespace {

// Shows one machine's SMTP virtual servers in a modeless dialog and opens property sheets for
// them. create() registers the template and makes the dialog; WM_INITDIALOG ties it to its object
// and fills the list, and later commands find the object through DWLP_USER. A list position
// doubles as the index into servers_, so the two must stay in step. Close only hides the window
// and sets closed_; the owner polls that flag and calls closeEndedSheets() meanwhile, and the
// destructor destroys what is left.
constexpr int kConsoleDialog = 200;

platform::ui::DialogTemplate consoleTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Internet Information Services";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  t.cx = 260;
  t.cy = 160;
  t.items = {
      {-1, "Static", "SMTP Virtual Servers", SS_LEFT, 0, 8, 6, 160, 8},
      {kServerList, "ListBox", "", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0, 8, 18,
       180, 110},
      {kPropertiesButton, "Button", "&Properties", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 196, 18, 56,
       14},
      {kAboutButton, "Button", "&About...", BS_PUSHBUTTON | WS_TABSTOP, 0, 196, 36, 56, 14},
      {IDCANCEL, "Button", "Close", BS_PUSHBUTTON | WS_TABSTOP, 0, 196, 114, 56, 14},
      {kStatusLine, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 8, 134, 244, 20},
  };
  return t;
}

} // namespace

ConsoleWindow::ConsoleWindow(std::string machine) : machine_(std::move(machine)) {}

// Sheets go first, while the window they were opened with still exists.
ConsoleWindow::~ConsoleWindow() {
  for (HWND sheet : sheets_)
    DestroyWindow(sheet);
  if (hwnd_)
    DestroyWindow(hwnd_);
}

HWND ConsoleWindow::create() {
  // The template is registered under a fixed id for the whole process, so a second window must not
  // add it again.
  static std::once_flag once;
  std::call_once(once,
                 [] { platform::ui::addDialogTemplate(nullptr, kConsoleDialog, consoleTemplate()); });
  // dialogProc receives WM_INITDIALOG inside this call, so hwnd_ is already set and the list
  // filled before the handle is returned here.
  hwnd_ = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(kConsoleDialog), nullptr, dialogProc,
                             reinterpret_cast<LPARAM>(this));
  if (hwnd_)
    ShowWindow(hwnd_, SW_SHOW);
  return hwnd_;
}

void ConsoleWindow::onInit(HWND hwnd) {
  std::string title = "Internet Information Services - " + machine_;
  SetWindowTextA(hwnd, title.c_str());
  auto servers = smtpVirtualServers(machine_);
  if (!servers) {
    std::string status = "No SMTP virtual servers: " + servers.detail();
    SetDlgItemTextA(hwnd, kStatusLine, status.c_str());
    return;
  }
  servers_ = *servers;
  // The list box has no LBS_SORT style, so LB_ADDSTRING appends and row n stays servers_[n].
  // Sorting the list would make Properties open the wrong server.
  for (const VirtualServer &server : servers_)
    SendDlgItemMessageA(hwnd, kServerList, LB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(server.comment.c_str()));
  if (!servers_.empty())
    SendDlgItemMessageA(hwnd, kServerList, LB_SETCURSEL, 0, 0);
}

HWND ConsoleWindow::openProperties(int index) {
  // LB_GETCURSEL gives LB_ERR (-1) when nothing is selected, so Properties on an empty list ends
  // here.
  if (index < 0 || index >= static_cast<int>(servers_.size()))
    return nullptr;
  std::vector<std::string> problems;
  HWND sheet = console::openProperties(machine_, servers_[static_cast<size_t>(index)], hwnd_,
                                       &problems);
  std::string status;
  for (const std::string &problem : problems)
    status += problem + "\n";
  // Written even when there are no problems, which clears the text left by the previous attempt.
  SetDlgItemTextA(hwnd_, kStatusLine, status.c_str());
  if (sheet)
    sheets_.push_back(sheet);
  return sheet;
}

void ConsoleWindow::closeEndedSheets() {
  auto ended = [](HWND sheet) {
    // A modeless sheet answers this message with NULL once OK or Cancel has ended it, but its
    // window lives on until destroyed.
    if (IsWindow(sheet) && SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0) != 0)
      return false;
    DestroyWindow(sheet);
    return true;
  };
  sheets_.erase(std::remove_if(sheets_.begin(), sheets_.end(), ended), sheets_.end());
}

void ConsoleWindow::showAbout() {
  std::string text;
  for (const CLSID &extension : propertySheetExtensions()) {
    auto about = snapinAbout(extension);
    if (!about) {
      text += com::guidToString(extension) + ": " + about.detail() + "\n\n";
      continue;
    }
    text += about->name + "\n" + about->description + "\nVersion " + about->version + "\n" +
            about->provider + "\n\n";
  }
  if (text.empty())
    text = "No snap-in extensions are registered for SMTP virtual servers.";
  MessageBoxA(hwnd_, text.c_str(), "About Snap-in Extensions", MB_OK | MB_ICONINFORMATION);
}

INT_PTR ConsoleWindow::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<ConsoleWindow *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<ConsoleWindow *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->hwnd_ = hwnd;
    self->onInit(hwnd);
    return TRUE;
  case WM_COMMAND:
    // Messages sent before WM_INITDIALOG find no object in DWLP_USER yet.
    if (!self)
      return FALSE;
    switch (LOWORD(wParam)) {
    case kServerList:
      if (HIWORD(wParam) == LBN_DBLCLK)
        self->openProperties(static_cast<int>(SendDlgItemMessageA(hwnd, kServerList,
                                                                  LB_GETCURSEL, 0, 0)));
      return TRUE;
    case kPropertiesButton:
      self->openProperties(
          static_cast<int>(SendDlgItemMessageA(hwnd, kServerList, LB_GETCURSEL, 0, 0)));
      return TRUE;
    case kAboutButton: self->showAbout(); return TRUE;
    case IDCANCEL:
      // The window is hidden, not destroyed, so hwnd_ stays valid for the sheets and the
      // destructor.
      self->closed_ = true;
      ShowWindow(hwnd, SW_HIDE);
      return TRUE;
    default: return FALSE;
    }
  default: return FALSE;
  }
}

} // namespace platform::hosts::console
