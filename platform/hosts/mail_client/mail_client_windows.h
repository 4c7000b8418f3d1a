// platform/hosts/mail_client/mail_client_windows.h - the mail client's windows over its roads
//
// MailClientWindows gives one logged-on session of a MailClientHost the windows a
// person uses, drawn by the window layer (platform/ui):
// - the main window "<profile> - Inbox - Plim Mail": the folder list (the Inbox), the
//   Inbox's messages, "New Message", "Open" and "Refresh", a status bar, and a menu bar
//   with File (New Message, Open, Close) and Tools (Check for New Mail, command 136,
//   after which extensions add their commands). The menu bar is the client's menu of
//   the viewer context: commands the window does not know go to the extensions
//   (DoCommand), a Tools popup that opens calls their InitMenu, a highlighted command
//   shows its status text (QueryHelpText) in the status bar, and F1 on it calls Help;
// - the compose window "Untitled - Message": To, Subject, the message text, the
//   attached files, "Insert File..." and "Send";
// - the Insert File dialog ("#32770" titled "Insert File", with a system menu, wider
//   than 400 pixels, owned by the compose window's thread): the folder, its files and
//   the file name; "Insert" gives the file to the compose road (OnReadPattFromSzFile);
// - the read window "<subject> - Message": sender, subject, text, the attachments and
//   "Save Attachment...", which asks for a file name in a "Save Attachment" dialog of
//   the same kind and gives it to the save road (OnWritePattToSzFile).
// Every action first makes this session the host's current one, so several users'
// windows share one host (one person per session). The contexts' callbacks report
// the main window as the client's window, on the GUI thread that made it.
// Failures: open() gives the logon's HRESULT; a failed step of a window shows its
//   HRESULT in the window's status line (control kMailStatus) and leaves the window open.
#pragma once

#include "platform/hosts/mail_client/mail_client_host.h"

#include <string>

namespace platform::hosts::mail_client {

// Control ids of the host's windows.
enum MailClientControl : int {
  kMailFolders = 1001,
  kMailMessages = 1002,
  kMailNewMessage = 1003,
  kMailOpen = 1004,
  kMailRefresh = 1005,
  kMailStatus = 1006,
  kMailClose = 1007,
  kMailCheckMail = 136, // the client's command that extensions place theirs after
  kMailOptions = 1008,
  kComposeTo = 1101,
  kComposeSubject = 1102,
  kComposeBody = 1103,
  kComposeAttachments = 1104,
  kComposeInsertFile = 1105,
  kComposeSend = 1106,
  kFileFolder = 1150,
  kFileList = 1151,
  kFileName = 1152,
  kReadFrom = 1201,
  kReadSubject = 1202,
  kReadBody = 1203,
  kReadAttachments = 1204,
  kReadSaveAttachment = 1205,
};

class MailClientWindows {
public:
  // `folder`: where the file dialogs start.
  MailClientWindows(MailClientHost &host, std::string profile, std::string folder);
  ~MailClientWindows(); // destroys the windows it made
  MailClientWindows(const MailClientWindows &) = delete;
  MailClientWindows &operator=(const MailClientWindows &) = delete;

  // Logs the profile on and shows the main window with the Inbox listed.
  HRESULT open();

  HWND mainWindow() const { return main_; }
  HWND composeWindow() const { return compose_; }
  HWND readWindow() const { return read_; }
  // True once the person closed the main window (the session stays logged on).
  bool closed() const { return closed_; }

  // What the buttons do (the window procedures call these).
  HRESULT refresh();
  HRESULT newMessage();
  HRESULT insertFile();
  HRESULT send();
  HRESULT openSelected();
  HRESULT saveSelectedAttachment();
  // The options sheet, modal over the main window; S_FALSE when no extension has a page.
  HRESULT options();

  struct Procedures; // the window procedures, friends of the state

private:
  HRESULT current();
  // Runs the file dialog ("Insert File" or "Save Attachment") modally; false on Cancel.
  bool chooseFile(const char *title, const char *action, HWND owner, const std::string &proposed,
                  std::string *path);
  void showStatus(HWND window, const std::string &text);
  // A highlighted menu command (0: a popup or separator) or, `closed`, the menus' end.
  void menuSelected(UINT command, bool closed);

  MailClientHost &host_;
  std::string profile_;
  std::string folder_;
  HWND main_ = nullptr;
  HWND compose_ = nullptr;
  HWND read_ = nullptr;
  bool closed_ = false;
  std::string statusBeforeMenu_; // the status bar's text while a menu shows a command's
  bool inMenu_ = false;
};

} // namespace platform::hosts::mail_client
