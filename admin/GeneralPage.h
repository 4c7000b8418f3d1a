// admin/GeneralPage.h - the login page: which store server the console administers
//
// Page 109 ("Server Login"), the only page of the Login tab. The admin picks or types a
// server; "Test server access" runs the login checks (CheckServer), tests the
// configuration version and has the main window rebuild its tabs; leaving the page
// does the same (the checks only when the server has not passed them yet), refuses to
// go while the service has never run against the server, asks for the processing scope
// when it was never chosen, shows the critical error the service left on the share and
// writes the server history. Editing the server name forgets the checks and closes the
// admin's session and the service connection.
// The history holds at most 10 servers, the most recent last; the combo box (a
// SuperCombo) lists them most recent first, each once without regard to case.
// Failures: every refusal is a message box and keeps the admin on the page; a version
//   other than 3 (or absent), or Abort in the critical-error dialog, closes the main
//   window.
#pragma once

#include "admin/AdminFrame.h"
#include "admin/SuperCombo.h"

#include "common/SStringArray.h"

#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr int IDD_GENERAL_PAGE = 109;
inline constexpr int IDC_SERVER_COMBO = 1015;
inline constexpr int IDC_TEST_SERVER = 1018;
inline constexpr int IDC_PRIMARY_LABEL = 1279;
inline constexpr int IDC_PRIMARY_MAILBOX = 1037;
inline constexpr int IDC_TEST_MAILBOX = 1019;
inline constexpr int IDC_LOGIN_TITLE = 1294;
inline constexpr int IDC_VERSION_TEXT = 1016;
inline constexpr int IDC_LOGIN_HELP = 1280;
inline constexpr int IDC_SERVICE_LABEL = 1295;
inline constexpr int IDC_SERVICE_MACHINE = 1080;

inline constexpr int kServerHistoryMax = 10;

class GeneralPage : public platform::ui::DataPropertyPage {
public:
  explicit GeneralPage(AdminFrame* frame) : m_frame(frame) {}

  // The page's template (kept for the program's life).
  static const platform::ui::DialogTemplate* Template();

  // Close: sets the closing flag and writes the history; always agrees.
  BOOL OnQueryCancel() override;
  // The login, run when the page is left; FALSE keeps the admin on the page.
  BOOL OnKillActive() override;
  BOOL OnSetActive() override;

  // Moves `server` to the end of the history (case-insensitive), keeps the last 10,
  // and lists a new name at the top of the combo box.
  void AddServerToHistory(const std::string& server);
  const SStringArray& History() const { return m_history; }
  // The server combo box, taken over once the page has its window.
  SuperCombo& ServerCombo() { return m_serverCombo; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  void OnGeneralTest();
  void OnServerEdited();
  // The version test; false (the main window asked to close) on a mismatch.
  bool VersionAccepted();
  void SetFrameTitle();
  void Message(const char* format, const char* argument = nullptr);
  void CloseMainWindow();
  void WriteHistory();

  AdminFrame* m_frame;
  std::string m_server;
  std::string m_mailbox;
  std::string m_versionText;
  std::string m_serviceMachine;
  std::string m_helpText;
  std::string m_title;
  std::string m_label;
  bool m_closing = false;
  bool m_filling = false;
  SStringArray m_history;
  SuperCombo m_serverCombo;
};
