// admin/PermManager.h - the Permissions Manager page
//
// Page 134 ("Permissions Manager"): four buttons open the criteria dialogs, each with
// the criteria's one-line description beside it; "Run search" checks the criteria,
// searches the access lists and shows the results dialog; "Reset critreria" sets the
// Reset values. The criteria live in the application profile (section "PermMan" and
// the four list sections) between runs; the results until the next search, Reset or
// change of server. The console shows the page on a tab of its own, "Permissions",
// when the admin may read the server's BxPerm.qarv; with read-only access it warns at
// every activation and allows only listing.
// - A change of Exchange server empties the user lists and the chosen folder, and
//   warns when one of the choices that needed them was in use (those choices go to 0).
// - Without the admin's MAPI session the page is not shown (the logon error is).
#pragma once

#include "admin/PermIterator.h"
#include "admin/PermSearchCriteria.h"

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"

#include <memory>
#include <string>

inline constexpr int IDD_PERM_MANAGER = 134;
inline constexpr int IDD_PERM_CONTACT = 221;
inline constexpr int IDC_PERM_WHAT_BUTTON = 1043, IDC_PERM_WHAT_TEXT = 1044,
                     IDC_PERM_WHERE_TEXT = 1045, IDC_PERM_RUN = 1046, IDC_PERM_WHERE_BUTTON = 1047,
                     IDC_PERM_DO_BUTTON = 1048, IDC_PERM_DO_TEXT = 1049, IDC_PERM_RESET = 1050,
                     IDC_PERM_FOLDERS_BUTTON = 1051, IDC_PERM_FOLDERS_TEXT = 1052;

inline constexpr const char* kPermServerChanged =
    "Warning, the server has changed, so some of the search criteria may need to be reset";
inline constexpr const char* kPermReadOnly =
    "As you have read-only access, you will not be allowed to make updates";
inline constexpr const char* kPermNoMatch = "No folders matched your search criteria";

// The first criteria problem that stops a search, in the page's order; null when none.
const char* PermSearchRefusal(const PermSearchCriteria& criteria);
// The message after a search in which public folders or mailboxes could not be opened
// (counts of each); empty when none failed.
std::string PermAccessFailureMessage(int publicFailed, int mailboxesFailed);
// The parent path of a chosen folder: the part before its last backslash, "\" when that
// is the first character, empty without one.
std::string PermRootPath(const std::string& folderName);

class PermManager : public platform::ui::DataPropertyPage {
public:
  PermManager();
  ~PermManager() override;
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  BOOL OnQueryCancel() override;
  void OnReset() override;

  PermSearchCriteria& Criteria() { return m_criteria; }
  PermResultArray& Results() { return m_results; }
  bool ReadOnly() const { return m_readOnly; }
  void OnRunSearch();

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange*) override {}
  BOOL OnCommand(int id, int code) override;

private:
  void ShowDescriptions();
  void SetReadOnly();
  void ClearLists();
  template <typename Dialog> void RunDialog();

  PermSearchCriteria m_criteria;
  std::unique_ptr<PermSettings> m_settings;
  PermResultArray m_results;
  bool m_readOnly = false;
  bool m_activated = false;
};
