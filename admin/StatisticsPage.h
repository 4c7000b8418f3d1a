// admin/StatisticsPage.h - the statistics page: how many mailboxes and public folders the service reaches
//
// Page 4001 ("Statistics"), the first of the General tab. Seven Count buttons: mailboxes
// on this server, in its site or administrative group and in the organisation (the
// service's own mailbox walk over the directory, scopes 2, 1 and 0), and public folders
// homed on this server, homed in its site, replicated to or homed in it, and visible from
// it (the folder walk's scopes 0 to 3, over the admin's session). Each count runs under
// a progress window whose Cancel stops it ("Cancelled"); the counts are kept until the
// page is shown again with another server current ("Click 'Count'").
// Failures: no admin session: the logon error, "0" for folders and "Unknown" for
//   mailboxes; a directory that refuses the walk: its message and "Failed access"; any
//   other failed walk "Failed to count".
#pragma once

#include "platform/ui/ui_data_exchange.h"

#include <functional>
#include <string>

inline constexpr int IDD_STATISTICS_PAGE = 4001;
inline constexpr int IDC_STATS_MBOX_SERVER = 1082;
inline constexpr int IDC_STATS_MBOX_SERVER_TEXT = 1083;
inline constexpr int IDC_STATS_MBOX_SITE = 1084;
inline constexpr int IDC_STATS_MBOX_SITE_TEXT = 1088;
inline constexpr int IDC_STATS_MBOX_ORG = 1085;
inline constexpr int IDC_STATS_MBOX_ORG_TEXT = 1089;
inline constexpr int IDC_STATS_FOLDERS_SERVER = 1095;
inline constexpr int IDC_STATS_FOLDERS_SERVER_TEXT = 1091;
inline constexpr int IDC_STATS_FOLDERS_SITE = 1094;
inline constexpr int IDC_STATS_FOLDERS_SITE_TEXT = 1092;
inline constexpr int IDC_STATS_FOLDERS_REPLICATED = 1087;
inline constexpr int IDC_STATS_FOLDERS_REPLICATED_TEXT = 1093;
inline constexpr int IDC_STATS_FOLDERS_VISIBLE = 1086;
inline constexpr int IDC_STATS_FOLDERS_VISIBLE_TEXT = 1090;

class ProgDlg;

class StatisticsPage : public platform::ui::DataPropertyPage {
public:
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;

  // The counts as the buttons run them: -1 when cancelled.
  int CountFolders(int scope);
  // The mailbox count's text at `scope` (2 server, 1 site, 0 organisation).
  std::string CountMailboxes(int scope);

  // Called with the progress window of each count, before its walk (tests press its
  // Cancel here).
  std::function<void(ProgDlg&)> m_onProgress;

protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;

private:
  void ResetTexts();

  std::string m_texts[7];
  std::string m_server;
  bool m_activated = false;
};
