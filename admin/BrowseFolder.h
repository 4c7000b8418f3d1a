// admin/BrowseFolder.h - "Browse Folders": one folder picked from a store's folder tree
//
// Dialog 142 shows the folders of one message store (a mailbox from its IPM subtree, a
// public store from the root of its public folders), filled a level at a time as
// branches open, and returns the folder chosen: its entry id, name and path, or that the
// top was chosen. With Settings/UseEntryID set a button lets the admin name a public
// folder by its entry id instead (CGetEntryId, dialog 257). BuildFolderPath walks up a
// folder's parents to the root; it stops at a folder that is its own parent and after
// kMaxFolderDepth steps.
// Failures: a store or top folder that cannot be read shows a message and cancels the
//   dialog (IDCANCEL); a branch that cannot be read stays empty (traced); a table that
//   answers fewer rows than it counted ends the reading.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/StoreContext.h"

#include "platform/mapi/mapi_interfaces.h"
#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_tree_view.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr int IDD_BROWSE_FOLDER = 142;
inline constexpr int IDC_BROWSE_TREE = 1073;
inline constexpr int IDC_BROWSE_CAPTION = 1074;
inline constexpr int IDC_BROWSE_STATUS = 1101;
inline constexpr int IDC_BROWSE_BY_ENTRY_ID = 1333;
inline constexpr int IDC_BROWSE_HELP = 9;

inline constexpr int IDD_GET_ENTRY_ID = 257;
inline constexpr int IDC_ENTRY_ID_TEXT = 1128;
inline constexpr int IDC_ENTRY_ID_USAGE = 1227;
inline constexpr int IDD_ENTRY_ID_USAGE = 258;
inline constexpr int IDD_CHANGE_NAME = 179;
inline constexpr int IDC_CHANGE_NAME_TEXT = 1199;

inline constexpr int kMaxFolderDepth = 256;
inline constexpr const char* kNotEmptyQuestion =
    "This folder is not empty. You should only choose a non-empty folder if you know it has been "
    "used by a repository in the past. Do you want to continue?";
inline constexpr const char* kUnableToLocateFolder = "Unable to locate folder with that ID";
inline constexpr const char* kUnableToAccessFolders = "Unable to access folders - check you have permission to do so";

class BrowseFolder : public platform::ui::DataDialog {
public:
  // `store` is borrowed; `rootChosen` receives 1 when the top was chosen, 0 for a folder.
  BrowseFolder(HWND parent, LPMDB store, const std::string& caption, int* rootChosen, int ignored,
               int templateId, int warnIfNotEmpty);
  ~BrowseFolder() override;
  BrowseFolder(const BrowseFolder&) = delete;
  BrowseFolder& operator=(const BrowseFolder&) = delete;

  INT_PTR DoModal();
  ExchangeEntryId GetFolderEntryId() const { return m_entryId; }
  // The chosen path from its first backslash on (the whole path when it has none).
  std::string GetFolderPath() const;
  const std::string& GetFolderName() const { return m_name; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  void OnOK() override;
  BOOL OnCommand(int id, int code) override;
  BOOL OnNotify(NMHDR* header, LRESULT* result) override;

private:
  struct Item;
  bool InsertTop(const ExchangeEntryId& top);
  void PopulateFolder(HTREEITEM item);
  Item* ItemOf(HTREEITEM item) const;
  void OnByEntryId();

  HWND m_parent;
  LPMDB m_store;
  StoreContext* m_context = nullptr;
  std::string m_caption;
  int* m_rootChosen;
  int m_warnIfNotEmpty;
  std::string m_name;
  std::string m_path;
  ExchangeEntryId m_entryId;
  int m_useEntryId = 0;
  std::vector<std::unique_ptr<Item>> m_items; // the tree's item records
};

// "Enter EntryID": a public folder named by its entry id in hexadecimal (blanks allowed).
class CGetEntryId : public platform::ui::DataDialog {
public:
  INT_PTR DoModal();
  const ExchangeEntryId& EntryId() const { return m_entryId; }
  const std::string& Name() const { return m_name; }
  const std::string& Path() const { return m_path; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  void OnOK() override;
  BOOL OnCommand(int id, int code) override;

private:
  ExchangeEntryId m_entryId;
  std::string m_name;
  std::string m_path;
};

// The instructions for finding a folder's entry id.
class EntryIDUsage : public platform::ui::DataDialog {
public:
  INT_PTR DoModal(HWND parent);

protected:
  void DoDataExchange(CDataExchange*) override {}
};

// A new policy name.
class ChangeNameDlg : public platform::ui::DataDialog {
public:
  explicit ChangeNameDlg(HWND parent) : m_parent(parent) {}
  INT_PTR DoModal();
  std::string m_name;

protected:
  void DoDataExchange(CDataExchange* dx) override;

private:
  HWND m_parent;
};

// Walks up from `folder` to `root` (or a folder named IPM_SUBTREE): 1 with `path`
// "\<highest below the root>\...\<folder>", 0 when a name or parent cannot be read or
// opened, the walk meets a folder that is its own parent, or it goes deeper than
// kMaxFolderDepth.
int BuildFolderPath(LPMDB store, const ExchangeEntryId& root, LPMAPIFOLDER folder, std::string& path);
