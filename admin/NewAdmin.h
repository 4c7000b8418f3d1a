// admin/NewAdmin.h - the console's main window: a tab per area, each showing one sheet
//
// Dialog 102: a tab control, a description line for the current tab, and Close, Apply
// and Help. Each tab shows a captionless sheet (MyPropertySheet) laid over an invisible
// frame of the window and moved with it; only the current sheet is visible. Tab 0 is
// "Login" with the login page; the others are built from the admin's access levels to
// the server's settings files, and rebuilt after every login:
//   "Compression"  BxComp.qarv readable: compression settings, status, schedule
//   "General"      BxSettings.qarv readable: statistics, server status, diagnostics,
//                  and the users group when the server names one
//   "Settings"     BxSettings.qarv readable: scope, folders; BxMail.qarv readable: mailboxes
//   "Policies"     BxPolicy.qarv readable: the policy list
//   "Permissions"  BxPerm.qarv readable: the Permissions Manager
// A tab is inserted only when its sheet received a page, so sheet and tab indexes agree.
// The pages of the other tabs come from their own parts of the console: the window takes
// them through NewAdminPages (a missing one is not placed).
// Leaving a tab asks its active page first (a refusal keeps the tab); a tab that
// vanished while its page was left gives tab 0 and "The selected operations are no
// longer available". Close asks the active page and leaves it; a page that refuses to be
// left keeps the window open, with its edits.
// Failures: DoModal -1 when the window cannot be made.
#pragma once

#include "admin/AdminFrame.h"
#include "admin/GeneralPage.h"

#include "platform/ui/ui_data_exchange.h"
#include "platform/ui/ui_data_property_sheet.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

inline constexpr int IDD_NEW_ADMIN = 102;
inline constexpr int IDC_MAIN_TABS = 1000;
inline constexpr int IDC_SHEET_FRAME = 1001;
inline constexpr int IDC_TAB_DESCRIPTION = 1216;
inline constexpr int IDC_MAIN_APPLY = 1173;
inline constexpr int IDC_MAIN_HELP = 9;
inline constexpr int ID_SELECT_ALL_COMMAND = 32778;

inline constexpr const char* kNoLongerAvailableMessage =
    "The selected operations are no longer available";

// A page of the console for one place on the tabs: the object and its dialog.
struct AdminPageSlot {
  platform::ui::DataPropertyPage* page = nullptr;
  const platform::ui::DialogTemplate* dialog = nullptr;
  int templateId = 0; // the help context of the page
  explicit operator bool() const { return page && dialog; }
};

// The pages the other tabs hold, each given by its own part of the console.
struct NewAdminPages {
  AdminPageSlot compression, compressionStatus, compressionSchedule;
  AdminPageSlot statistics, serverStatus, diagnostics, group;
  AdminPageSlot odds, folders, mailboxList;
  AdminPageSlot policyList, policyExport;
  AdminPageSlot permissions;
};

// A sheet of one tab, with the tab's description.
class MyPropertySheet : public platform::ui::DataPropertySheet {
public:
  std::string m_description;
};

class NewAdmin : public AdminFrame {
public:
  explicit NewAdmin(NewAdminPages pages = {});
  ~NewAdmin() override;

  // Runs the window modally over `parent`; blocks until it closes.
  INT_PTR DoModal(HWND parent);

  HWND FrameWindow() const override { return m_hWnd; }
  void RebuildTabs() override;
  void EnableAll(BOOL enable) override;

  // The tab texts in order, and the current tab (for the console's callers).
  std::vector<std::string> TabTexts() const;
  int CurrentTab() const { return m_currentTab; }
  // The pages the sheet of tab `index` holds.
  std::vector<platform::ui::DataPropertyPage*> PagesOf(int index) const;
  GeneralPage& LoginPage() { return m_generalPage; }

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  void BuildTabs();
  void AddSheetPage(int sheet, const AdminPageSlot& slot);
  void OnTabChanged();
  void OnClose();
  void OnApply();
  void OnHelp();
  void PlaceSheet(int sheet);
  RECT FrameRect() const;
  platform::ui::DataPropertyPage* ActivePage() const;
  const AdminPageSlot* SlotOf(const platform::ui::DataPropertyPage* page) const;
  HWND Tabs() const;

  HWND m_hWnd = nullptr;
  NewAdminPages m_pages;
  GeneralPage m_generalPage;
  AdminPageSlot m_loginSlot;
  std::array<MyPropertySheet, 8> m_sheets;
  int m_sheetsUsed = 0;
  int m_currentTab = 0;
};
