// admin/MailboxListPage.h - "Mailbox Settings": the flags of every mailbox the service processes
//
// Page 4010 on the Settings tab. The list shows every mailbox of the service's scope
// (GenerateMailboxList), sorted by name without case; the admin selects one or many and
// sets their flags with the boxes: a box shows the selected mailboxes' common value, or
// the mixed state when they differ, and a click applies only the boxes that are not
// mixed (on-demand compression never changes a word). "Select All" selects every row;
// the distribution-list button selects the rows of the chosen lists' members (addresses
// compared without case). Leaving the page writes the list file (BxMail.qarv) whole when
// a word changed, leaving out mailboxes with the default word 5, and tells the folder
// page to rebuild. The list is reloaded when the server, the processing scope or the
// folder page's write of the list changed.
// Failures: a failed admin logon refuses the activation with the logon error; a list
//   file that cannot be written keeps the admin on the page (the words stay changed).
#pragma once

#include "admin/ListControl.h"

#include "common/ExtendedUserId.h"

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_dialog.h"

#include <string>

inline constexpr int IDD_MAILBOX_LIST_PAGE = 4010;
inline constexpr int IDC_MAILBOX_LIST = 1161;
inline constexpr int IDC_MAILBOX_COMPRESSION = 1000;
inline constexpr int IDC_MAILBOX_ON_DEMAND = 1002;
inline constexpr int IDC_MAILBOX_AUDITING = 1004;
inline constexpr int IDC_MAILBOX_COLLECTION = 1202;
inline constexpr int IDC_MAILBOX_SELECT_ALL = 1277;
inline constexpr int IDC_MAILBOX_DLISTS = 1211;
inline constexpr int IDC_MAILBOX_STATUS = 1144;
inline constexpr const char* kMailboxColumnsSection = "MailboxColumns";

// The rows of the page's mailboxes.
class MailboxListPageList : public SelectLineListControl {
public:
  explicit MailboxListPageList(const ExtendedUserIdArray& entries) : m_entries(entries) {}
  bool OnGetData(int row, int columnId, std::string& text, int& image, LPARAM& data) override;
  int OnCompareItems(LPARAM first, LPARAM second, int columnId) override;

private:
  const ExtendedUserIdArray& m_entries;
};

class MailboxListPage : public platform::ui::DataPropertyPage {
public:
  MailboxListPage();
  static const platform::ui::DialogTemplate* Template();

  BOOL OnSetActive() override;
  BOOL OnKillActive() override;
  // The sheet's OK: the leaving steps once the page has been shown.
  BOOL OnApply() override;

  // Selects the rows of the mailboxes `chosen` stands for (lists expanded); the count
  // message follows. The address-book choice of the distribution-list button ends here.
  void SelectChosenEntries(ExtendedUserIdArray& chosen);
  // The distribution-list button: the admin's choice in the address book ("Choose
  // mailboxes"), then SelectChosenEntries.
  void ChooseDistributionLists();
  // Selects the row of `address` (without case); false when no row has it.
  bool SelectAddress(const std::string& address);

  ExtendedUserIdArray& Entries() { return m_entries; }
  bool Modified() const { return m_modified; }

protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(int id, int code) override;
  BOOL OnNotify(NMHDR* header, LRESULT* result) override;
  BOOL OnDrawItem(int id, DRAWITEMSTRUCT* draw) override;
  BOOL OnMeasureItem(int id, MEASUREITEMSTRUCT* measure) override;

private:
  void Reload();
  void UpdateCheckBoxes();
  void ApplyBoxes();
  void SelectAll();
  void ShowSelectedCount();
  ExtendedUserId* EntryOf(LPARAM data) const;
  bool LeavePage();

  ExtendedUserIdArray m_entries;
  MailboxListPageList m_list;
  bool m_modified = false;
  bool m_activated = false;
  bool m_loaded = false;
  std::string m_server;
  int m_scope = 0;
  bool m_updating = false;
};
