// admin/PermDialogs.h - the Permissions Manager's criteria dialogs
//
// Five modal dialogs over a `PermSearchCriteria`: what entries to look for (`PermWhat`,
// 135), what folders (`PermFoldersDlg`, 223), where (`PermWhere`, 136), what to do
// (`PermDo`, 137) and the rights of the Custom role (`PermCustom`, 194). Each copies the
// record into its controls when it opens and writes its part only on OK; a Browse
// button replaces its user list at once and marks it changed. Help opens the topic of
// the dialog's template number.
// - PermWhere's OK refuses, in this order, no choice at all, a selected folder without
//   a folder, selected mailboxes without a mailbox; the dialog stays open.
// - PermDo with read-only access to the manager opens on "just list" with the changing
//   actions disabled; its reassign chooser keeps exactly one user or none.
// Failures: a Browse without the admin's session shows the logon error; the lists stay.
#pragma once

#include "admin/PermSearchCriteria.h"

#include "platform/ui/ui_data_exchange.h"

inline constexpr int IDD_PERM_WHAT = 135;
inline constexpr int IDD_PERM_WHERE = 136;
inline constexpr int IDD_PERM_DO = 137;
inline constexpr int IDD_PERM_CUSTOM = 194;
inline constexpr int IDD_PERM_FOLDERS = 223;
inline constexpr int IDC_PERM_DIALOG_HELP = 9;
inline constexpr int IDC_PERM_DEFINE_CUSTOM = 1227;

// What to search for.
inline constexpr int IDC_WHAT_BROWSE = 1038, IDC_WHAT_USERS = 1039, IDC_WHAT_INVALID = 1040,
                     IDC_WHAT_USERS_EDIT = 1041, IDC_WHAT_ANY_USERS = 1042, IDC_WHAT_ANY = 1052,
                     IDC_WHAT_AT_LEAST = 1053, IDC_WHAT_AT_LEAST_ROLE = 1054,
                     IDC_WHAT_LESS = 1056, IDC_WHAT_LESS_ROLE = 1057, IDC_WHAT_EXACTLY = 1058,
                     IDC_WHAT_EXACTLY_ROLE = 1059, IDC_WHAT_DEFAULT = 1268,
                     IDC_WHAT_ANONYMOUS = 1269;
// What folders.
inline constexpr int IDC_FOLDERS_BYNAME = 1201, IDC_FOLDERS_BYTYPE = 1276, IDC_FOLDERS_TOP = 1277,
                     IDC_FOLDERS_FREEBUSY = 1278, IDC_FOLDERS_MSG = 1283, IDC_FOLDERS_APPT = 1284,
                     IDC_FOLDERS_CONT = 1285, IDC_FOLDERS_TASK = 1286, IDC_FOLDERS_JOURNAL = 1287,
                     IDC_FOLDERS_NOTE = 1288, IDC_FOLDERS_NAME = 1289;
// Where.
inline constexpr int IDC_WHERE_MBOX_NONE = 1047, IDC_WHERE_MBOX_SELECTED = 1048,
                     IDC_WHERE_MBOX_ALL = 1049, IDC_WHERE_MBOX_EDIT = 1050,
                     IDC_WHERE_MBOX_BROWSE = 1051, IDC_WHERE_FOLDER_NONE = 1057,
                     IDC_WHERE_FOLDER_SELECTED = 1058, IDC_WHERE_FOLDER_ALL = 1060,
                     IDC_WHERE_FOLDER_EDIT = 1061, IDC_WHERE_FOLDER_BROWSE = 1070;
// What to do.
inline constexpr int IDC_DO_NOTHING = 1042, IDC_DO_DELETE = 1043, IDC_DO_REASSIGN = 1044,
                     IDC_DO_REASSIGN_BROWSE = 1045, IDC_DO_REASSIGN_EDIT = 1046,
                     IDC_DO_ADD_EDIT = 1047, IDC_DO_ADD_BROWSE = 1048, IDC_DO_ASSIGN = 1056,
                     IDC_DO_ASSIGN_ROLE = 1057, IDC_DO_ADD_ROLE = 1058, IDC_DO_ADD = 1115,
                     IDC_DO_ADD_USER_LABEL = 1116, IDC_DO_ADD_ROLE_LABEL = 1117;
// Custom permissions.
inline constexpr int IDC_CUSTOM_ROLE_TEXT = 1199, IDC_CUSTOM_CREATE = 1201, IDC_CUSTOM_READ = 1202,
                     IDC_CUSTOM_SUBFOLDERS = 1203, IDC_CUSTOM_VISIBLE = 1204,
                     IDC_CUSTOM_CONTACT = 1205, IDC_CUSTOM_OWNER = 1206, IDC_CUSTOM_EDIT_NONE = 1270,
                     IDC_CUSTOM_EDIT_OWN = 1271, IDC_CUSTOM_EDIT_ALL = 1272,
                     IDC_CUSTOM_DELETE_NONE = 1276, IDC_CUSTOM_DELETE_OWN = 1277,
                     IDC_CUSTOM_DELETE_ALL = 1278;

inline constexpr const char* kMustChooseWhere = "You must select at least a folder or a mailbox to search";
inline constexpr const char* kMustBrowseFolder =
    "If you choose 'Selected folder' you must choose a folder by clicking the 'Browse' button";
inline constexpr const char* kMustBrowseMailbox = "If you choose 'Selected mailboxes' you must choose "
                                                  "at least one mailbox by clicking the 'Browse' button";
inline constexpr const char* kSingleUser = "You must specify a single user";

class PermCustom : public platform::ui::DataDialog {
public:
  explicit PermCustom(int rights) : m_rights(rights) {}
  INT_PTR DoModal(HWND parent);
  int Rights() const { return m_rights; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void ReadControls();
  int m_rights;
};

class PermWhat : public platform::ui::DataDialog {
public:
  explicit PermWhat(PermSearchCriteria& criteria) : m_criteria(criteria) {}
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void Enable();
  void OnBrowse();
  PermSearchCriteria& m_criteria;
  int m_custom = 0;
};

class PermFoldersDlg : public platform::ui::DataDialog {
public:
  explicit PermFoldersDlg(PermSearchCriteria& criteria) : m_criteria(criteria) {}
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void Enable();
  PermSearchCriteria& m_criteria;
};

class PermWhere : public platform::ui::DataDialog {
public:
  explicit PermWhere(PermSearchCriteria& criteria) : m_criteria(criteria) {}
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void Enable();
  void OnFolderBrowse();
  void OnMailboxBrowse();
  PermSearchCriteria& m_criteria;
  std::string m_folderPath;
  ExchangeEntryId m_folderId;
};

class PermDo : public platform::ui::DataDialog {
public:
  explicit PermDo(PermSearchCriteria& criteria) : m_criteria(criteria) {}
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  void OnOK() override;

private:
  void Enable();
  void OnReassignBrowse();
  void OnAddBrowse();
  PermSearchCriteria& m_criteria;
  int m_custom = 0;
};
