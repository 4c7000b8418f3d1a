// admin/FoldersPage2.h - "Folder Settings": the mailboxes and public folders, and each one's flags
//
// Page 1119 on the Settings tab: a tree with "Mailboxes" (every mailbox of the service's
// scope) and the root of the admin's public folders, filled a branch at a time from the
// folders' hierarchy tables; beside it the flags of the selected folder or mailbox and
// "Details", which opens FolderDetails. A folder's icon tells where it is homed (local,
// accessible through a replica in this site, only by affinity) and whether it is
// compressed; the outbox of a mailbox is never shown. Selecting an item of a mailbox
// finds that mailbox's store (FolderIterator over that one mailbox) and keeps it current
// while the selection stays inside the mailbox. Leaving the page writes the mailbox
// list when a mailbox's word changed (without word-5 entries) and tells the mailbox page.
// FolderKey (184) is the icon legend; FolderScope (185) edits a policy's folder scope.
// Failures: a failed admin logon leaves the page empty with the logon error; a folder
//   that cannot be opened is left out (traced); a branch or mailbox that cannot be
//   opened says so; a folder whose flags cannot be read cannot be edited.
#pragma once

#include "admin/FolderTreeItem.h"

#include "common/ExtendedUserId.h"
#include "common/StoreContext.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_tree_view.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr int IDD_FOLDERS_PAGE = 1119;
inline constexpr int IDC_FOLDER_TREE = 1073;
inline constexpr int IDC_FOLDER_GROUP = 1258;
inline constexpr int IDC_FOLDER_COMPRESSION = 1000;
inline constexpr int IDC_FOLDER_ON_DEMAND = 1002;
inline constexpr int IDC_FOLDER_AUDITING = 1004;
inline constexpr int IDC_FOLDER_POLICY = 1005;
inline constexpr int IDC_FOLDER_COMPRESSION_ICON = 1253;
inline constexpr int IDC_FOLDER_ON_DEMAND_ICON = 1254;
inline constexpr int IDC_FOLDER_AUDITING_ICON = 1255;
inline constexpr int IDC_FOLDER_POLICY_ICON = 1256;
inline constexpr int IDC_FOLDER_DETAILS = 1257;
inline constexpr int IDC_FOLDER_ICONS = 1227;
inline constexpr int IDC_FOLDER_STATUS = 1021;

inline constexpr const char* kMailboxesItemText = "Mailboxes";
inline constexpr const char* kNoMailboxPermission =
    "You don't have permission to open that mailbox - either your NT user must be an owner of "
    "the mailbox, or the mailbox owner must grant you permission to view its folders";
inline constexpr const char* kNoFolderPermission = "You don't have permission to open that folder";

class FoldersPage2 : public platform::ui::DataPropertyPage {
public:
  FoldersPage2();
  ~FoldersPage2() override;
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;

  // For the console's callers and tests.
  HTREEITEM MailboxesItem() const { return m_mailboxesItem; }
  FolderTreeItem* ItemOf(HTREEITEM item) const;
  LPMDB CurrentStore() const { return m_current; }
  ExtendedUserIdArray& Entries() { return m_entries; }
  bool Modified() const { return m_modified; }
  // The flags of `item` as the panel and the icons read them; false when unreadable.
  bool ReadFlags(const FolderTreeItem& item, FolderFlags& flags);
  // The image an item shows, by its kind, its flags and the access level.
  int ImageFor(const FolderTreeItem& item);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;
  BOOL OnNotify(NMHDR* header, LRESULT* result) override;

private:
  void ClearTree();
  bool BuildTree();
  HTREEITEM AddFolderToTree(LPMDB store, HTREEITEM parent, const ExchangeEntryId& entryId,
                            const ExchangeEntryId& outboxId, const std::string& rowName);
  void PopulateFolder(HTREEITEM item);
  void OnSelectionChanged(HTREEITEM oldItem, HTREEITEM newItem);
  bool FindMailboxStore(FolderTreeItem& item);
  void UseStore(LPMDB store);
  void UpdatePanel(HTREEITEM item);
  void OnDetails();
  void RedrawIcon(HTREEITEM item);
  void RedrawSubtree(HTREEITEM item);
  ExtendedUserId* MailboxOf(HTREEITEM item) const;
  HWND Tree() const;

  ExtendedUserIdArray m_entries;
  bool m_modified = false;
  HTREEITEM m_mailboxesItem = nullptr;
  std::string m_server;
  int m_scope = 0;
  std::string m_siteDN;
  StoreContext* m_context = nullptr;
  LPMDB m_public = nullptr;                      // the admin's public store (the app holds it)
  platform::com::ComPtr<IMsgStore> m_mailboxStore; // the store of the mailbox being browsed
  LPMDB m_current = nullptr;
  bool m_deleting = false;
  HIMAGELIST m_images = nullptr;
  std::vector<std::unique_ptr<FolderTreeItem>> m_items; // the tree's records
};

// The icon legend.
class FolderKey : public platform::ui::DataDialog {
public:
  INT_PTR DoModal(HWND parent);

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}

private:
  HIMAGELIST m_images = nullptr;
};

// A policy's folder-processing scope (0, 1 or 2), edited in place on OK.
class FolderScope : public platform::ui::DataDialog {
public:
  FolderScope(HWND parent, int* scope, BOOL enable) : m_parent(parent), m_scope(scope), m_enable(enable) {}
  INT_PTR DoModal();

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  void OnOK() override;
  BOOL OnCommand(int id, int code) override;

private:
  HWND m_parent;
  int* m_scope;
  BOOL m_enable;
};
