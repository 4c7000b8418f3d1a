// admin/PolicyActionsDlg.h - "Policy Actions": what a policy does with the messages it
// matches, and "Policy Action Tag", the name that marks the messages it processed
//
// The actions: list them, copy or move them to a public folder or a PST file, delete them
// (the message, by moving it to Deleted Items, or the matching attachments) or mail the
// results to the owner or to administrators. Only the controls of the chosen action show.
// OK checks the destination, and for another action the right to make policies of its
// class (admin/PolicyRights.h); the values are written to the policy on OK, while the
// administrators chosen in the address book change the record at once.
// The PST name is joined to the service machine's retrieval share by whoever carries out
// the action, so it must be a plain file name: no separators, no "..", no drive colon,
// none of the characters * ? " < > | and no control characters; at most 50 characters.
// Failures: messages at level 0; the dialog stays open.
#pragma once

#include "policy/PolicyCriteria.h"

#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr const char* kPstNameMissing = "You must specify a name for the PST file";
inline constexpr const char* kPstNameInvalid = "The PST file name contains some invalid characters";
inline constexpr const char* kPstNameTooLong = "The PST file name is too long";
inline constexpr std::size_t kMaxPstName = 50;

// The message that refuses `name`, or null when it is acceptable.
const char* PstNameProblem(const std::string& name);

inline constexpr int IDD_POLICY_ACTIONS = 4017;
inline constexpr int IDC_ACTION_CHOICE = 1001;
inline constexpr int IDC_ACTION_ONLY_MODIFIED = 1002;
inline constexpr int IDC_ACTION_SET_TAG = 1003;
inline constexpr int IDC_ACTION_PST = 1004; // then 1005 "Destination folder"
inline constexpr int IDC_ACTION_PST_TEXT = 1006;
inline constexpr int IDC_ACTION_PST_LOCATION = 1007;
inline constexpr int IDC_ACTION_PST_LABEL = 1008;
inline constexpr int IDC_ACTION_PST_NAME = 1009;
inline constexpr int IDC_ACTION_BROWSE = 1010;
inline constexpr int IDC_ACTION_FOLDER = 1011;
inline constexpr int IDC_ACTION_DELETE_GROUP = 1012;
inline constexpr int IDC_ACTION_DELETE_MESSAGE = 1013; // then 1014 Deleted Items, 1015 attachments
inline constexpr int IDC_ACTION_SERIAL_TAG = 1016;
inline constexpr int IDC_ACTION_SUBJECT_LABEL = 1017;
inline constexpr int IDC_ACTION_SUBJECT = 1018;
inline constexpr int IDC_ACTION_TEXT_LABEL = 1019;
inline constexpr int IDC_ACTION_TEXT = 1020;
inline constexpr int IDC_ACTION_MAIL_GROUP = 1021;
inline constexpr int IDC_ACTION_MAIL_OWNER = 1022; // then 1023 Mail Administrator
inline constexpr int IDC_ACTION_ADMIN_LABEL = 1024;
inline constexpr int IDC_ACTION_ADMINS = 1025;
inline constexpr int IDC_ACTION_ADMIN_BROWSE = 1026;
inline constexpr int IDC_ACTION_HELP = 9;

// The drop-down's items.
inline constexpr int kActionItemList = 0;
inline constexpr int kActionItemCopy = 1;
inline constexpr int kActionItemMove = 2;
inline constexpr int kActionItemDelete = 3;
inline constexpr int kActionItemMail = 4;

class CPolicyActionsDlg3 : public platform::ui::DataDialog {
public:
  CPolicyActionsDlg3(CPolicyCriteria& policy, bool isNew, std::string policyName, bool editable)
      : m_policy(policy), m_new(isNew), m_policyName(std::move(policyName)), m_editable(editable) {}
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void ApplyLayout();
  int ChosenAction() const;
  void OnBrowse();
  void OnAdminBrowse();

  CPolicyCriteria& m_policy;
  bool m_new;
  std::string m_policyName;
  bool m_editable;
  int m_item = 0;
  int m_location = 1; // radio index: 0 PST, 1 folder (the stored ActionLocation)
  int m_deleteChoice = 0;
  int m_mailChoice = 0; // 0 owner, 1 administrator
  int m_onlyModified = 0;
  int m_tagMessages = 0;
  BOOL m_createGhosts = FALSE;
  std::string m_tagName;
  BOOL m_tagFixed = FALSE;
  std::string m_pstName, m_pstLocation, m_folderName, m_subject, m_text, m_admins;
  ExchangeEntryId m_folderId;
};

// "Policy Action Tag": the tag name, with the questions a change of it asks.
class PolActionTagDlg : public platform::ui::DataDialog {
public:
  PolActionTagDlg(std::string tagName, BOOL used, std::string server)
      : m_tagName(std::move(tagName)), m_used(used), m_server(std::move(server)) {}
  INT_PTR DoModal(HWND parent);

  std::string m_tagName;
  BOOL m_used;

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void OnOK() override;

private:
  std::string m_server;
  std::string m_opened;
};
