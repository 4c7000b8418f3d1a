// admin/FoldersPage2.cpp - the folder settings page, the icon legend and the folder-scope dialog

#include "admin/FoldersPage2.h"

#include "admin/FolderDetails.h"
#include "admin/GenerateMailboxList.h"
#include "admin/FolderProps.h"
#include "admin/VoskAdminApp.h"

#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"
#include "common/FolderIterator.h"
#include "policy/StoreFolderOptions.h"
#include "resources/icons/icon_images.h"

#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_wait_cursor.h"
#include "platform/ui/ui_window.h"

#include <algorithm>
#include <mutex>
#include <strings.h>

using platform::com::ComPtr;

namespace {

// Shows public folders and mailboxes in one lazily filled tree, with a panel of option flags for
// the selected item, plus two small dialogs: an icon legend and a processing-scope choice.
// Activation logs on to the store, attaches a context and builds the tree; expanding an item reads
// its subfolders, and selecting one may switch stores. m_current is the store that folder ids are
// opened in, so it must follow the selection before a folder is read. Tree items carry raw
// pointers into m_items, which point on into m_entries, so those lists must outlive the tree's
// items. Leaving the page saves changed mailbox words and releases the stores.
constexpr int IDB_FOLDER_IMAGES = 165;
constexpr int IDI_FLAG_ON = 166;
constexpr int IDI_FLAG_AUDIT_ON = 257;
constexpr int IDI_FLAG_POLICY_ON = 258;
constexpr int IDI_FLAG_OFF = 191;
// The fixed images start above the range FolderImage uses: its highest base is 32, and tick and
// selection add 1 and 8, which ends at 41. Each fixed image has its selected form at the next
// index, so these constants go up in twos.
constexpr int kMailboxImage = 48;
constexpr int kMailboxesImage = 50;
constexpr int kPublicRootImage = 52;

constexpr int IDD_FOLDER_KEY = 184;
constexpr int IDC_KEY_TREE = 1073;
constexpr int IDD_FOLDER_SCOPE = 185;
constexpr int IDC_SCOPE_USE_SITE = 1240;
constexpr int IDC_SCOPE_REPLICAS = 1241;
constexpr int IDC_SCOPE_AFFINITY = 1242;
constexpr int IDC_SCOPE_NOTE = 1332;

// Registers the bitmap and icons under a null instance, the same instance the later load calls
// pass. The once flag lets each user of the images call this freely, without registering them
// again.
void keepImages() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::addBitmapResource(nullptr, IDB_FOLDER_IMAGES,
                                    resources::icons::iconImage("PlimAdminFolderImages.png"));
    platform::ui::addIconResource(nullptr, IDI_FLAG_ON, resources::icons::iconImage("PlimAdminFlagOn.png"));
    platform::ui::addIconResource(nullptr, IDI_FLAG_AUDIT_ON,
                                  resources::icons::iconImage("PlimAdminFlagAuditOn.png"));
    platform::ui::addIconResource(nullptr, IDI_FLAG_POLICY_ON,
                                  resources::icons::iconImage("PlimAdminFlagPolicyOn.png"));
    platform::ui::addIconResource(nullptr, IDI_FLAG_OFF, resources::icons::iconImage("PlimAdminFlagOff.png"));
  });
}

// Returns a new image list on each call, and the caller must destroy it; the page and the legend
// each hold their own.
HIMAGELIST folderImages() {
  keepImages();
  // The strip is cut into images 16 pixels wide, so image 48 starts at pixel 768. White is the
  // mask colour and is drawn as transparent.
  return ImageList_LoadImageA(nullptr, MAKEINTRESOURCEA(IDB_FOLDER_IMAGES), 16, 0, RGB(255, 255, 255),
                              IMAGE_BITMAP, 0);
}

VoskAdminApp& app() { return *AdminApp(); }

// Finds one mailbox's store and keeps it; walks none of its folders.
class BrowseFolderIterator2 : public FolderIterator {
public:
  BrowseFolderIterator2(FoldersPage2&, FolderTreeItem& item)
      : FolderIterator(kProcessingScopeNone, SString(app().m_currentServer), SString(app().m_siteDN), 0,
                       kMailboxScopeFromProcessing, false, SString(kServiceFolder), SString(), kDefaultLdapPort),
        item_(item) {}
  bool FoundStore(LPMDB store, const SString&, bool isPublic) override {
    // Public stores are passed over, and once one store is held later ones are ignored, so `found`
    // keeps the first match.
    if (isPublic || found)
      return false;
    // The store is accepted after its visible folder tree has given an id; without one `found`
    // stays empty and the caller treats the mailbox as unreachable.
    ExchangeEntryId top = ReadBinaryProp(store, PR_IPM_SUBTREE_ENTRYID);
    if (top.GetSize() == 0) {
      app().ShowMessage(0, TRUE, "BrowseFolderIterator2::FoundStore:Get for PR_IPM_SUBTREE_ENTRYID failed failed");
      return false;
    }
    // The iterator's pointer is borrowed, so a reference is added before attach takes it over.
    // That keeps the store open after the walk has ended.
    store->AddRef();
    found.attach(store);
    // A mailbox item starts with its address-book id, which OpenEntry on the store can't use to
    // list folders. From here on it names the top folder of the mailbox.
    if (item_.mailboxFlag)
      item_.entryId = top;
    return false;
  }
  ComPtr<IMsgStore> found;

private:
  FolderTreeItem& item_;
};

} // namespace

FoldersPage2::FoldersPage2() = default;

// A tree view doesn't destroy the image list it was given, so the page has to do it.
FoldersPage2::~FoldersPage2() {
  Vosk_DestroyContext(&m_context);
  if (m_images)
    ImageList_Destroy(m_images);
}

// The template is built on the first call and kept in a static, so the returned pointer stays
// valid for the life of the program.
const platform::ui::DialogTemplate* FoldersPage2::Template() {
  static const platform::ui::DialogTemplate dialog = [] {
    platform::ui::DialogTemplate t;
    t.title = "Folder Settings";
    t.style = WS_CHILD;
    t.cx = 300;
    t.cy = 200;
    t.items = {
        {IDC_FOLDER_TREE, WC_TREEVIEWA, "",
         TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, 0, 6, 6,
         170, 170},
        {IDC_FOLDER_GROUP, "Button", "", BS_GROUPBOX, 0, 182, 6, 112, 110},
        {IDC_FOLDER_COMPRESSION_ICON, "Static", "", SS_ICON, 0, 188, 20, 10, 10},
        {IDC_FOLDER_COMPRESSION, "Static", "Include in Compression", SS_LEFT, 0, 202, 21, 90, 10},
        {IDC_FOLDER_ON_DEMAND_ICON, "Static", "", SS_ICON, 0, 188, 34, 10, 10},
        {IDC_FOLDER_ON_DEMAND, "Static", "Include in On-Demand Compression", SS_LEFT, 0, 202, 35, 90, 10},
        {IDC_FOLDER_AUDITING_ICON, "Static", "", SS_ICON, 0, 188, 48, 10, 10},
        {IDC_FOLDER_AUDITING, "Static", "Include in Event Auditing", SS_LEFT, 0, 202, 49, 90, 10},
        {IDC_FOLDER_POLICY_ICON, "Static", "", SS_ICON, 0, 188, 62, 10, 10},
        {IDC_FOLDER_POLICY, "Static", "Include in Policy Manager", SS_LEFT, 0, 202, 63, 90, 10},
        {IDC_FOLDER_DETAILS, "Button", "&Details for folder", BS_PUSHBUTTON | WS_TABSTOP, 0, 188, 94, 100, 14},
        {IDC_FOLDER_ICONS, "Button", "&Icons", BS_PUSHBUTTON, 0, 188, 120, 100, 14},
        {IDC_FOLDER_STATUS, "Static", "", SS_LEFT, 0, 182, 140, 112, 20},
    };
    return t;
  }();
  return &dialog;
}

HWND FoldersPage2::Tree() const { return GetDlgItem(m_hWnd, IDC_FOLDER_TREE); }

BOOL FoldersPage2::OnInitDialog() {
  // The template keeps these rows hidden: only compression shows.
  for (int id : {IDC_FOLDER_ON_DEMAND, IDC_FOLDER_ON_DEMAND_ICON, IDC_FOLDER_AUDITING, IDC_FOLDER_AUDITING_ICON,
                 IDC_FOLDER_POLICY, IDC_FOLDER_POLICY_ICON, IDC_FOLDER_ICONS})
    ShowWindow(GetDlgItem(m_hWnd, id), SW_HIDE);
  // The list is kept in a member because the tree uses it for as long as it draws items.
  m_images = folderImages();
  SendMessageA(Tree(), TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(m_images));
  // A null handle gives the blank panel: texts emptied, flags off and the details button disabled
  // until something is selected.
  UpdatePanel(nullptr);
  return DataPropertyPage::OnInitDialog();
}

// Returns null for a null handle, for a failed query, and for the "Mailboxes" heading, which is
// inserted with a zero lParam. Callers use that null to recognise the heading.
FolderTreeItem* FoldersPage2::ItemOf(HTREEITEM handle) const {
  if (!handle)
    return nullptr;
  TVITEMA item{};
  item.mask = TVIF_PARAM | TVIF_HANDLE;
  item.hItem = handle;
  if (!SendMessageA(Tree(), TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)))
    return nullptr;
  return reinterpret_cast<FolderTreeItem*>(item.lParam);
}

ExtendedUserId* FoldersPage2::MailboxOf(HTREEITEM handle) const {
  FolderTreeItem* item = ItemOf(handle);
  return item ? item->mailbox : nullptr;
}

void FoldersPage2::ClearTree() {
  // Deleting items can move the selection and raise TVN_SELCHANGED. The flag makes
  // OnSelectionChanged return at once, so no store is searched for while the tree is being
  // emptied.
  m_deleting = true;
  SendMessageA(Tree(), TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
  m_deleting = false;
  // The items go after the tree, since its lParams point at them. A null m_mailboxesItem is also
  // the sign that the tree must be built again.
  m_items.clear();
  m_mailboxesItem = nullptr;
}

// Moves m_current and the options context together. ReadFlags opens the folder through the first
// and reads its options through the second, so the two must refer to the same store.
void FoldersPage2::UseStore(LPMDB store) {
  m_current = store;
  Vosk_AttachStore(m_context, app().AdminStore().Session(), store);
}

BOOL FoldersPage2::OnSetActive() {
  VoskAdminApp* a = AdminApp();
  // While the tabs are being rebuilt the page does no store work and leaves its tree alone.
  if (!a || a->m_tabRebuild)
    return DataPropertyPage::OnSetActive();
  int scope = a->ReadINIInt("Settings", "ProcessingScope", 0);
  // An existing tree is kept between visits unless the server, the scope or the mailbox list
  // written by the other page has changed. Server and scope decide the folder kinds, and the list
  // decides the mailbox items.
  if (m_mailboxesItem && (a->m_currentServer != m_server || scope != m_scope || a->m_mailboxPageWroteList)) {
    Trace(1, "FoldersPage2::OnSetActive zapping current tree");
    ClearTree();
    a->m_mailboxPageWroteList = 0;
    // The entries are dropped after ClearTree because the tree's items hold raw pointers to them.
    m_entries.clear();
  }
  CWaitCursor wait;
  if (!a->InitaliseStore()) {
    a->ShowStoreLogonError();
    return DataPropertyPage::OnSetActive();
  }
  m_public = a->AdminStore().PublicStore();
  if (!m_context)
    Vosk_CreateContext(nullptr, nullptr, &m_context);
  // The public store must be attached before BuildTree, which opens folders and may read their
  // flags while it works out the images.
  UseStore(m_public);
  if (!m_mailboxesItem)
    BuildTree();
  // The first root is the "Mailboxes" heading, as BuildTree inserts it first. Selecting it starts
  // the page with no mailbox store in use and an empty panel.
  HTREEITEM first = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_ROOT, 0));
  SendMessageA(Tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(first));
  // Remembered for the comparison at the next activation. The early return after a failed logon
  // skips this, so the old values stay.
  m_server = a->m_currentServer;
  m_scope = scope;
  m_siteDN = a->ReadINIString("Server", "SiteDN");
  return DataPropertyPage::OnSetActive();
}

bool FoldersPage2::BuildTree() {
  VoskAdminApp& a = app();
  m_siteDN = a.ReadINIString("Server", "SiteDN");
  m_scope = a.ReadINIInt("Settings", "ProcessingScope", 0);
  // The list is filled before any item is made, as each mailbox item below keeps a pointer to its
  // entry. A fresh list has no unsaved changes, hence the reset of m_modified.
  GenerateMailboxList(m_entries);
  m_modified = false;
  a.m_mailboxPageWroteList = 0;
  TVINSERTSTRUCTA insert{};
  insert.hParent = TVI_ROOT;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
  insert.item.pszText = const_cast<char*>(kMailboxesItemText);
  // Claims children before there are any, so the heading shows its expand button from the start.
  insert.item.cChildren = 1;
  insert.item.iImage = kMailboxesImage;
  insert.item.iSelectedImage = kMailboxesImage + 1;
  m_mailboxesItem = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));

  ComPtr<IMAPIFolder> root;
  HRESULT hr = HrOpenExchangePublicFolders(m_public, root.put());
  ExchangeEntryId rootId;
  if (FAILED(hr)) {
    Trace(0, "BrowseFolder::HrOpenExchangePublicFolders failed %x", static_cast<unsigned>(hr));
  } else if ((rootId = ReadBinaryProp(root.get(), PR_ENTRYID)).GetSize() == 0) {
    Trace(0, "BrowseFolder::Get failed");
  }
  // With "noicon" set the item is made without reading the folder's name, so a name must be
  // supplied. Otherwise the empty text lets AddFolderToTree use the folder's own display name.
  std::string rootName = a.GetProfileIntA("Settings", "noicon", 0) ? "Public Folders" : "";
  // A failure here is reported but doesn't stop the build: the mailboxes are still added, and the
  // page stays usable for them.
  if (rootId.GetSize() == 0 || !AddFolderToTree(m_public, TVI_ROOT, rootId, ExchangeEntryId(), rootName))
    a.ShowMessage(0, TRUE, "Unable to access folders - check you have permission to do so");

  for (const auto& entry : m_entries) {
    auto item = std::make_unique<FolderTreeItem>();
    // This is the address-book id, a placeholder until the mailbox is selected and its store
    // found.
    item->entryId = entry->GetEntryId();
    item->displayName = entry->GetName();
    item->mailboxFlag = 1;
    item->mailbox = entry.get();
    item->fixedIcon = kMailboxImage;
    TVINSERTSTRUCTA box{};
    box.hParent = m_mailboxesItem;
    box.hInsertAfter = TVI_SORT;
    box.item.mask = TVIF_TEXT | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
    box.item.pszText = item->displayName.data();
    // The mailbox's folders haven't been read, so children are assumed. Without the expand button
    // the user couldn't open the item and trigger PopulateFolder.
    box.item.cChildren = 1;
    box.item.iImage = kMailboxImage;
    box.item.iSelectedImage = kMailboxImage + 1;
    box.item.lParam = reinterpret_cast<LPARAM>(item.get());
    // Moving the unique_ptr doesn't move the item it points to, so the address already stored in
    // lParam stays valid, also when the vector grows.
    m_items.push_back(std::move(item));
    SendMessageA(Tree(), TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&box));
  }
  return true;
}

// Makes one item, sets its mailbox, kind and icon, and inserts it under `parent`. Null means that
// nothing was added, either because the folder couldn't be read or because it is the outbox. An
// empty `outboxId` turns the outbox test off, as for the public root.
HTREEITEM FoldersPage2::AddFolderToTree(LPMDB store, HTREEITEM parent, const ExchangeEntryId& entryId,
                                        const ExchangeEntryId& outboxId, const std::string& rowName) {
  VoskAdminApp& a = app();
  auto item = std::make_unique<FolderTreeItem>();
  bool subfolders = true;
  if (a.GetProfileIntA("Settings", "noicon", 0)) {
    // Made from the table's row alone: nothing is opened, every item may have children.
    item->entryId = entryId;
    item->displayName = rowName;
    item->kind = kFolderUnknown;
  } else {
    // The pointer is cut to its low 32 bits to match the %08x format.
    Trace(4, "**About to open folder in store=0x%08x",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(store) & 0xFFFFFFFFu));
    ComPtr<IMAPIFolder> folder;
    HRESULT hr = OpenStoreFolder(store, entryId, MAPI_BEST_ACCESS, folder);
    if (FAILED(hr)) {
      Trace(1, "AddFolderToTree:OpenEntry returned %x", static_cast<unsigned>(hr));
      return nullptr;
    }
    LPSPropValue values = nullptr;
    ULONG count = 0;
    SizedSPropTagArray(3, tags) = {3, {PR_DISPLAY_NAME, PR_ENTRYID, PR_SUBFOLDERS}};
    hr = folder->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    // GetProps can succeed while single properties come back as errors, marked by a changed tag.
    // Name and id are required; a missing PR_SUBFOLDERS is tolerated and read as no subfolders.
    if (FAILED(hr) || count < 3 || values[0].ulPropTag != PR_DISPLAY_NAME || values[1].ulPropTag != PR_ENTRYID) {
      Trace(1, "AddFolderToTree:Get failed");
      MAPIFreeBuffer(values);
      return nullptr;
    }
    item->displayName = rowName.empty() ? values[0].Value.lpszA : rowName;
    // Name and id are copied before the buffer is freed, as the property values point into it.
    item->entryId.Assign(values[1].Value.bin.cb, values[1].Value.bin.lpb);
    subfolders = values[2].ulPropTag == PR_SUBFOLDERS && values[2].Value.b;
    MAPIFreeBuffer(values);
    if (outboxId.GetSize() != 0 && item->entryId.IsEqual(outboxId)) {
      Trace(1, "AddFolderToTree:Skipping outbox");
      return nullptr;
    }
    SString server, site;
    bool found = Vosk_GetHomeServer(a.AddressBook(), folder.get(), server, site, a.m_exchange2000);
    // The replica lookup is skipped for folders of the same site, because FolderKindOf looks at it
    // just for folders homed in another one.
    bool replica = found && strcasecmp(site.c_str(), m_siteDN.c_str()) != 0 &&
                   FolderHasReplicaInSite(folder.get(), SString(m_siteDN));
    item->kind = FolderKindOf(found, server, site, a.m_currentServer, m_siteDN, replica, m_scope);
  }
  // The mailbox of the nearest mailbox item above.
  for (HTREEITEM up = parent; up && up != TVI_ROOT;
       up = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(up)))) {
    FolderTreeItem* above = ItemOf(up);
    if (above && above->mailboxFlag) {
      item->mailbox = above->mailbox;
      break;
    }
  }
  if (parent == TVI_ROOT)
    item->fixedIcon = kPublicRootImage;
  // Mailbox and fixed icon must be set by now: ReadFlags masks the folder's flags with the mailbox
  // word, and a fixed icon avoids reading the flags at all.
  int image = ImageFor(*item);
  TVINSERTSTRUCTA insert{};
  insert.hParent = parent;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT | TVIF_CHILDREN | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
  insert.item.pszText = item->displayName.data();
  insert.item.cChildren = subfolders ? 1 : 0;
  insert.item.iImage = image;
  // An accessible folder with compression has image 17 and selected image 25; the public root has
  // 52 and 53.
  insert.item.iSelectedImage = item->fixedIcon ? image + 1 : image + 8;
  insert.item.lParam = reinterpret_cast<LPARAM>(item.get());
  m_items.push_back(std::move(item));
  return reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

// Gives the flags in effect for an item. A mailbox item is answered from its word alone, with no
// folder opened; a folder is read from m_current, so it must belong to the store now attached.
// False means the folder or its options couldn't be read.
bool FoldersPage2::ReadFlags(const FolderTreeItem& item, FolderFlags& flags) {
  VoskAdminApp& a = app();
  bool enableAll = a.ReadINIInt("Policy", "EnableAll", 0) != 0;
  if (item.mailboxFlag && item.mailbox) {
    flags = MailboxWordFlags(item.mailbox->Options, enableAll);
    return true;
  }
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_current, item.entryId, 0, folder);
  if (FAILED(hr)) {
    Trace(1, "GetOptionsForFolder:OpenEntry returned %x", static_cast<unsigned>(hr));
    return false;
  }
  CompressFolderOptions options;
  if (!Vosk_GetFolderOptions(m_context, folder.get(), &options))
    return false;
  flags.compression = options.Options[0];
  flags.onDemand = options.Options[1];
  flags.auditing = options.Options[2];
  flags.policy = options.Options[3];
  flags.fifth = options.Options[4];
  // The mailbox word limits its folders: a folder with compression on shows it as off while bit 0
  // of the word is clear.
  if (item.mailbox)
    flags = CombineWithMailbox(flags, item.mailbox->Options, enableAll);
  return true;
}

int FoldersPage2::ImageFor(const FolderTreeItem& item) {
  if (item.fixedIcon)
    return item.fixedIcon;
  FolderFlags flags;
  // The tick needs readable flags, compression switched on and an admin with some compression
  // access. A folder that can't be read is drawn without it, not left out.
  bool shown = ReadFlags(item, flags) && flags.compression && app().m_access.compression > kNoAccess;
  return FolderImage(item.kind, shown);
}

void FoldersPage2::RedrawIcon(HTREEITEM handle) {
  FolderTreeItem* item = ItemOf(handle);
  // Mailboxes and the public root keep their fixed icon whatever their flags are, and the
  // "Mailboxes" heading has no item.
  if (!item || item->fixedIcon)
    return;
  int image = ImageFor(*item);
  TVITEMA tv{};
  tv.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
  tv.hItem = handle;
  tv.iImage = image;
  tv.iSelectedImage = image + 8;
  SendMessageA(Tree(), TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
}

// Recurses through the items now in the tree. Folders not yet expanded aren't there and get their
// current image when PopulateFolder adds them.
void FoldersPage2::RedrawSubtree(HTREEITEM handle) {
  RedrawIcon(handle);
  for (HTREEITEM child = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(handle)));
       child; child = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child))))
    RedrawSubtree(child);
}

void FoldersPage2::PopulateFolder(HTREEITEM handle) {
  // Selecting comes first because its notification runs OnSelectionChanged, which switches
  // m_current to the item's store and gives a mailbox item its top folder id. Opening before that
  // would use the wrong store or an address-book id.
  SendMessageA(Tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(handle));
  FolderTreeItem* item = ItemOf(handle);
  if (!item)
    return; // "Mailboxes": its items are there from the start
  CWaitCursor wait;
  SetDlgItemTextA(m_hWnd, IDC_FOLDER_STATUS, "Retrieving data - please wait");
  // The destructor empties the status text on each way out, including the early returns below.
  struct ClearStatus {
    HWND page;
    ~ClearStatus() { SetDlgItemTextA(page, IDC_FOLDER_STATUS, ""); }
  } clear{m_hWnd};
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_current, item->entryId, MAPI_BEST_ACCESS, folder);
  if (FAILED(hr)) {
    Trace(1, "PopulateFolder:OpenEntry returned %x", static_cast<unsigned>(hr));
    app().ShowMessage(0, TRUE, "%s", kNoFolderPermission);
    return;
  }
  // Read once here and passed to each row, so the mailbox's outbox can be recognised by id and not
  // by its name, which may be localised.
  ExchangeEntryId outbox = ReadBinaryProp(m_current, PR_IPM_OUTBOX_ENTRYID);
  ComPtr<IMAPITable> table;
  hr = folder->GetHierarchyTable(0, table.put());
  if (FAILED(hr)) {
    Trace(1, "PopulateFolder:GetHierarchyTable returned %x", static_cast<unsigned>(hr));
    return;
  }
  ExchangeTableAccess rows(table.get());
  while (rows.LoadNextRows()) {
    for (ULONG r = 0; r < rows.GetLoadedRowCount(); ++r) {
      LPSPropValue id = PpropFindProp(rows.GetProps(r), rows.GetPropCount(r), PR_ENTRYID);
      LPSPropValue name = PpropFindProp(rows.GetProps(r), rows.GetPropCount(r), PR_DISPLAY_NAME);
      // A row lacking either property is skipped, and the rest of the folder is still listed.
      if (!id || !name) {
        Trace(1, "PopulateFolder got a folder with missing info");
        continue;
      }
      Trace(4, "**About to open folder '%s'", name->Value.lpszA);
      AddFolderToTree(m_current, handle, ExchangeEntryId(id->Value.bin.cb, id->Value.bin.lpb), outbox,
                      name->Value.lpszA ? name->Value.lpszA : "");
    }
  }
}

// Searches for the store of one mailbox by running the iterator over a list with a single entry.
// On success the page takes over the store reference; on failure m_mailboxStore is left as it was.
bool FoldersPage2::FindMailboxStore(FolderTreeItem& item) {
  CWaitCursor wait;
  ExtendedUserIdArray one;
  // The iterator gets its own copy of the entry. The search uses the mailbox entry and not the
  // item's id, so it can be repeated after that id has become a store folder id.
  one.push_back(std::make_unique<ExtendedUserId>(*item.mailbox));
  // The mailbox item keeps the mailbox's address-book id until its store is found.
  FolderTreeItem* mailboxItem = &item;
  BrowseFolderIterator2 walk(*this, *mailboxItem);
  walk.SetProcessRange(false, false, ExchangeEntryId(), SString(), &one);
  walk.SetLdapPort(app().ReadINIInt("Settings", "LDAPPort", kDefaultLdapPort));
  walk.IterateStores(app().AdminStore().Session());
  if (!walk.found)
    return false;
  // The iterator is a local, so its reference is moved to the page before it goes away.
  m_mailboxStore = std::move(walk.found);
  return true;
}

void FoldersPage2::OnSelectionChanged(HTREEITEM oldItem, HTREEITEM newItem) {
  if (m_deleting)
    return;
  ExtendedUserId* before = MailboxOf(oldItem);
  ExtendedUserId* now = MailboxOf(newItem);
  // On leaving a mailbox, for another one or for the public folders, its store is dropped and the
  // public store attached again. Moving between folders of one mailbox skips this and keeps the
  // store open.
  if (before != now && m_current != m_public) {
    m_mailboxStore.reset();
    UseStore(m_public);
  }
  // A mailbox that is still on the public store failed to open earlier, so the search is tried
  // again at each selection inside it. Once its store is attached, moving around in the same
  // mailbox costs no further search.
  if (now && (before != now || m_current == m_public)) {
    // The mailbox item itself: the top of its store becomes its entry id.
    HTREEITEM mailboxHandle = newItem;
    // The selection may be a folder deep inside the mailbox, yet the item to update is the
    // mailbox's own, so the loop climbs to it.
    while (mailboxHandle) {
      FolderTreeItem* it = ItemOf(mailboxHandle);
      if (it && it->mailboxFlag)
        break;
      mailboxHandle = reinterpret_cast<HTREEITEM>(
          SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(mailboxHandle)));
    }
    FolderTreeItem* mailboxItem = ItemOf(mailboxHandle);
    if (mailboxItem && FindMailboxStore(*mailboxItem)) {
      UseStore(m_mailboxStore.get());
    } else {
      app().ShowMessage(0, TRUE, "%s", kNoMailboxPermission);
    }
  }
  // Comes last, because the panel reads the flags through the store chosen above.
  UpdatePanel(newItem);
}

void FoldersPage2::UpdatePanel(HTREEITEM handle) {
  VoskAdminApp* a = AdminApp();
  auto setIcon = [&](int id, int icon) {
    SendMessageA(GetDlgItem(m_hWnd, id), STM_SETICON,
                 reinterpret_cast<WPARAM>(LoadIconA(nullptr, MAKEINTRESOURCEA(icon))), 0);
  };
  // The common end state for no selection and for an unreadable folder: labels grey, off icons,
  // and no way into the details dialog.
  auto allOff = [&] {
    for (int id : {IDC_FOLDER_COMPRESSION, IDC_FOLDER_ON_DEMAND, IDC_FOLDER_AUDITING, IDC_FOLDER_POLICY})
      EnableWindow(GetDlgItem(m_hWnd, id), FALSE);
    for (int id : {IDC_FOLDER_COMPRESSION_ICON, IDC_FOLDER_ON_DEMAND_ICON, IDC_FOLDER_AUDITING_ICON,
                   IDC_FOLDER_POLICY_ICON})
      setIcon(id, IDI_FLAG_OFF);
    EnableWindow(GetDlgItem(m_hWnd, IDC_FOLDER_DETAILS), FALSE);
  };
  // The icons are loaded by id below, so they must be registered first.
  keepImages();
  FolderTreeItem* item = ItemOf(handle);
  if (!a || !item) {
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_GROUP, "");
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_STATUS, "");
    allOff();
    return;
  }
  FolderFlags flags;
  if (!ReadFlags(*item, flags)) {
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_STATUS, "Folder can't be read");
    allOff();
    return;
  }
  static const char* const kKindTexts[] = {"Local", "Accessible", "Affinity", ""};
  if (item->mailboxFlag) {
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_GROUP, "Settings for selected mailbox");
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_DETAILS, "&Details for mailbox");
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_STATUS, "");
  } else {
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_GROUP, "Settings for selected folder");
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_DETAILS, "&Details for folder");
    // The texts stand in FolderKind order, so kind 1 shows "Accessible" and unknown shows nothing.
    // The clamp keeps the index inside the four entries.
    SetDlgItemTextA(m_hWnd, IDC_FOLDER_STATUS, kKindTexts[std::clamp(item->kind, 0, 3)]);
  }
  const bool comp = a->m_access.compression > kNoAccess;
  const bool policy = a->m_access.policy > kNoAccess;
  // The flag and the admin's access must both allow it: an included folder still shows as off to
  // an admin without compression access.
  EnableWindow(GetDlgItem(m_hWnd, IDC_FOLDER_COMPRESSION), flags.compression && comp);
  setIcon(IDC_FOLDER_COMPRESSION_ICON, flags.compression && comp ? IDI_FLAG_ON : IDI_FLAG_OFF);
  setIcon(IDC_FOLDER_ON_DEMAND_ICON, flags.onDemand && comp ? IDI_FLAG_ON : IDI_FLAG_OFF);
  // Inside a mailbox this label stays grey even when the flag is on, while the icon beside it
  // still shows the flag.
  EnableWindow(GetDlgItem(m_hWnd, IDC_FOLDER_ON_DEMAND), flags.onDemand && comp && !item->mailbox);
  EnableWindow(GetDlgItem(m_hWnd, IDC_FOLDER_AUDITING), flags.auditing);
  setIcon(IDC_FOLDER_AUDITING_ICON, flags.auditing ? IDI_FLAG_AUDIT_ON : IDI_FLAG_OFF);
  EnableWindow(GetDlgItem(m_hWnd, IDC_FOLDER_POLICY), flags.policy && policy);
  setIcon(IDC_FOLDER_POLICY_ICON, flags.policy && policy ? IDI_FLAG_POLICY_ON : IDI_FLAG_OFF);
  // This needs exactly read/write browse access; a lower level leaves the flags visible but the
  // button disabled.
  EnableWindow(GetDlgItem(m_hWnd, IDC_FOLDER_DETAILS), a->m_access.browse == kReadWrite);
}

void FoldersPage2::OnDetails() {
  HTREEITEM handle = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_CARET, 0));
  FolderTreeItem* item = ItemOf(handle);
  if (!item)
    return;
  // A public folder has no mailbox; otherwise mailboxFlag separates the mailbox item (1) from a
  // folder within it (2).
  int category = !item->mailbox ? 0 : item->mailboxFlag ? 1 : 2;
  std::string path;
  HTREEITEM mailboxHandle = nullptr;
  for (HTREEITEM up = handle; up;
       up = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(up)))) {
    FolderTreeItem* it = ItemOf(up);
    HTREEITEM parent = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(up)));
    // The walk ends at the public root or the mailbox item, and neither name joins the path.
    // Folder B in folder A gives "B" first and then "A\B"; a selected root or mailbox gives an
    // empty path.
    if (!parent || (it && it->mailboxFlag)) {
      if (it && it->mailboxFlag)
        mailboxHandle = up;
      break;
    }
    path = path.empty() ? it->displayName : it->displayName + "\\" + path;
  }
  FolderDetails details(m_hWnd, path, m_context, m_current, *item, category);
  app().SafeDoModal([&](HWND parent) { return details.DoModal(parent); });
  // Writing one folder changes one icon; copying to subfolders can change those below too, so the
  // whole branch is drawn again.
  if (details.Result() == kDetailsFlagsWritten)
    RedrawIcon(handle);
  else if (details.Result() == kDetailsCopied)
    RedrawSubtree(handle);
  // The mailbox word masks the flags of all its folders, so the redraw starts at the mailbox item
  // and not at the selection. The word itself is written when the page is left, which m_modified
  // asks for.
  if (details.MailboxChanged()) {
    m_modified = true;
    if (mailboxHandle)
      RedrawSubtree(mailboxHandle);
  }
  UpdatePanel(handle);
}

BOOL FoldersPage2::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_FOLDER_DETAILS: OnDetails(); return TRUE;
  case IDC_FOLDER_ICONS: {
    FolderKey key;
    app().SafeDoModal([&](HWND parent) { return key.DoModal(parent); });
    return TRUE;
  }
  default: return FALSE;
  }
}

BOOL FoldersPage2::OnNotify(NMHDR* header, LRESULT* result) {
  if (header->idFrom != IDC_FOLDER_TREE)
    return FALSE;
  auto* view = reinterpret_cast<NMTREEVIEWA*>(header);
  switch (header->code) {
  case TVN_ITEMEXPANDINGA:
    // Subfolders are read at the first expansion; TVIS_EXPANDEDONCE stops a later one from adding
    // them a second time. The FALSE result lets the expansion go on.
    if (view->action == TVE_EXPAND && !(view->itemNew.state & TVIS_EXPANDEDONCE))
      PopulateFolder(view->itemNew.hItem);
    *result = FALSE;
    return TRUE;
  case TVN_SELCHANGEDA:
    OnSelectionChanged(view->itemOld.hItem, view->itemNew.hItem);
    *result = 0;
    return TRUE;
  default: return FALSE;
  }
}

BOOL FoldersPage2::OnKillActive() {
  VoskAdminApp* a = AdminApp();
  if (!a || a->m_tabRebuild)
    return DataPropertyPage::OnKillActive();
  // Moving to the "Mailboxes" heading leaves any mailbox, so OnSelectionChanged goes back to the
  // public store before the page lets go of everything.
  HTREEITEM first = reinterpret_cast<HTREEITEM>(SendMessageA(Tree(), TVM_GETNEXTITEM, TVGN_ROOT, 0));
  SendMessageA(Tree(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(first));
  if (m_modified) {
    // Saving comes before the release: if it fails, the page returns FALSE with its store, its
    // context and m_modified intact, so the changes can be saved at a later attempt.
    if (!a->WriteMailboxList(kMailboxesSection, m_entries, FALSE, TRUE, kDefaultMailboxOptions)) {
      a->ShowMessage(0, TRUE, "The mailbox settings could not be saved to '%s'",
                     a->SectionFileName(kMailboxesSection).c_str());
      return FALSE;
    }
    m_modified = false;
    // Leaves a mark that this page has written the list, the counterpart of
    // m_mailboxPageWroteList, which makes OnSetActive rebuild the tree here.
    a->m_folderPageWroteList = 1;
  }
  m_mailboxStore.reset();
  Vosk_DetachStore(m_context);
  Vosk_DestroyContext(&m_context);
  // m_current doesn't own its store, so it is cleared along with the references. OpenStoreFolder
  // answers a null store with E_POINTER.
  m_current = nullptr;
  return DataPropertyPage::OnKillActive();
}

// ---- The legend

INT_PTR FolderKey::DoModal(HWND parent) {
  // The template is registered once per process, so the legend can be opened again without adding
  // it twice.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::DialogTemplate t;
    t.title = "Folder Icons";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.cx = 260;
    t.cy = 150;
    t.items = {
        {IDC_KEY_TREE, WC_TREEVIEWA, "", TVS_HASLINES | TVS_LINESATROOT | WS_BORDER, 0, 6, 6, 100, 110},
        {0, "Static",
         "Local: homed on this server.\nAccessible: homed elsewhere, with a replica in this site or "
         "administrative group.\nAffinity: reached only through affinity.\nA tick: included in compression.",
         SS_LEFT, 0, 112, 6, 142, 110},
        {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 105, 128, 50, 14},
    };
    platform::ui::addDialogTemplate(nullptr, IDD_FOLDER_KEY, t);
  });
  // DoModal returns after the dialog has closed, so the tree no longer needs its images and the
  // list can be destroyed. Clearing the member keeps a second run from destroying it again.
  int result = static_cast<int>(DataDialog::DoModal(nullptr, IDD_FOLDER_KEY, parent));
  if (m_images)
    ImageList_Destroy(m_images);
  m_images = nullptr;
  return result;
}

BOOL FolderKey::OnInitDialog() {
  HWND tree = GetDlgItem(m_hWnd, IDC_KEY_TREE);
  m_images = folderImages();
  SendMessageA(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(m_images));
  auto add = [&](HTREEITEM parent, const char* text, int image, int selected) {
    TVINSERTSTRUCTA insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    insert.item.pszText = const_cast<char*>(text);
    insert.item.iImage = image;
    insert.item.iSelectedImage = selected;
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
  };
  HTREEITEM root = add(TVI_ROOT, "Folders", kPublicRootImage, kPublicRootImage + 1);
  // The samples are the ticked images: base 0, 16 or 32 plus 1, and 8 more when selected. They
  // must change together with FolderImage and the offsets used for the real tree.
  add(root, "Local", 1, 9);
  add(root, "Accessible", 17, 25);
  add(root, "Affinity", 33, 41);
  SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
  return TRUE;
}

// ---- The folder-scope dialog

INT_PTR FolderScope::DoModal() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::ui::DialogTemplate t;
    t.title = "Folder Processing Scope";
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
    t.cx = 300;
    t.cy = 150;
    t.items = {
        {IDC_SCOPE_USE_SITE, "Button", "&Use the setting from the 'Site or Admin Group Settings' page",
         BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0, 8, 8, 284, 10},
        {IDC_SCOPE_REPLICAS, "Button",
         "Process all folders which have a replica in this site or admin group, and all mailboxes in "
         "the site or admin group",
         BS_AUTORADIOBUTTON | BS_MULTILINE, 0, 8, 22, 284, 18},
        {IDC_SCOPE_AFFINITY, "Button",
         "Process all folders, even if they are only accesible through affinity, and all mailboxes in "
         "the site or admin group",
         BS_AUTORADIOBUTTON | BS_MULTILINE, 0, 8, 44, 284, 18},
        {IDC_SCOPE_NOTE, "Static",
         "For mailboxes, these options are only relevant if 'All Mailboxes' is chosen on the previous "
         "dialog. If you select a number of mailboxes or a distribution list on the previous dialog, then "
         "Brindle will try to process those mailboxes regardless of the above setting",
         SS_LEFT, 0, 8, 70, 284, 40},
        {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 130, 126, 50, 14},
        {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 186, 126, 50, 14},
        {9, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 242, 126, 50, 14},
    };
    platform::ui::addDialogTemplate(nullptr, IDD_FOLDER_SCOPE, t);
  });
  return DataDialog::DoModal(nullptr, IDD_FOLDER_SCOPE, m_parent);
}

BOOL FolderScope::OnInitDialog() {
  // A stored value outside 0 to 2 is pulled to the nearest choice, so one button is always
  // checked; 7 would select the affinity choice.
  int value = std::clamp(*m_scope, 0, 2);
  for (int n = 0; n < 3; ++n) {
    // The loop relies on the three control ids being consecutive: 1240 + n is the button for scope
    // value n, here and in OnOK.
    CheckDlgButton(m_hWnd, IDC_SCOPE_USE_SITE + n, n == value ? BST_CHECKED : BST_UNCHECKED);
    EnableWindow(GetDlgItem(m_hWnd, IDC_SCOPE_USE_SITE + n), m_enable);
  }
  return TRUE;
}

void FolderScope::OnOK() {
  for (int n = 0; n < 3; ++n)
    if (IsDlgButtonChecked(m_hWnd, IDC_SCOPE_USE_SITE + n) == BST_CHECKED)
      *m_scope = n;
  EndDialog(m_hWnd, IDOK);
}

BOOL FolderScope::OnCommand(int id, int code) {
  // Id 9 is the Help button of the template; other commands are returned as unhandled.
  if (id != 9 || code != BN_CLICKED)
    return FALSE;
  app().WinHelp(IDD_FOLDER_SCOPE);
  return TRUE;
}
