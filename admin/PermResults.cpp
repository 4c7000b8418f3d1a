// admin/PermResults.cpp - the results dialog, the changes to the access lists and the CSV file

#include "admin/PermResults.h"

#include "admin/ProgDlg.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_file_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file_stream.h"
#include "platform/win/system_info.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <strings.h>

using platform::com::ComPtr;

namespace {

// Shows the entries a search found, lets the user switch them between "To do" and "Ignore",
// applies the chosen action to the folders' access lists and saves the entries as CSV. The list's
// rows carry raw pointers to the PermResult objects of the caller's array, so that array must keep
// its elements while the dialog is open. MakeChanges walks the array, reads each folder's list
// afresh, finds the entry there and notes the outcome in the result's status. SetData and Sort
// then bring the new status into the list. The dialog procedure reaches its object through the
// pointer stored at WM_INITDIALOG.
const ListColumnDefault kPermColumns[] = {
    {0, "Status", 50, LVCFMT_LEFT},      {1, "Folder name", 75, LVCFMT_LEFT},
    {2, "Parent path", 80, LVCFMT_LEFT}, {3, "Store", 80, LVCFMT_LEFT},
    {4, "Mailbox", 85, LVCFMT_LEFT},     {5, "Permissions", 85, LVCFMT_LEFT},
    {6, "Change", 80, LVCFMT_LEFT},
};
// Must equal the number of rows in kPermColumns, as Load and EditLayout get the table as a bare
// pointer. The ids 0 to 6 are the cases of ColumnText.
constexpr int kPermColumnCount = 7;

// For the %x formats, which take an unsigned value while HRESULT is signed.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Quotes every field and doubles the quotes inside it, so commas and line breaks in folder names
// do not split a record. For example, Sales "EU" becomes "Sales ""EU""".
std::string csvField(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + "\"";
}

// One change of a ModifyTable call, with the values it carries.
struct RowChange {
  // ROW_ADD, ROW_MODIFY or ROW_REMOVE.
  ULONG flags;
  // applyChanges passes a pointer to these values, so they must stay in place until ModifyTable
  // returns.
  std::vector<SPropValue> values;
};

SPropValue memberIdValue(LONGLONG id) {
  SPropValue v{PR_MEMBER_ID, 0, {}};
  v.Value.li.QuadPart = id;
  return v;
}
SPropValue rightsValue(int rights) {
  SPropValue v{PR_MEMBER_RIGHTS, 0, {}};
  v.Value.l = rights;
  return v;
}
// Stores the pointer that GetBytes returns and copies no bytes, so the id has to outlive the
// ModifyTable call. The const_cast is needed because SPropValue has only a non-const pointer.
SPropValue entryIdValue(const ExchangeEntryId& id) {
  SPropValue v{PR_ENTRYID, 0, {}};
  v.Value.bin.cb = id.GetSize();
  v.Value.bin.lpb = const_cast<LPBYTE>(id.GetBytes());
  return v;
}

// Sends all changes in one ModifyTable call. ROWLIST ends in an array of variable length, hence
// the byte buffer sized by CbNewROWLIST. The flag 0 leaves out ROWLIST_REPLACE, so rows that are
// not named in the list stay as they are.
HRESULT applyChanges(IExchangeModifyTable* acl, std::vector<RowChange>& changes) {
  std::vector<BYTE> buffer(CbNewROWLIST(changes.size()));
  auto* list = reinterpret_cast<ROWLIST*>(buffer.data());
  list->cEntries = static_cast<ULONG>(changes.size());
  for (size_t i = 0; i < changes.size(); ++i)
    list->aEntries[i] = {changes[i].flags, static_cast<ULONG>(changes[i].values.size()),
                         changes[i].values.data()};
  return acl->ModifyTable(0, list);
}

// A row of a folder's list as the changes need it.
struct AclRow {
  LONGLONG memberId = 0;
  bool hasMemberId = false;
  bool entryIdError = false;
  ExchangeEntryId entryId; // resolved; empty for Default and Anonymous
};

// Reads the whole list into `out`, which is emptied first so that a failure leaves no rows of
// another folder in it. The ids are turned into the address book's form because findEntry and the
// reassign step compare them with ids in that form.
HRESULT readAclRows(IExchangeModifyTable* acl, IAddrBook* book, std::vector<AclRow>& out) {
  out.clear();
  ComPtr<IMAPITable> table;
  if (HRESULT hr = acl->GetTable(0, table.put()); FAILED(hr))
    return hr;
  LPSRowSet rows = nullptr;
  if (HRESULT hr = HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &rows); FAILED(hr))
    return hr;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    AclRow row;
    for (ULONG v = 0; v < rows->aRow[r].cValues; ++v) {
      const SPropValue& value = rows->aRow[r].lpProps[v];
      // MAPI reports a property it cannot deliver under the same id with the type PT_ERROR, so
      // such a row is marked instead of being taken for one without an entry id.
      if (value.ulPropTag == PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID))) {
        row.entryIdError = true;
      } else if (value.ulPropTag == PR_ENTRYID && value.Value.bin.cb) {
        row.entryId = ExchangeEntryId(value.Value.bin.cb, value.Value.bin.lpb);
        if (!GetRealEntryId(book, row.entryId)) {
          Trace(1, "MakeChanges GetRealEntryId failed");
          // An id that cannot be resolved is dropped, while the row stays and keeps its member id.
          row.entryId = ExchangeEntryId();
        }
      } else if (value.ulPropTag == PR_MEMBER_ID) {
        row.memberId = value.Value.li.QuadPart;
        row.hasMemberId = true;
      }
    }
    out.push_back(std::move(row));
  }
  FreeProws(rows);
  return S_OK;
}

// Looks only at the low 32 bits, so -1 and 4294967295 both give kMemberAnonymous. A low part of 0
// is Default, and other values are users.
int kindOf(LONGLONG memberId) {
  int low = static_cast<int>(memberId);
  return low == -1 ? kMemberAnonymous : low == 0 ? kMemberDefault : kMemberUser;
}

// The result's own entry: the same member id, and the same member as far as the row
// tells it, so that two entries of one kind (two invalid users) are never taken for
// each other.
const AclRow* findEntry(const std::vector<AclRow>& rows, const PermResult& result) {
  // The returned pointer points into `rows` and is valid only as long as that vector is not
  // changed.
  for (const AclRow& row : rows) {
    if (!row.hasMemberId || row.memberId != result.memberId ||
        kindOf(row.memberId) != result.memberKind)
      continue;
    // An entry whose id could not be read matches only a result found in the same state.
    if (row.entryIdError != result.entryIdError)
      continue;
    // The entry ids are compared for users only; Default and Anonymous have none, and an erroneous
    // id cannot be compared, so there the member id and kind decide.
    if (!row.entryIdError && result.memberKind == kMemberUser &&
        !row.entryId.IsEqual(result.memberEntryId))
      continue;
    return &row;
  }
  return nullptr;
}

} // namespace

// ---- The list

bool PermList::ColumnText(const PermResult& r, int columnId, std::string& text) const {
  // Indexed by the kPerm status values; the empty text at 4 is for kPermNotAllowed.
  static const char* const kStatus[] = {"To do", "Done", "Ignore", "Failed", ""};
  switch (columnId) {
  case 0:
    // The range test protects the array access. A search that only lists has no pending work, so
    // its status column stays empty.
    text = m_criteria.DoAction == kActionList || r.status < 0 || r.status > 4 ? ""
                                                                             : kStatus[r.status];
    return true;
  case 1: text = r.folderName; return true;
  case 2: text = r.path; return true;
  case 3: text = r.storeName; return true;
  case 4: text = r.memberName; return true;
  case 5: text = DescribeRights(r.rights, r.contactOnly); return true;
  case 6: text = DescribeChange(m_criteria, r); return true;
  default: return false;
  }
}

// `row` is an index into the results array, not a position in the sorted list. The pointer given
// out in `data` comes back in OnCompareItems, OnItemActivate and SelectedData.
bool PermList::OnGetData(int row, int columnId, std::string& text, int& image, LPARAM& data) {
  if (row < 0 || row >= static_cast<int>(m_results.size()))
    return false;
  PermResult& result = *m_results[static_cast<size_t>(row)];
  if (!ColumnText(result, columnId, text)) {
    Trace(0, "Bad column");
    return false;
  }
  image = I_IMAGENONE;
  data = reinterpret_cast<LPARAM>(&result);
  return true;
}

// Sorts by the displayed text without regard to case, so the status column runs Done, Failed,
// Ignore, To do and not in the order of the status numbers. A bad column makes all rows equal.
int PermList::OnCompareItems(LPARAM first, LPARAM second, int columnId) {
  std::string a, b;
  if (!ColumnText(*reinterpret_cast<const PermResult*>(first), columnId, a) ||
      !ColumnText(*reinterpret_cast<const PermResult*>(second), columnId, b)) {
    Trace(1, "Bad column");
    return 0;
  }
  return strcasecmp(a.c_str(), b.c_str());
}

// A failed entry goes to "Ignore" and from there to "To do", so two toggles make it an ordinary
// pending one. Done and not-allowed entries fall through unchanged.
void PermList::Toggle(PermResult& result) {
  if (result.status == kPermToDo || result.status == kPermFailed)
    result.status = kPermIgnore;
  else if (result.status == kPermIgnore)
    result.status = kPermToDo;
}

void PermList::OnItemActivate(int item) {
  auto* result = reinterpret_cast<PermResult*>(ItemData(item));
  if (!result || m_criteria.DoAction == kActionList)
    return;
  Toggle(*result);
  // The list may be sorted, so the position `item` says nothing about the array index; the index
  // is found by comparing pointers.
  for (size_t i = 0; i < m_results.size(); ++i)
    if (m_results[i].get() == result)
      ReplaceRow(static_cast<int>(i), item);
}

// Describes what is still to happen, so a failed entry shows the same text as a pending one.
// Ignored and not-allowed entries show nothing, and of the finished ones only a deletion leaves a
// word, "Deleted".
std::string DescribeChange(const PermSearchCriteria& c, const PermResult& r) {
  if (r.status == kPermIgnore || r.status == kPermNotAllowed)
    return {};
  if (r.status == kPermDone)
    return c.DoAction == kActionDelete ? "Deleted" : "";
  switch (c.DoAction) {
  case kActionDelete: return "Delete";
  case kActionReassign:
    return "Reassign to '" +
           (c.ReassignUsers.empty() ? std::string() : c.ReassignUsers.front()->GetName()) + "'";
  case kActionAssignRole: return "Assign role '" + DescribeRole(c.DoAssignRole, c.DoCustomPerms) + "'";
  case kActionAdd:
    return "Add perm '" + DescribeRole(c.DoAddnewRole, c.DoCustomPerms) + "' for '" +
           DescribeUsers(c.AddNewUsers) + "'";
  default: return {};
  }
}

// Writes every result in the array's order, whatever its status and however the list is sorted.
// The fields of a row must follow the order of the header: store, path, folder, mailbox, role. An
// existing file is emptied on opening, and the first failed write ends the loop.
bool WritePermResultsCsv(const std::string& path, const PermResultArray& results) {
  platform::win::FileStream file;
  if (!file.open(path, platform::win::FileStream::Mode::Truncate))
    return false;
  bool ok = file.write(std::string_view("store$,path$,name$,mailbox$,role$\r\n"));
  for (const auto& r : results) {
    if (!ok)
      break;
    ok = file.write(csvField(r->storeName) + "," + csvField(r->path) + "," +
                    csvField(r->folderName) + "," + csvField(r->memberName) + "," +
                    csvField(DescribeRights(r->rights, r->contactOnly)) + "\r\n");
  }
  // The flush is part of the result, so that an error which shows only when buffered data goes out
  // is still reported.
  ok = ok && file.flush();
  file.close();
  return ok;
}

// ---- The dialog

PermResults::PermResults(HWND parent, const PermSearchCriteria& criteria, PermResultArray& results)
    : m_parent(parent), m_criteria(criteria), m_results(results), m_list(criteria, results),
      m_sortColumn("Settings", "PermSortCol", 1), m_sortOrder("Settings", "PermSortOrder", 0) {}

namespace {

platform::ui::DialogTemplate resultsTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Permissions Manager Results";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 460;
  t.cy = 250;
  // The list is owner-drawn, which is why dialogProc forwards WM_DRAWITEM and WM_MEASUREITEM to
  // it. The captions with a line break need BS_MULTILINE.
  t.items = {
      {IDC_PERM_LIST, WC_LISTVIEWA, "",
       LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDRAWFIXED | WS_BORDER | WS_TABSTOP, 0, 62, 8, 330,
       180},
      {IDC_PERM_CHANGE_STATE, "Button", "Change\nstate", BS_PUSHBUTTON | BS_MULTILINE | WS_TABSTOP, 0,
       6, 8, 50, 24},
      {IDC_PERM_EDIT_COLUMNS, "Button", "Edit\ncolumns", BS_PUSHBUTTON | BS_MULTILINE | WS_TABSTOP, 0,
       6, 38, 50, 24},
      {IDC_PERM_SAVE, "Button", "Save as\ndata file", BS_PUSHBUTTON | BS_MULTILINE | WS_TABSTOP, 0, 6,
       68, 50, 24},
      {IDC_PERM_MAKE_CHANGES, "Button", "&Make changes", BS_PUSHBUTTON | WS_TABSTOP, 0, 400, 8, 54, 14},
      {IDC_PERM_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 400, 28, 54, 14},
      {IDOK, "Button", "Exit", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 400, 48, 54, 14},
      {IDC_PERM_NOTE_CHANGES, "Static",
       "'Make Changes' will try to apply all the changes in the 'Change' column to those folders "
       "whose 'Status' column is 'To do' and will retry those marked 'Failed'.",
       SS_LEFT, 0, 62, 192, 330, 18},
      {IDC_PERM_NOTE_STATE, "Static",
       "Double-click a line, or select lines and click 'Change state', to switch between 'To do' "
       "and 'Ignore'.",
       SS_LEFT, 0, 62, 212, 330, 18},
      {IDC_PERM_NOTE_CONTACT, "Static",
       "Entries shown as 'Contact' are folder contacts of folders whose permissions could not be "
       "read; they cannot be changed.",
       SS_LEFT, 0, 62, 230, 330, 18},
  };
  return t;
}

} // namespace

// The template has to be registered before DialogBoxParamA asks for it by id; call_once does so
// for the first dialog only. `this` travels as the init parameter to WM_INITDIALOG.
INT_PTR PermResults::DoModal() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_PERM_RESULTS, resultsTemplate());
  });
  return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_PERM_RESULTS), m_parent, dialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR PermResults::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored the pointer. Windows sends some messages earlier, such as
  // WM_MEASUREITEM for an owner-drawn list, so the other cases test for it.
  auto* self = reinterpret_cast<PermResults*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<PermResults*>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hWnd = hwnd;
    self->OnInitDialog();
    return TRUE;
  case WM_NOTIFY: {
    if (!self)
      return FALSE;
    LRESULT result = 0;
    auto* header = reinterpret_cast<NMHDR*>(lParam);
    BOOL handled = self->m_list.OnNotify(header, &result);
    // A notification from the list may mean a new selection, so the "Change state" button is
    // checked again after the list has handled it.
    if (header && header->idFrom == IDC_PERM_LIST)
      self->UpdateChangeState();
    return handled;
  }
  case WM_DRAWITEM: return self && self->m_list.DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
  case WM_MEASUREITEM:
    return self && self->m_list.MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
  case WM_COMMAND:
    if (!self)
      return FALSE;
    switch (LOWORD(wParam)) {
    case IDC_PERM_MAKE_CHANGES: self->OnMakeChanges(); return TRUE;
    case IDC_PERM_CHANGE_STATE: self->OnChangeState(); return TRUE;
    case IDC_PERM_EDIT_COLUMNS:
      self->m_list.EditLayout(hwnd, kPermColumns, kPermColumnCount, -1);
      return TRUE;
    case IDC_PERM_SAVE: self->OnSave(); return TRUE;
    case IDC_PERM_HELP:
      if (VoskAdminApp* app = AdminApp())
        app->WinHelp(IDD_PERM_RESULTS);
      return TRUE;
    // Exit and the window's close button do the same, since changes are applied when "Make
    // changes" is clicked and nothing is left to cancel. OnClose runs before EndDialog because it
    // reads the layout from the list.
    case IDOK:
    case IDCANCEL:
      self->OnClose();
      EndDialog(hwnd, IDOK);
      return TRUE;
    default: return FALSE;
    }
  default: return FALSE;
  }
}

// The order matters: the list needs its window before the columns, and the columns and sort
// settings before the data that Sort puts in order.
void PermResults::OnInitDialog() {
  CWaitCursor wait;
  m_list.Attach(GetDlgItem(m_hWnd, IDC_PERM_LIST));
  m_list.Load(kPermColumnsSection, kPermColumns, kPermColumnCount);
  m_list.RebuildColumns();
  m_list.SetSortColumn(m_sortColumn.Get(), m_sortOrder.Get());
  m_list.SetData();
  m_list.Sort();
  BOOL acting = m_criteria.DoAction != kActionList;
  for (int id : {IDC_PERM_MAKE_CHANGES, IDC_PERM_NOTE_CHANGES, IDC_PERM_NOTE_STATE})
    EnableWindow(GetDlgItem(m_hWnd, id), acting);
  // Nothing is selected yet; UpdateChangeState enables the button once a row is.
  EnableWindow(GetDlgItem(m_hWnd, IDC_PERM_CHANGE_STATE), FALSE);
}

void PermResults::UpdateChangeState() {
  EnableWindow(GetDlgItem(m_hWnd, IDC_PERM_CHANGE_STATE),
               m_criteria.DoAction != kActionList && !m_list.SelectedData().empty());
}

// Keeps the column layout and the sort choice for the next OnInitDialog.
void PermResults::OnClose() {
  m_list.Save(kPermColumnsSection);
  m_sortColumn.Set(m_list.GetSortColumn());
  m_sortOrder.Set(m_list.GetSortOrder());
}

void PermResults::OnChangeState() {
  if (m_criteria.DoAction == kActionList)
    return;
  // Each selected entry is toggled on its own, so a mixed selection swaps its states instead of
  // ending up alike.
  for (LPARAM data : m_list.SelectedData())
    PermList::Toggle(*reinterpret_cast<PermResult*>(data));
  m_list.SetData();
  m_list.Sort();
}

void PermResults::OnMakeChanges() {
  VoskAdminApp* app = AdminApp();
  if (!app || !app->AdminStore().Session())
    return;
  int succeeded = 0, failed = 0;
  bool cancelled = MakeChanges(app->AdminStore().Session(), succeeded, failed);
  // Refreshed after a cancelled run too, because the changes made before the cancel remain and
  // their statuses have moved.
  m_list.SetData();
  m_list.Sort();
  Trace(0,
        "Processing %s - %d changes succeeded and %d failed. You may need to search again to see "
        "the changes.",
        cancelled ? "cancelled" : "complete", succeeded, failed);
}

void PermResults::OnSave() {
  char folder[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, folder, sizeof folder);
  std::string start = folder;
  // Cuts the program's file name off its path, so the save dialog starts in the program's folder.
  if (size_t slash = start.find_last_of("/\\"); slash != std::string::npos)
    start.resize(slash);
  // The filter is a series of strings, each ended by a null, with one more null after the last.
  // push_back is needed because appending a literal stops at its null; the final extra null is the
  // one c_str() supplies.
  std::string filter = "CSV data file (*.csv)";
  filter.push_back('\0');
  filter += "*.csv";
  filter.push_back('\0');
  filter += "All Files (*.*)";
  filter.push_back('\0');
  filter += "*.*";
  filter.push_back('\0');
  // Zero-filled because the dialog takes the buffer's content as the initial file name. Four times
  // MAX_PATH gives 1040 characters, and nMaxFile passes that limit on.
  std::vector<char> file(MAX_PATH * 4, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrDefExt = "csv";
  ofn.lpstrTitle = "Save Permissions Manager results";
  ofn.lpstrInitialDir = start.c_str();
  ofn.Flags = OFN_HIDEREADONLY;
  auto run = [&](HWND parent) -> INT_PTR {
    ofn.hwndOwner = parent ? parent : m_hWnd;
    // GetSaveFileNameA returns zero both for a cancel and for an error, so either one ends OnSave
    // without a message.
    return GetSaveFileNameA(&ofn) ? IDOK : IDCANCEL;
  };
  VoskAdminApp* app = AdminApp();
  INT_PTR chosen = app ? app->SafeDoModal(run) : run(m_hWnd);
  if (chosen != IDOK)
    return;
  std::string path = file.data();
  if (WritePermResultsCsv(path, m_results))
    Trace(0, "Results written to '%s' successfully", path.c_str());
  else
    Trace(0, "Results could not be written to '%s'", path.c_str());
}

// Returns true when the user cancelled; the two counts then cover the results handled up to that
// point. Results already done, ignored or not allowed are passed over, so a second run takes up
// only what is pending or failed.
bool PermResults::MakeChanges(LPMAPISESSION session, int& succeeded, int& failed) {
  succeeded = failed = 0;
  ProgDlg progress(m_hWnd, "Making Changes - Please wait", TRUE, 1);
  bool cancelled = false;
  progress.Run([&] {
    ComPtr<IAddrBook> book;
    session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put());
    ComPtr<IMsgStore> ownStore;
    ComPtr<IMsgStore> store;
    bool storeIsMailbox = false;
    ComPtr<IMAPIFolder> folder;
    ComPtr<IExchangeModifyTable> acl;
    // The open store, folder and access list are kept from one result to the next and replaced
    // only when these ids differ, so neighbouring results of one folder share a single logon and
    // open.
    ExchangeEntryId lastStore, lastFolder;
    // Releases from the inside out: list and folder belong to the store and go first. A mailbox
    // store is detached and ended with HrMailboxLogoff, while a public store is simply released.
    // Clearing both ids forces the next result to open everything anew.
    auto releaseStore = [&] {
      acl.reset();
      folder.reset();
      lastFolder = ExchangeEntryId();
      if (storeIsMailbox) {
        LPMDB raw = store.detach();
        HrMailboxLogoff(&raw);
      }
      store.reset();
      storeIsMailbox = false;
      lastStore = ExchangeEntryId();
    };
    // The outcome of the add made for each folder (by its entry id's hex text).
    std::map<std::string, int> addedFolders;
    const PermSearchCriteria& c = m_criteria;
    for (size_t i = 0; i < m_results.size(); ++i) {
      // Tested only between results, so a cancel never interrupts the change of a single list.
      if (progress.IsCancelled() || (m_cancelTest && m_cancelTest())) {
        Trace(1, "PermResults::MakeChanges User canceled iteration");
        cancelled = true;
        break;
      }
      char text[64];
      // `i` counts the results before this one, so the first text reads "Processed 0 of N".
      std::snprintf(text, sizeof text, "Processed %d of %d", static_cast<int>(i),
                    static_cast<int>(m_results.size()));
      if (m_progressObserver)
        m_progressObserver(text);
      progress.SetText(text);
      progress.Tick();
      PermResult& r = *m_results[i];
      if (r.status == kPermDone || r.status == kPermIgnore || r.status == kPermNotAllowed)
        continue;
      std::string folderKey = r.folderEntryId.ToHexString();
      if (c.DoAction == kActionAdd) {
        // Adding is done once per folder, though a folder has one result for each matching entry.
        // With three results in a folder, the first makes the call and the other two take over its
        // status without being counted.
        if (auto done = addedFolders.find(folderKey); done != addedFolders.end()) {
          r.status = done->second;
          continue;
        }
      }
      if (!store || !r.storeEntryId.IsEqual(lastStore)) {
        releaseStore();
        HRESULT hr = S_OK;
        if (r.isPublic) {
          // With the administrative logon the search used, so that the lists it read
          // may be changed.
          hr = SecureOpenPublicStore(session, store.put());
        } else {
          // The admin's own default store is needed for every mailbox logon, so it is opened at
          // the first mailbox result and kept until the end of the run.
          if (!ownStore) {
            ULONG cb = 0;
            platform::mapi::MapiBuffer<ENTRYID> id;
            if (hr = HrMAPIFindDefaultMsgStore(session, &cb, id.put()); FAILED(hr))
              Trace(1, "MakeChanges:HrMAPIFindDefaultMsgStore failed %x", hex(hr));
            else if (hr = session->OpenMsgStore(0, cb, id.get(), nullptr,
                                                MDB_NO_DIALOG | MAPI_BEST_ACCESS, ownStore.put());
                     FAILED(hr))
              Trace(1, "MakeChanges:OpenMsgStore failed %x", hex(hr));
          }
          if (SUCCEEDED(hr)) {
            LPMDB mailbox = nullptr;
            hr = HrMailboxLogon(session, ownStore.get(), const_cast<LPSTR>(r.homeStoreDN.c_str()),
                                const_cast<LPSTR>(r.mailboxDN.c_str()), &mailbox);
            store.attach(mailbox);
            // Set only after a successful logon, because releaseStore uses it to decide whether a
            // logoff is due.
            storeIsMailbox = SUCCEEDED(hr);
          }
        }
        if (FAILED(hr) || !store) {
          Trace(1, "MakeChanges Failed to open messagestore %x", hex(hr));
          store.reset();
          ++failed;
          // lastStore is still empty here, so the next result tries to open its store again, even
          // if it is the same one.
          continue;
        }
        // Noted only after success; from here on, results of the same store use the open one.
        lastStore = r.storeEntryId;
      }
      // releaseStore has also reset `acl`, so a change of store always leads to opening the folder
      // again.
      if (!acl || !r.folderEntryId.IsEqual(lastFolder)) {
        acl.reset();
        folder.reset();
        // Emptied before the attempt, so that a failed open cannot leave the id of a folder that
        // is no longer open.
        lastFolder = ExchangeEntryId();
        ULONG type = 0;
        ComPtr<IUnknown> opened;
        HRESULT hr = store->OpenEntry(r.folderEntryId.GetSize(), r.folderEntryId.GetEntryId(),
                                      nullptr, MAPI_BEST_ACCESS, &type, opened.put());
        if (SUCCEEDED(hr))
          hr = opened->QueryInterface(IID_IMAPIFolder, folder.putVoid());
        if (FAILED(hr)) {
          Trace(1, "MakeChanges Failed to open folder %x", hex(hr));
          ++failed;
          continue;
        }
        // With MAPI_DEFERRED_ERRORS a refusal may not show here but only at the first use of the
        // table, in readAclRows.
        hr = folder->OpenProperty(PR_ACL_TABLE, &IID_IExchangeModifyTable, 0, MAPI_DEFERRED_ERRORS,
                                  reinterpret_cast<LPUNKNOWN*>(acl.put()));
        if (FAILED(hr)) {
          Trace(1, "MakeChanges open ACL property for '%s' failed %x", r.folderName.c_str(), hex(hr));
          ++failed;
          continue;
        }
        lastFolder = r.folderEntryId;
      }
      // Read again for each result, even in the same folder, since an earlier result may have
      // removed or added rows.
      std::vector<AclRow> rows;
      if (HRESULT hr = readAclRows(acl.get(), book.get(), rows); FAILED(hr)) {
        Trace(1, "MakeChanges open ACL table for '%s' failed %x", r.folderName.c_str(), hex(hr));
        ++failed;
        continue;
      }
      // Required for every action: even an add, which does not use the entry's own values, is made
      // only if the found entry still exists.
      const AclRow* entry = findEntry(rows, r);
      if (!entry)
        continue; // changed since the search: neither done nor failed
      std::vector<RowChange> changes;
      ExchangeEntryId target;
      switch (c.DoAction) {
      // ROW_REMOVE and ROW_MODIFY address a row by its member id, whereas ROW_ADD names the new
      // member by entry id.
      case kActionDelete: changes.push_back({ROW_REMOVE, {memberIdValue(entry->memberId)}}); break;
      case kActionReassign: {
        if (c.ReassignUsers.size() != 1) {
          ++failed; // the page lets no search run so
          continue;
        }
        target = c.ReassignUsers.front()->GetEntryId();
        // Brought into the address book's form, like the ids in `rows`, so that IsEqual below
        // compares like with like.
        GetRealEntryId(book.get(), target);
        const AclRow* held = nullptr;
        // Looks for a row the target already has in this list. Rows with an error or an empty id
        // are left out, as they cannot be told to be the target's.
        for (const AclRow& row : rows)
          if (!row.entryIdError && row.entryId.GetSize() && row.entryId.IsEqual(target))
            held = &row;
        // Leaving the switch with no changes skips the ModifyTable call and counts as a success,
        // so the result becomes "Done".
        if (held == entry)
          break; // already the target's own entry
        // The old member's row goes and the target gets the rights the search found. If B has no
        // row, A's entry turns into a remove of A and an add of B; if B has one, that row is
        // modified so that B does not get a second.
        changes.push_back({ROW_REMOVE, {memberIdValue(entry->memberId)}});
        if (held)
          changes.push_back({ROW_MODIFY, {memberIdValue(held->memberId), rightsValue(r.rights)}});
        else
          changes.push_back({ROW_ADD, {rightsValue(r.rights), entryIdValue(target)}});
        break;
      }
      case kActionAssignRole:
        changes.push_back({ROW_MODIFY, {memberIdValue(entry->memberId), rightsValue(c.AssignRights)}});
        break;
      // All chosen users go into one call with the same rights, so the folder has one outcome for
      // all of them.
      case kActionAdd:
        for (const auto& user : c.AddNewUsers)
          changes.push_back({ROW_ADD, {rightsValue(c.AddRights), entryIdValue(user->GetEntryId())}});
        break;
      default:
        Trace(0, "MakeChanges got invalid action %d", c.DoAction);
        // Ends the whole loop, since the action is the same for every result. With 5 results, i
        // becomes 5 and then 6 through the loop's increment, and the condition fails.
        i = m_results.size();
        continue;
      }
      // Only a reassignment to the entry's own member can come here without changes.
      HRESULT hr = changes.empty() ? S_OK : applyChanges(acl.get(), changes);
      const char* mailbox = r.memberName.c_str();
      if (FAILED(hr)) {
        Trace(1, "MakeChanges for folder='%s' path='%s' mbox='%s' modififcation failed 0x%x",
              r.folderName.c_str(), r.path.c_str(), mailbox, hex(hr));
        ++failed;
        r.status = kPermFailed;
      } else {
        Trace(1, "MakeChanges ok for folder='%s' path='%s' mbox='%s'", r.folderName.c_str(),
              r.path.c_str(), mailbox);
        ++succeeded;
        r.status = kPermDone;
        // The result is brought up to date so that the list shows the new member or the new rights
        // without another search.
        if (c.DoAction == kActionReassign) {
          r.memberEntryId = target;
          r.memberName = c.ReassignUsers.front()->GetName();
        } else if (c.DoAction == kActionAssignRole) {
          r.rights = c.AssignRights;
        }
      }
      // Failures are noted as well, so the folder's other results do not repeat a failed add in
      // this run. The map lives only for one run, and the next one tries again.
      if (c.DoAction == kActionAdd)
        addedFolders[folderKey] = r.status;
    }
    // Done inside the callback, while the address book and the stores still exist. The mailbox
    // goes before ownStore, through which its logon was made.
    releaseStore();
    ownStore.reset();
  });
  return cancelled;
}
