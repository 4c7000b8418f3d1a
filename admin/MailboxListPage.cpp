// admin/MailboxListPage.cpp - the mailbox settings page

#include "admin/MailboxListPage.h"

#include "admin/GenerateMailboxList.h"
#include "admin/NewAdmin.h"
#include "admin/VoskAdminApp.h"

#include "common/DlistIterator.h"
#include "common/ExecutionTrace.h"

#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <strings.h>

namespace {

// Builds the mailbox settings page, which edits flag bits in the Options word of many mailboxes at
// once. Activation fills m_entries and the list control from the same data, and each row carries a
// raw pointer to its entry, so selection, sorting and editing all reach the entry without an
// index. Selection changes flow into the boxes through UpdateCheckBoxes, and box clicks flow back
// into the selected entries through ApplyBoxes. Changes stay in memory under m_modified until
// LeavePage writes the list. m_updating holds back the box refresh while the page's own code
// changes the selection.
constexpr int kCompressionBit = 1;
constexpr int kDataCollectionBit = 4;
constexpr int kAuditingBit = 8;

const ListColumnDefault kMailboxColumns[] = {{1, "Username", 300, LVCFMT_LEFT}};

// Expands the chosen entries and selects the page's row of each mailbox found.
class MailboxListDlistIterator : public DlistIterator {
public:
  // The page is held by reference and must outlive the iterator; SelectChosenEntries keeps the
  // iterator on its stack, so it does.
  MailboxListDlistIterator(IAddrBook* addressBook, MailboxListPage& page)
      : DlistIterator(addressBook), page_(page) {}
  // Returns true even when no row has the address, so a list member outside the processed scope is
  // passed over without being reported as a failure.
  bool FoundMailbox(const ExtendedUserId& mailbox) override {
    page_.SelectAddress(mailbox.Address);
    return true;
  }

private:
  MailboxListPage& page_;
};

// Takes a pointer to member so one helper serves every access field. Without an application object
// the answer is kNoAccess, which disables the boxes instead of failing.
int accessLevel(int AccessLevels::*member) {
  VoskAdminApp* app = AdminApp();
  return app ? app->m_access.*member : kNoAccess;
}

} // namespace

// The row is an index into m_entries, not a display line. The entry's address becomes the row's
// data, which EntryOf later casts back, so an entry must stay alive as long as its row does.
bool MailboxListPageList::OnGetData(int row, int, std::string& text, int& image, LPARAM& data) {
  if (row < 0 || row >= static_cast<int>(m_entries.size()))
    return false;
  const ExtendedUserId& entry = *m_entries[static_cast<size_t>(row)];
  text = entry.GetName();
  // The mark needs both the entry's compression bit and the admin's right to see compression;
  // without that right the row looks the same whether the bit is set or not.
  bool marked = (entry.Options & kCompressionBit) && accessLevel(&AccessLevels::compression) > kNoAccess;
  image = marked ? 0 : I_IMAGENONE;
  data = reinterpret_cast<LPARAM>(&entry);
  return true;
}

// Both arguments are the entry pointers that OnGetData stored. The column id is ignored because
// the list has a single column.
int MailboxListPageList::OnCompareItems(LPARAM first, LPARAM second, int) {
  auto* a = reinterpret_cast<const ExtendedUserId*>(first);
  auto* b = reinterpret_cast<const ExtendedUserId*>(second);
  return strcasecmp(a->GetName().c_str(), b->GetName().c_str());
}

// m_list keeps a reference to m_entries, so the page may refill the array but the list always sees
// the same object.
MailboxListPage::MailboxListPage() : m_list(m_entries) {}

// The template is built on the first call and kept in a static, so the returned pointer stays
// valid for the rest of the program. The list is owner-drawn, which is why the page forwards the
// draw and measure messages to m_list.
const platform::ui::DialogTemplate* MailboxListPage::Template() {
  static const platform::ui::DialogTemplate dialog = [] {
    platform::ui::DialogTemplate t;
    t.title = "Mailbox Settings";
    t.style = WS_CHILD;
    t.cx = 300;
    t.cy = 200;
    t.items = {
        {0, "Static", "Select the mailboxes, then set their options:", SS_LEFT, 0, 8, 6, 280, 10},
        {IDC_MAILBOX_LIST, WC_LISTVIEWA, "",
         LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDRAWFIXED | WS_BORDER | WS_TABSTOP, 0,
         8, 18, 180, 150},
        {IDC_MAILBOX_COMPRESSION, "Button", "Include in &compression", BS_3STATE | WS_TABSTOP, 0, 196, 20,
         100, 10},
        {IDC_MAILBOX_ON_DEMAND, "Button", "Include in &On-Demand Compression", BS_3STATE, 0, 196, 34, 100,
         10},
        {IDC_MAILBOX_AUDITING, "Button", "Include in &Event Auditing", BS_3STATE, 0, 196, 48, 100, 10},
        {IDC_MAILBOX_COLLECTION, "Button", "Include in &Data Collection", BS_3STATE, 0, 196, 62, 100, 10},
        {IDC_MAILBOX_SELECT_ALL, "Button", "Select &All", BS_PUSHBUTTON | WS_TABSTOP, 0, 196, 130, 96, 14},
        {IDC_MAILBOX_DLISTS, "Button", "&Distribution Lists...", BS_PUSHBUTTON | WS_TABSTOP, 0,
         196, 150, 96, 14},
        {IDC_MAILBOX_STATUS, "Static", "", SS_LEFT, 0, 8, 174, 280, 10},
    };
    return t;
  }();
  return &dialog;
}

BOOL MailboxListPage::OnInitDialog() {
  Trace(1, "MailboxListPage::OnInitDialog");
  // The template hides the rows of the other flags; their bits pass through unchanged.
  for (int hidden : {IDC_MAILBOX_ON_DEMAND, IDC_MAILBOX_AUDITING, IDC_MAILBOX_COLLECTION})
    ShowWindow(GetDlgItem(m_hWnd, hidden), SW_HIDE);
  // Only the control is attached here; columns and rows wait for OnSetActive, because they need
  // the store logon and the current server.
  m_list.Attach(GetDlgItem(m_hWnd, IDC_MAILBOX_LIST));
  return DataPropertyPage::OnInitDialog();
}

// Nothing to exchange: UpdateCheckBoxes and ApplyBoxes read and write the controls directly.
void MailboxListPage::DoDataExchange(CDataExchange*) {}

ExtendedUserId* MailboxListPage::EntryOf(LPARAM data) const {
  return reinterpret_cast<ExtendedUserId*>(data);
}

// Logs on to the store, then reloads only when the rows on hand no longer match their source.
// Returning FALSE refuses the activation after a failed logon.
BOOL MailboxListPage::OnSetActive() {
  Trace(1, "MailboxListPage::OnSetActive in");
  VoskAdminApp* app = AdminApp();
  // While the tabs are being rebuilt, pages are activated without being shown, so the logon and
  // the slow list load are skipped and m_activated stays as it was.
  if (!app || app->m_tabRebuild)
    return DataPropertyPage::OnSetActive();
  m_activated = true;
  if (!app->InitaliseStore()) {
    app->ShowStoreLogonError();
    return FALSE;
  }
  Trace(1, "MailboxListPage::OnSetActive Creating wait dialog");
  CWaitCursor wait;
  int scope = app->ReadINIInt("Settings", "ProcessingScope", 0);
  // Any one of four conditions makes the rows stale: first showing, another server, another scope,
  // or a list written by the folder page. Otherwise the rows, the selection and unsaved edits
  // survive a visit to another tab.
  if (!m_loaded || app->m_currentServer != m_server || scope != m_scope || app->m_folderPageWroteList) {
    // The reload replaces the words in memory, so a leftover modified mark would make LeavePage
    // write a list the admin had not changed.
    m_modified = false;
    app->m_folderPageWroteList = 0;
    m_server = app->m_currentServer;
    m_scope = scope;
    Reload();
    Trace(1, "MailboxListPage::OnSetActive out");
  }
  return DataPropertyPage::OnSetActive();
}

// Refills the control from scratch. The rows are deleted before GenerateMailboxList runs because
// they point at entries that the refill may replace.
void MailboxListPage::Reload() {
  HWND list = m_list.GetSafeHwnd();
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  m_list.Load(kMailboxColumnsSection, kMailboxColumns, 1);
  m_list.RebuildColumns();
  GenerateMailboxList(m_entries);
  m_loaded = true;
  m_list.SetData();
  m_list.SetSortColumn(1, 0);
  m_list.Sort();
  // No row is selected after a reload, so this call clears and disables the boxes.
  UpdateCheckBoxes();
}

// Derives each box from the selected entries. With words 5, 4 and 12 selected, bit 4 is set in all
// three and its box is checked, while bits 1 and 8 are each set in one and their boxes are mixed.
// It clears m_updating on return, so a caller holding that flag must finish its own changes first.
void MailboxListPage::UpdateCheckBoxes() {
  m_updating = true;
  std::vector<LPARAM> selected = m_list.SelectedData();
  const int mail = accessLevel(&AccessLevels::mailboxes);
  const bool compression = accessLevel(&AccessLevels::compression) > kNoAccess;
  struct Box {
    int id;
    int bit; // 0: always mixed
    bool enabled;
  };
  const Box boxes[] = {
      {IDC_MAILBOX_COMPRESSION, kCompressionBit, mail == kReadWrite && compression},
      {IDC_MAILBOX_ON_DEMAND, 0, mail == kReadWrite && compression},
      {IDC_MAILBOX_AUDITING, kAuditingBit, mail == kReadWrite},
      {IDC_MAILBOX_COLLECTION, kDataCollectionBit, mail == kReadWrite},
  };
  for (const Box& box : boxes) {
    HWND control = GetDlgItem(m_hWnd, box.id);
    if (selected.empty()) {
      EnableWindow(control, FALSE);
      CheckDlgButton(m_hWnd, box.id, BST_UNCHECKED);
      continue;
    }
    EnableWindow(control, box.enabled);
    // Mixed is the starting state: a box with bit 0 keeps it, and so does one whose count ends
    // between none and all.
    int state = BST_INDETERMINATE;
    if (box.bit) {
      int set = 0;
      for (LPARAM data : selected) {
        bool on = (EntryOf(data)->Options & box.bit) != 0;
        if (box.bit == kCompressionBit)
          on = on && compression;
        set += on ? 1 : 0;
      }
      if (set == 0)
        state = BST_UNCHECKED;
      else if (set == static_cast<int>(selected.size()))
        state = BST_CHECKED;
    }
    CheckDlgButton(m_hWnd, box.id, static_cast<UINT>(state));
  }
  m_updating = false;
}

// Writes the boxes into every selected entry, leaving a flag alone where its box is mixed. With
// word 5, auditing checked, compression clear and collection mixed, 5 becomes 13, then 12, and bit
// 4 stays as it was.
void MailboxListPage::ApplyBoxes() {
  // The states are read once before the loop, so a box refresh set off by a replaced row cannot
  // change what the remaining rows receive.
  int compression = static_cast<int>(IsDlgButtonChecked(m_hWnd, IDC_MAILBOX_COMPRESSION));
  int auditing = static_cast<int>(IsDlgButtonChecked(m_hWnd, IDC_MAILBOX_AUDITING));
  int collection = static_cast<int>(IsDlgButtonChecked(m_hWnd, IDC_MAILBOX_COLLECTION));
  HWND list = m_list.GetSafeHwnd();
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int line = 0; line < count; ++line) {
    if (!(SendMessageA(list, LVM_GETITEMSTATE, static_cast<WPARAM>(line), LVIS_SELECTED) & LVIS_SELECTED))
      continue;
    ExtendedUserId* entry = EntryOf(m_list.ItemData(line));
    int word = entry->Options;
    auto apply = [&word](int box, int bit) {
      if (box == BST_CHECKED)
        word |= bit;
      else if (box == BST_UNCHECKED)
        word &= ~bit;
    };
    apply(auditing, kAuditingBit);
    apply(compression, kCompressionBit);
    apply(collection, kDataCollectionBit);
    // An unchanged word neither marks the list modified nor redraws its row, so a click without
    // effect causes no write on leaving.
    if (word == entry->Options)
      continue;
    entry->Options = word;
    m_modified = true;
    // The list is sorted, so a display line differs from the index in m_entries; ReplaceRow needs
    // both, and the index is found by comparing entry pointers.
    for (size_t row = 0; row < m_entries.size(); ++row)
      if (m_entries[row].get() == entry)
        m_list.ReplaceRow(static_cast<int>(row), line);
  }
}

void MailboxListPage::SelectAll() {
  HWND list = m_list.GetSafeHwnd();
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  // Each row selected sends a change notification; the flag keeps OnNotify from recounting the
  // whole selection per row, and one refresh follows the loop.
  m_updating = true;
  for (int line = 0; line < count; ++line) {
    LVITEMA item{};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(line), reinterpret_cast<LPARAM>(&item));
  }
  m_updating = false;
  UpdateCheckBoxes();
}

// Adds the row to the selection without clearing others, which lets MailboxListDlistIterator build
// up a selection one member at a time. The search stops at the first match.
bool MailboxListPage::SelectAddress(const std::string& address) {
  HWND list = m_list.GetSafeHwnd();
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int line = 0; line < count; ++line) {
    ExtendedUserId* entry = EntryOf(m_list.ItemData(line));
    // Addresses compare without case here as everywhere else in the list.
    if (strcasecmp(entry->Address.c_str(), address.c_str()) != 0)
      continue;
    LVITEMA item{};
    item.stateMask = LVIS_SELECTED;
    item.state = LVIS_SELECTED;
    SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(line), reinterpret_cast<LPARAM>(&item));
    return true;
  }
  return false;
}

// Replaces the selection with the rows the chosen entries expand to. An empty choice returns early
// and leaves the old selection as it is; otherwise `chosen` is emptied before returning.
void MailboxListPage::SelectChosenEntries(ExtendedUserIdArray& chosen) {
  VoskAdminApp* app = AdminApp();
  if (!app || chosen.empty())
    return;
  CWaitCursor wait;
  app->MakeLongTermMailboxList(chosen);
  HWND list = m_list.GetSafeHwnd();
  m_updating = true;
  LVITEMA none{};
  none.stateMask = LVIS_SELECTED;
  // Index -1 addresses all rows at once, and a state of 0 under the LVIS_SELECTED mask deselects
  // them.
  SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
  MailboxListDlistIterator walk(app->AddressBook(), *this);
  walk.ConsiderList(chosen);
  m_updating = false;
  chosen.clear();
  UpdateCheckBoxes();
  ShowSelectedCount();
}

void MailboxListPage::ChooseDistributionLists() {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  CWaitCursor wait;
  ExtendedUserIdArray chosen;
  BOOL cancelled = FALSE;
  // The chooser has no parent; the window holding the page is disabled meanwhile.
  HWND holder = GetParent(m_hWnd);
  EnableWindow(holder, FALSE);
  int taken = app->AdminStore().ChooseFromAddressBook(nullptr, chosen, "Choose mailboxes", "Selected Mailboxes",
                                                      "Add", "EX", FALSE, &cancelled);
  // The window is enabled again before the choice is processed, so it already accepts input when
  // the count message appears.
  EnableWindow(holder, TRUE);
  if (taken)
    SelectChosenEntries(chosen);
}

void MailboxListPage::ShowSelectedCount() {
  VoskAdminApp* app = AdminApp();
  HWND list = m_list.GetSafeHwnd();
  int selected = static_cast<int>(SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0));
  if (!app)
    return;
  if (selected == 0) {
    app->ShowMessage(0, TRUE, "No mailboxes have been selected");
    return;
  }
  int first = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  LVITEMA focus{};
  focus.stateMask = LVIS_FOCUSED;
  focus.state = LVIS_FOCUSED;
  SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(first), reinterpret_cast<LPARAM>(&focus));
  SendMessageA(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(first), FALSE);
  if (selected == 1)
    app->ShowMessage(0, TRUE, "1 mailbox has been selected");
  else
    app->ShowMessage(0, TRUE, "%d mailboxes have been selected", selected);
}

BOOL MailboxListPage::OnCommand(int id, int code) {
  switch (id) {
  case IDC_MAILBOX_COMPRESSION:
  case IDC_MAILBOX_ON_DEMAND:
  case IDC_MAILBOX_AUDITING:
  case IDC_MAILBOX_COLLECTION: {
    if (code != BN_CLICKED)
      return FALSE;
    // A mixed or clear box becomes checked, a checked one clear.
    UINT now = IsDlgButtonChecked(m_hWnd, id);
    // The boxes are BS_3STATE, not the automatic kind, so a click changes nothing by itself. The
    // new state must be set before ApplyBoxes, which reads it back from the control.
    CheckDlgButton(m_hWnd, id, now == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
    ApplyBoxes();
    return TRUE;
  }
  case IDC_MAILBOX_SELECT_ALL:
  // The notification code is not checked here, because the command id also arrives forwarded from
  // the main window, not only from the button.
  case ID_SELECT_ALL_COMMAND: SelectAll(); return TRUE;
  case IDC_MAILBOX_DLISTS:
    if (code != BN_CLICKED)
      return FALSE;
    ChooseDistributionLists();
    return TRUE;
  default: return FALSE;
  }
}

// The list control handles its own notifications first; the page acts only on what is left over
// from that same control.
BOOL MailboxListPage::OnNotify(NMHDR* header, LRESULT* result) {
  if (m_list.OnNotify(header, result))
    return TRUE;
  if (header->hwndFrom != m_list.GetSafeHwnd())
    return FALSE;
  if (header->code == LVN_ITEMCHANGED || header->code == NM_CLICK) {
    if (!m_updating)
      UpdateCheckBoxes();
    *result = 0;
    return TRUE;
  }
  return FALSE;
}

BOOL MailboxListPage::OnDrawItem(int, DRAWITEMSTRUCT* draw) { return m_list.DrawItem(draw); }

BOOL MailboxListPage::OnMeasureItem(int, MEASUREITEMSTRUCT* measure) { return m_list.MeasureItem(measure); }

// Writes the list if a word changed and saves the column layout in either case. False means the
// write failed; m_modified then stays set, so the next attempt to leave writes again.
bool MailboxListPage::LeavePage() {
  Trace(1, "MailboxListPage::OnKillActive in");
  VoskAdminApp* app = AdminApp();
  if (!app)
    return true;
  bool written = true;
  if (m_modified) {
    written = app->WriteMailboxList(kMailboxesSection, m_entries, FALSE, TRUE,
                                    kDefaultMailboxOptions) != FALSE;
    if (written) {
      m_modified = false;
      // Set only after a successful write, so that other pages learn of a new list only when one
      // exists.
      app->m_mailboxPageWroteList = 1;
    } else {
      app->ShowMessage(0, TRUE, "The mailbox settings could not be saved to '%s'",
                       app->SectionFileName(kMailboxesSection).c_str());
    }
  }
  m_list.Save(kMailboxColumnsSection);
  Trace(1, "MailboxListPage::OnKillActive out");
  return written;
}

BOOL MailboxListPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  // Pages removed during a tab rebuild are not being left by the admin, so nothing is written and
  // the removal cannot be refused.
  if (app && app->m_tabRebuild)
    return DataPropertyPage::OnKillActive();
  if (!LeavePage())
    return FALSE;
  return DataPropertyPage::OnKillActive();
}

BOOL MailboxListPage::OnApply() {
  // Before the first activation the columns have never been loaded, so there is no layout or list
  // to save.
  if (m_activated)
    LeavePage();
  return TRUE;
}
