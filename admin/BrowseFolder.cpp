// admin/BrowseFolder.cpp - the folder browser and the entry-id dialogs

#include "admin/BrowseFolder.h"

#include "admin/FolderProps.h"
#include "admin/VoskAdminApp.h"

#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <memory>
#include <mutex>
#include <strings.h>
#include <vector>

using platform::com::ComPtr;

namespace {

// Asked for in CGetEntryId::OnOK when the store gives no PR_IPM_SUBTREE_ENTRYID, so that
// BuildFolderPath still has a root to climb to.
constexpr ULONG kPublicTreeTag = 0x66310102u;
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;

// The control ids here are the ones OnInitDialog, OnNotify, OnCommand and PopulateFolder look up,
// so the two must change together. The right-hand buttons are 40 wide with gaps of 4: 104 to 144,
// 148 to 188, 192 to 232, which leaves a margin of 8 in a width of 240.
platform::ui::DialogTemplate browseTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Browse Folders";
  t.style = kDialogStyle;
  t.cx = 240;
  t.cy = 220;
  t.items = {
      {IDC_BROWSE_CAPTION, "Static", "", SS_LEFT, 0, 8, 6, 224, 20},
      {IDC_BROWSE_TREE, WC_TREEVIEWA, "",
       TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, 8, 28,
       224, 150},
      {IDC_BROWSE_STATUS, "Static", "", SS_LEFT, 0, 8, 182, 224, 10},
      {IDC_BROWSE_BY_ENTRY_ID, "Button", "Specify folder by EntryID", BS_PUSHBUTTON | WS_TABSTOP, 0, 8, 198,
       90, 14},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 104, 198, 40, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 148, 198, 40, 14},
      {IDC_BROWSE_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 192, 198, 40, 14},
  };
  return t;
}

// The Usage button has no tab stop, and CGetEntryId::OnInitDialog hides it.
platform::ui::DialogTemplate entryIdTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Enter EntryID";
  t.style = kDialogStyle;
  t.cx = 260;
  t.cy = 70;
  t.items = {
      {0, "Static", "EntryID of the public folder:", SS_LEFT, 0, 8, 8, 240, 10},
      {IDC_ENTRY_ID_TEXT, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 8, 22, 244, 12},
      {IDC_ENTRY_ID_USAGE, "Button", "Usage", BS_PUSHBUTTON, 0, 8, 46, 50, 14},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 146, 46, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 202, 46, 50, 14},
  };
  return t;
}

platform::ui::DialogTemplate usageTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "EntryID Usage";
  t.style = kDialogStyle;
  t.cx = 260;
  t.cy = 90;
  t.items = {
      {0, "Static",
       "Install a MAPI inspection tool on a machine with the mail client. Select the public folder in the "
       "mail client, copy the folder's EntryID from the tool and paste it into the console.",
       SS_LEFT, 0, 8, 8, 244, 50},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 105, 68, 50, 14},
  };
  return t;
}

platform::ui::DialogTemplate changeNameTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Change Policy Name";
  t.style = kDialogStyle;
  t.cx = 220;
  t.cy = 60;
  t.items = {
      {IDC_CHANGE_NAME_TEXT, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 8, 10, 204, 12},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 106, 38, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 162, 38, 50, 14},
  };
  return t;
}

// Each DoModal here calls this first, because DataDialog::DoModal finds its template by the id
// registered here. The once flag keeps a second dialog from registering the four templates again.
void addTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_BROWSE_FOLDER, browseTemplate());
    platform::ui::addDialogTemplate(nullptr, IDD_GET_ENTRY_ID, entryIdTemplate());
    platform::ui::addDialogTemplate(nullptr, IDD_ENTRY_ID_USAGE, usageTemplate());
    platform::ui::addDialogTemplate(nullptr, IDD_CHANGE_NAME, changeNameTemplate());
  });
}

// An empty id equals nothing, not even another empty one, so a property that could not be read
// cannot pass for the root and end a walk early.
bool sameEntry(LPMDB store, const ExchangeEntryId& a, const ExchangeEntryId& b) {
  if (a.GetSize() == 0 || b.GetSize() == 0)
    return false;
  // The store is asked first because MAPI allows one folder to have several entry ids whose bytes
  // differ. The ids' own comparison serves only when the store cannot answer.
  ULONG result = 0;
  if (SUCCEEDED(store->CompareEntryIDs(a.GetSize(), a.GetEntryId(), b.GetSize(), b.GetEntryId(), 0, &result)))
    return result != 0;
  return a.IsEqual(b);
}

} // namespace

// ---- BuildFolderPath

int BuildFolderPath(LPMDB store, const ExchangeEntryId& root, LPMAPIFOLDER start, std::string& path) {
  // Holds the reference to the folder opened last during the climb. The starting folder belongs to
  // the caller and is only used through the plain pointer.
  ComPtr<IMAPIFolder> current;
  IMAPIFolder* folder = start;
  // A folder that is its own parent (a store's root) or a walk that never meets the root
  // would otherwise climb forever.
  for (int depth = 0; depth < kMaxFolderDepth; ++depth) {
    ExchangeEntryId self = ReadBinaryProp(folder, PR_ENTRYID);
    ExchangeEntryId parent = ReadBinaryProp(folder, PR_PARENT_ENTRYID);
    std::string name;
    // A path with a nameless step in it would be useless, so the whole walk fails. The path
    // argument may then hold the part built so far, and only a result of 1 makes it usable.
    if (!ReadStringProp(folder, PR_DISPLAY_NAME, name) || name.empty())
      return 0;
    // Reached when the start is itself the root, or when the climb arrives at the subtree folder
    // by name. That folder's own name stays out of the path, so a start at the root with an empty
    // path gives a single backslash.
    if (sameEntry(store, self, root) || strcasecmp(name.c_str(), "IPM_SUBTREE") == 0) {
      path = "\\" + path;
      return 1;
    }
    // The highest folder below the root is part of the path too.
    path = path.empty() ? name : name + "\\" + path;
    // Testing the parent's id before opening it means the root itself need not be opened. For Q1
    // inside Reports inside the root, the path grows from "Q1" to "Reports\Q1" and ends here as
    // "\Reports\Q1".
    if (sameEntry(store, parent, root)) {
      path = "\\" + path;
      return 1;
    }
    if (sameEntry(store, parent, self))
      return 0;
    // The parent is opened into a separate pointer, so the present folder stays referenced until
    // its replacement is ready.
    ComPtr<IMAPIFolder> next;
    if (FAILED(OpenStoreFolder(store, parent, MAPI_BEST_ACCESS, next)))
      return 0;
    // The move releases the folder just left, so the plain pointer has to be set again before the
    // next pass reads from it.
    current = std::move(next);
    folder = current.get();
  }
  return 0;
}

// ---- BrowseFolder

struct BrowseFolder::Item {
  // Opens the folder again when its branch is filled or checked for content, and is the id handed
  // out when the folder is chosen.
  ExchangeEntryId id;
  std::string name;
};

// The two unnamed numbers have no effect. The store must outlive the dialog, since it is used
// again for each branch that opens.
BrowseFolder::BrowseFolder(HWND parent, LPMDB store, const std::string& caption, int* rootChosen, int,
                           int, int warnIfNotEmpty)
    : m_parent(parent), m_store(store), m_caption(caption), m_rootChosen(rootChosen),
      m_warnIfNotEmpty(warnIfNotEmpty) {
  Vosk_CreateContext(nullptr, nullptr, &m_context);
  // Without an application object the context is attached with a null session.
  VoskAdminApp* app = AdminApp();
  Vosk_AttachStore(m_context, app ? app->AdminStore().Session() : nullptr, m_store);
}

BrowseFolder::~BrowseFolder() {
  // Undoes the constructor in reverse order: the store is detached while the context still exists.
  Vosk_DetachStore(m_context);
  Vosk_DestroyContext(&m_context);
}

INT_PTR BrowseFolder::DoModal() {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_BROWSE_FOLDER, m_parent);
}

// The record returned belongs to m_items and must not be deleted by the caller. Null means no
// handle was given or the tree could not answer for it.
BrowseFolder::Item* BrowseFolder::ItemOf(HTREEITEM handle) const {
  if (!handle)
    return nullptr;
  TVITEMA item{};
  item.mask = TVIF_PARAM | TVIF_HANDLE;
  item.hItem = handle;
  if (!SendMessageA(GetDlgItem(m_hWnd, IDC_BROWSE_TREE), TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)))
    return nullptr;
  return reinterpret_cast<Item*>(item.lParam);
}

// OnOK builds the path with the top folder's name in front, and this cuts that name off:
// "Top\Reports\Q1" becomes "\Reports\Q1". A path that already starts with a backslash comes back
// unchanged.
std::string BrowseFolder::GetFolderPath() const {
  size_t slash = m_path.find('\\');
  return slash == std::string::npos ? m_path : m_path.substr(slash);
}

BOOL BrowseFolder::OnInitDialog() {
  SetDlgItemTextA(m_hWnd, IDC_BROWSE_CAPTION, m_caption.c_str());
  VoskAdminApp* app = AdminApp();
  // The outbox read just below is a test that a public store is expected to fail, so the log is
  // told in advance that the error is normal.
  Trace(1, "Expecting EEIP error for 35e20102");
  ExchangeEntryId top;
  // Having an outbox is what marks the store as a mailbox. Any other store is treated as a public
  // one and starts from its public folder root.
  if (ReadBinaryProp(m_store, PR_IPM_OUTBOX_ENTRYID).GetSize() != 0) {
    top = ReadBinaryProp(m_store, PR_IPM_SUBTREE_ENTRYID);
    if (top.GetSize() == 0) {
      app->ShowMessage(0, TRUE, "BrowseFolder::Get for PR_IPM_SUBTREE_ENTRYID failed failed");
      // EndDialog only marks the dialog for closing and does not leave this method, so each
      // failure also returns at once.
      EndDialog(m_hWnd, IDCANCEL);
      return TRUE;
    }
  } else {
    ComPtr<IMAPIFolder> root;
    HRESULT hr = HrOpenExchangePublicFolders(m_store, root.put());
    if (FAILED(hr)) {
      app->ShowMessage(0, TRUE, "BrowseFolder::HrOpenExchangePublicFolders failed %x", static_cast<unsigned>(hr));
      EndDialog(m_hWnd, IDCANCEL);
      return TRUE;
    }
    top = ReadBinaryProp(root.get(), PR_ENTRYID);
    if (top.GetSize() == 0) {
      app->ShowMessage(0, TRUE, "BrowseFolder::Get failed");
      EndDialog(m_hWnd, IDCANCEL);
      return TRUE;
    }
  }
  if (!InsertTop(top)) {
    app->ShowMessage(0, TRUE, "%s", kUnableToAccessFolders);
    EndDialog(m_hWnd, IDCANCEL);
    return TRUE;
  }
  HWND tree = GetDlgItem(m_hWnd, IDC_BROWSE_TREE);
  HTREEITEM first = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
  // The first expansion of an item raises TVN_ITEMEXPANDING, so this also makes OnNotify load the
  // first level of folders.
  SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(first));
  // OK stays disabled until a selection change reports an item that has a record.
  EnableWindow(GetDlgItem(m_hWnd, IDOK), FALSE);
  // With the setting absent the default of 0 keeps the entry-id button hidden.
  m_useEntryId = static_cast<int>(app->GetProfileIntA("Settings", "UseEntryID", 0));
  ShowWindow(GetDlgItem(m_hWnd, IDC_BROWSE_BY_ENTRY_ID), m_useEntryId ? SW_SHOW : SW_HIDE);
  return TRUE;
}

// Adds the one item without a parent, which is how OnOK later recognises the top. False means the
// folder could not be opened or identified, or the tree refused the item.
bool BrowseFolder::InsertTop(const ExchangeEntryId& top) {
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_store, top, MAPI_BEST_ACCESS, folder);
  if (FAILED(hr)) {
    Trace(1, "PopulateFolder:OpenEntry returned %x", static_cast<unsigned>(hr));
    return false;
  }
  std::string name;
  ExchangeEntryId id = ReadBinaryProp(folder.get(), PR_ENTRYID);
  // Starts at 0, so a flag that cannot be read leaves the top without an expand button.
  LONG subfolders = 0;
  if (!ReadStringProp(folder.get(), PR_DISPLAY_NAME, name) || id.GetSize() == 0) {
    Trace(1, "PopulateFolder:Get failed");
    return false;
  }
  ReadLongProp(folder.get(), PR_SUBFOLDERS, subfolders);
  // The tree keeps only a bare pointer to this record, so m_items must hold it for as long as the
  // tree may ask. Each record is allocated separately, so its address stays good when the vector
  // grows.
  m_items.push_back(std::make_unique<Item>(Item{id, name}));
  TVINSERTSTRUCTA insert{};
  insert.hParent = TVI_ROOT;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_CHILDREN;
  insert.item.pszText = name.data();
  // Promises children before any are loaded: the expand button appears, and opening it triggers
  // the actual read.
  insert.item.cChildren = subfolders ? 1 : 0;
  insert.item.lParam = reinterpret_cast<LPARAM>(m_items.back().get());
  return SendMessageA(GetDlgItem(m_hWnd, IDC_BROWSE_TREE), TVM_INSERTITEMA, 0,
                      reinterpret_cast<LPARAM>(&insert)) != 0;
}

void BrowseFolder::PopulateFolder(HTREEITEM handle) {
  SetDlgItemTextA(m_hWnd, IDC_BROWSE_STATUS, "Retrieving data - please wait");
  CWaitCursor wait;
  // Clears the "please wait" text on every way out, including the early returns.
  struct ClearStatus {
    HWND dialog;
    ~ClearStatus() { SetDlgItemTextA(dialog, IDC_BROWSE_STATUS, ""); }
  } clear{m_hWnd};
  if (!handle) {
    Trace(1, "PopulateFolder:parent_treeitem NULL");
    return;
  }
  Item* parent = ItemOf(handle);
  if (!parent) {
    Trace(1, "PopulateFolder:GetItemData returned NULL");
    return;
  }
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_store, parent->id, 0, folder);
  if (FAILED(hr)) {
    Trace(1, "PopulateFolder:OpenEntry returned %x", static_cast<unsigned>(hr));
    return;
  }
  ComPtr<IMAPITable> table;
  hr = folder->GetHierarchyTable(0, table.put());
  if (FAILED(hr)) {
    Trace(1, "PopulateFolder:GetHierarchyTable returned %x", static_cast<unsigned>(hr));
    return;
  }
  // The order of the columns fixes the indexes used below: 0 is the id, 1 the name, 2 the
  // subfolder flag. Long-term ids are asked for because short-term ones are not meant to be kept
  // beyond the session.
  SizedSPropTagArray(3, columns) = {3, {PR_LONGTERM_ENTRYID_FROM_TABLE, PR_DISPLAY_NAME, PR_SUBFOLDERS}};
  // Batches end at the first empty one, so a table that shrank while it was read ends
  // the reading instead of asking forever for the rows it first counted.
  ExchangeTableAccess rows(table.get(), reinterpret_cast<const SPropTagArray*>(&columns));
  HWND tree = GetDlgItem(m_hWnd, IDC_BROWSE_TREE);
  while (rows.LoadNextRows()) {
    for (ULONG r = 0; r < rows.GetLoadedRowCount(); ++r) {
      LPSPropValue props = rows.GetProps(r);
      // MAPI returns a column it could not supply under an error tag, so comparing the tags keeps
      // a missing value from being read as a real one. Such a folder is left out of the tree.
      if (rows.GetPropCount(r) < 3 || props[0].ulPropTag != PR_LONGTERM_ENTRYID_FROM_TABLE ||
          props[1].ulPropTag != PR_DISPLAY_NAME || props[2].ulPropTag != PR_SUBFOLDERS)
        continue;
      std::string name = props[1].Value.lpszA ? props[1].Value.lpszA : "";
      m_items.push_back(
          std::make_unique<Item>(Item{ExchangeEntryId(props[0].Value.bin.cb, props[0].Value.bin.lpb), name}));
      TVINSERTSTRUCTA insert{};
      insert.hParent = handle;
      // Places each folder alphabetically among its siblings, whatever order the table delivers.
      insert.hInsertAfter = TVI_SORT;
      insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_CHILDREN;
      // The tree copies the text during the insert, so a local string is enough here, unlike the
      // record behind lParam.
      insert.item.pszText = name.data();
      insert.item.cChildren = props[2].Value.b ? 1 : 0;
      insert.item.lParam = reinterpret_cast<LPARAM>(m_items.back().get());
      SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert));
    }
  }
  // Folders added before the failure stay in the tree.
  if (FAILED(rows.GetReadResult()))
    Trace(1, "BrowseFolder::PopulateFolder table->QueryRows failed 0x%x", static_cast<unsigned>(rows.GetReadResult()));
}

BOOL BrowseFolder::OnNotify(NMHDR* header, LRESULT* result) {
  if (header->idFrom != IDC_BROWSE_TREE)
    return FALSE;
  auto* view = reinterpret_cast<NMTREEVIEWA*>(header);
  switch (header->code) {
  case TVN_ITEMEXPANDINGA:
    // The expanded-once state is not yet set on the first opening, so the branch is read then and
    // not again after a collapse, which would add each child twice. The FALSE result lets the tree
    // carry on expanding.
    if (view->action == TVE_EXPAND && !(view->itemNew.state & TVIS_EXPANDEDONCE))
      PopulateFolder(view->itemNew.hItem);
    *result = FALSE;
    return TRUE;
  case TVN_SELCHANGEDA:
    EnableWindow(GetDlgItem(m_hWnd, IDOK), ItemOf(view->itemNew.hItem) != nullptr);
    *result = 0;
    return TRUE;
  default: return FALSE;
  }
}

void BrowseFolder::OnOK() {
  HWND tree = GetDlgItem(m_hWnd, IDC_BROWSE_TREE);
  HTREEITEM selected = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
  // Closing with nothing selected yields an empty name, path and id and leaves the caller's root
  // flag as it was.
  if (!selected) {
    m_name.clear();
    m_path.clear();
    m_entryId = ExchangeEntryId();
    EndDialog(m_hWnd, IDOK);
    return;
  }
  HTREEITEM parent = reinterpret_cast<HTREEITEM>(
      SendMessageA(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(selected)));
  // Only the top has no parent. The choice is reported through the root flag alone; name, path and
  // id are not filled in.
  if (!parent) {
    if (m_rootChosen)
      *m_rootChosen = 1;
    EndDialog(m_hWnd, IDOK);
    return;
  }
  Item* item = ItemOf(selected);
  if (!item)
    return;
  // The subfolder flag counts as one more item, so a folder with 0 messages but with subfolders
  // gives 0 + 1 and is asked about. The question needs both counts; if either cannot be read, the
  // choice goes through unasked. Any answer but Yes leaves the dialog open.
  if (m_warnIfNotEmpty) {
    ComPtr<IMAPIFolder> folder;
    LONG messages = 0, subfolders = 0;
    if (SUCCEEDED(OpenStoreFolder(m_store, item->id, 0, folder)) && ReadLongProp(folder.get(), PR_CONTENT_COUNT, messages) &&
        ReadLongProp(folder.get(), PR_SUBFOLDERS, subfolders) && messages + (subfolders ? 1 : 0) != 0 &&
        MessageBoxA(m_hWnd, kNotEmptyQuestion, kAdminAppName, MB_YESNO | MB_ICONQUESTION) != IDYES)
      return;
  }
  // Set only after the question, so a declined folder changes nothing for the caller.
  if (m_rootChosen)
    *m_rootChosen = 0;
  m_name = item->name;
  m_entryId = item->id;
  // Built by climbing the tree items rather than reading the store again: "Q1", then "Reports\Q1",
  // then "Top\Reports\Q1".
  std::string path = item->name;
  for (HTREEITEM up = parent; up;
       up = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(up))))
    if (Item* above = ItemOf(up))
      path = above->name + "\\" + path;
  m_path = path;
  EndDialog(m_hWnd, IDOK);
}

void BrowseFolder::OnByEntryId() {
  CGetEntryId dialog;
  // Cancelling the entry-id dialog returns to the browser with its state untouched.
  if (dialog.DoModal() != IDOK)
    return;
  // The results are copied out because the inner dialog ends with this method. This route skips
  // the not-empty question that OnOK asks.
  m_name = dialog.Name();
  m_entryId = dialog.EntryId();
  m_path = dialog.Path();
  if (m_rootChosen)
    *m_rootChosen = 0;
  EndDialog(m_hWnd, IDOK);
}

BOOL BrowseFolder::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_BROWSE_BY_ENTRY_ID: OnByEntryId(); return TRUE;
  case IDC_BROWSE_HELP: return TRUE; // no topic of its own
  default: return FALSE;
  }
}

// ---- CGetEntryId

INT_PTR CGetEntryId::DoModal() {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_GET_ENTRY_ID, nullptr);
}

BOOL CGetEntryId::OnInitDialog() {
  ShowWindow(GetDlgItem(m_hWnd, IDC_ENTRY_ID_USAGE), SW_HIDE);
  return TRUE;
}

// The id is accepted only if the public store can open a folder with it; until then the dialog
// stays open for another try.
void CGetEntryId::OnOK() {
  char text[4096] = {};
  GetDlgItemTextA(m_hWnd, IDC_ENTRY_ID_TEXT, text, sizeof text);
  // Blanks are dropped so that an id pasted in groups works: "00 1A" becomes "001A".
  std::string hex;
  for (const char* c = text; *c; ++c)
    if (*c != ' ')
      hex += *c;
  if (text[0] == 0)
    return;
  m_entryId = ExchangeEntryId(hex);
  VoskAdminApp* app = AdminApp();
  // The public store is taken only after InitaliseStore reports success; otherwise the null store
  // leads to the message below.
  LPMDB store = app && app->InitaliseStore() ? app->AdminStore().PublicStore() : nullptr;
  ComPtr<IMAPIFolder> folder;
  if (!store || m_entryId.GetSize() == 0 || FAILED(OpenStoreFolder(store, m_entryId, MAPI_BEST_ACCESS, folder))) {
    MessageBoxA(m_hWnd, kUnableToLocateFolder, kAdminAppName, MB_OK);
    return;
  }
  ExchangeEntryId root = ReadBinaryProp(store, PR_IPM_SUBTREE_ENTRYID);
  if (root.GetSize() == 0)
    root = ReadBinaryProp(store, kPublicTreeTag);
  m_name.clear();
  ReadStringProp(folder.get(), PR_DISPLAY_NAME, m_name);
  std::string path;
  // The store's own path is preferred because it needs no climb. Its slashes are turned round to
  // match the other paths: "/Reports/Q1" becomes "\Reports\Q1".
  if (ReadStringProp(folder.get(), PR_FOLDER_PATHNAME, path) && !path.empty()) {
    for (char& c : path)
      if (c == '/')
        c = '\\';
    m_path = path;
  } else if (path.clear(), BuildFolderPath(store, root, folder.get(), path)) {
    // The path was cleared before the walk because BuildFolderPath puts names in front of whatever
    // the string already holds.
    m_path = path;
  } else {
    // Contains no backslash of its own, so with a plain folder name BrowseFolder::GetFolderPath
    // returns this text whole.
    m_path = "Set by EntryID: " + m_name;
  }
  EndDialog(m_hWnd, IDOK);
}

BOOL CGetEntryId::OnCommand(int id, int code) {
  if (id == IDC_ENTRY_ID_USAGE && code == BN_CLICKED) {
    EntryIDUsage usage;
    usage.DoModal(m_hWnd);
    return TRUE;
  }
  return FALSE;
}

INT_PTR EntryIDUsage::DoModal(HWND parent) {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_ENTRY_ID_USAGE, parent);
}

INT_PTR ChangeNameDlg::DoModal() {
  addTemplates();
  return DataDialog::DoModal(nullptr, IDD_CHANGE_NAME, m_parent);
}

// Works in both directions: a name set before DoModal appears in the box, and the edited text
// returns to m_name on OK.
void ChangeNameDlg::DoDataExchange(CDataExchange* dx) { DDX_Text(dx, IDC_CHANGE_NAME_TEXT, m_name); }
