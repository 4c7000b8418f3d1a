// admin/FolderDetails.h - "Folder Details": where a folder is homed, the admin's access, its flags
//
// Dialog 190 for the folder page's selected item: a public folder (category 0), a mailbox
// (1) or a folder of a mailbox (2). It shows the path, where the folder is homed, the
// access the admin has, and the compression flag of the folder and of the mailbox; OK
// writes the folder's compression flag (its other four flags as they are), changes the
// mailbox word's compression, data-collection and auditing bits (the others kept) and,
// when a copy box is ticked and the admin agrees, copies the chosen flags to every
// subfolder (DetailsCopyToSubIterator, with a progress window).
// Failures: a folder that cannot be read shows all flags clear; any access but
//   "Read/write" makes the dialog read-only; a failed write shows "Unable to write
//   settings to folder"; subfolders that fail are reported together.
#pragma once

#include "admin/FolderTreeItem.h"

#include "common/StoreContext.h"

#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/ui_data_exchange.h"

#include <string>

inline constexpr int IDD_FOLDER_DETAILS = 190;
inline constexpr int IDC_DETAILS_PATH = 1248;
inline constexpr int IDC_DETAILS_REPLICATION = 1249;
inline constexpr int IDC_DETAILS_ACCESS = 1250;
inline constexpr int IDC_DETAILS_NOTE = 1252;
inline constexpr int IDC_DETAILS_FOLDER_COMPRESSION = 1000;
inline constexpr int IDC_DETAILS_MAILBOX_COMPRESSION = 1001;
inline constexpr int IDC_DETAILS_FOLDER_ON_DEMAND = 1002;
inline constexpr int IDC_DETAILS_MAILBOX_ON_DEMAND = 1003;
inline constexpr int IDC_DETAILS_FOLDER_AUDITING = 1004;
inline constexpr int IDC_DETAILS_FOLDER_POLICY = 1005;
inline constexpr int IDC_DETAILS_MAILBOX_AUDITING = 1006;
inline constexpr int IDC_DETAILS_MAILBOX_COLLECTION = 1202;
inline constexpr int IDC_DETAILS_COPY_COMPRESSION = 1049;
inline constexpr int IDC_DETAILS_COPY_ON_DEMAND = 1050;
inline constexpr int IDC_DETAILS_COPY_AUDITING = 1051;
inline constexpr int IDC_DETAILS_COPY_POLICY = 1052;

inline constexpr int kDetailsNothing = 0;
inline constexpr int kDetailsFlagsWritten = 1;
inline constexpr int kDetailsCopied = 2;

inline constexpr const char* kCopyQuestion =
    "Are you sure you want to copy the selected settings from this folder to all allowed subfolders?";
inline constexpr const char* kCopyPartlyFailed = "Option changed, but this failed for some subfolders";
inline constexpr const char* kCopyDone = "Option changed for all subfolders";
inline constexpr const char* kUnableToWriteFolder = "Unable to write settings to folder";

class FolderDetails : public platform::ui::DataDialog {
public:
  FolderDetails(HWND parent, std::string path, StoreContext* context, LPMDB store, FolderTreeItem& item,
                int category);
  INT_PTR DoModal(HWND parent);
  int Result() const { return m_result; }
  bool MailboxChanged() const { return m_mailboxChanged; }
  bool ReadOnly() const { return m_readOnly; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  void OnOK() override;
  BOOL OnCommand(int id, int code) override;

private:
  FolderFlags ReadFolderFlags();
  std::string AccessText();
  std::string ReplicationText();
  void UpdateEnabling();
  void UpdateCopyTexts();
  bool Checked(int id) const;
  void CopyToSubfolders(const FolderFlags& source);

  HWND m_parent;
  std::string m_path;
  StoreContext* m_context;
  LPMDB m_store;
  FolderTreeItem& m_item;
  int m_category;
  std::string m_siteDN;
  FolderFlags m_flags;
  bool m_readOnly = false;
  bool m_folderChanged = false;
  bool m_mailboxChanged = false;
  int m_result = kDetailsNothing;
};
