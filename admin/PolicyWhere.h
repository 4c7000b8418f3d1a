// admin/PolicyWhere.h - "Where to search": which public folders and mailboxes a policy
// searches, and whether retained deleted items are searched
//
// Edits the policy's where part: the choices are written on OK, while mailboxes chosen in
// the address book change the record's list at once. OK refuses nowhere to search, a
// selected folder not chosen and selected mailboxes none of which are chosen; it warns
// (without refusing) when a copy or move destination overlaps the folders searched and
// when Deleted Items would delete from public folders.
// Two public-folder paths overlap when they name the same folder or one lies inside the
// other (letter case aside): \Sales and \sales\Europe do, \Sales and \SalesArchive do not.
// Failures: messages at level 0; the dialog stays open.
#pragma once

#include "policy/PolicyCriteria.h"

#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr int IDD_POLICY_WHERE = 4014;
inline constexpr int IDC_WHERE_FOLDERS_NONE = 1001; // then 1002 selected, 1003 all
inline constexpr int IDC_WHERE_FOLDER_PATH = 1004;
inline constexpr int IDC_WHERE_FOLDER_BROWSE = 1005;
inline constexpr int IDC_WHERE_FOLDER_ONLY = 1006;
inline constexpr int IDC_WHERE_SCOPE = 1007;
inline constexpr int IDC_WHERE_MAILBOXES_NONE = 1008; // then 1009 selected, 1010 all
inline constexpr int IDC_WHERE_MAILBOX_NAMES = 1011;
inline constexpr int IDC_WHERE_MAILBOX_BROWSE = 1012;
inline constexpr int IDC_WHERE_DELETED_NONE = 1013; // then 1014 both, 1015 only deleted
inline constexpr int IDC_WHERE_HELP = 9;

bool FoldersOverlap(const std::string& a, const std::string& b);

class PolicyWhere : public platform::ui::DataDialog {
public:
  PolicyWhere(WhereCriteria& where, bool editable) : m_where(where), m_editable(editable) {}
  INT_PTR DoModal(HWND parent);

  std::string m_policyName;
  bool m_mailboxesChanged = false;

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void UpdateEnabling();
  void OnFolderBrowse();
  void OnMailboxBrowse();

  WhereCriteria& m_where;
  bool m_editable;
  std::string m_folderPath;
  ExchangeEntryId m_folderId;
  std::string m_mailboxNames;
  int m_folderChoice = 0;
  int m_mailboxChoice = 0;
  int m_deletedChoice = 0;
  int m_folderOnly = 0;
};
