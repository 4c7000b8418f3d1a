// admin/FolderDetails.cpp - the folder details dialog and its copy to subfolders

#include "admin/FolderDetails.h"

#include "admin/ProgDlg.h"
#include "admin/FolderProps.h"
#include "admin/VoskAdminApp.h"

#include "common/DirectoryNames.h"
#include "common/ExecutionTrace.h"
#include "common/FolderIterator.h"
#include "policy/StoreFolderOptions.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <mutex>
#include <strings.h>

using platform::com::ComPtr;

namespace {

constexpr ULONG kAdminLimitedTag = 0x669E000Bu;
constexpr LONG kAccessModify = 0x1;
constexpr LONG kAccessRead = 0x2;
constexpr const char* kCopyEnabled = "Set 'enabled' on all subfolders";
constexpr const char* kCopyDisabled = "Set 'disabled' on all subfolders";

VoskAdminApp& app() { return *AdminApp(); }

// The index of an option is its meaning. toFlags reads the same five positions back, so both
// functions have to change together. The fifth flag has no box in the dialog and is just carried
// through.
CompressFolderOptions toOptions(const FolderFlags& f) {
  CompressFolderOptions o;
  o.Options[0] = f.compression;
  o.Options[1] = f.onDemand;
  o.Options[2] = f.auditing;
  o.Options[3] = f.policy;
  o.Options[4] = f.fifth;
  return o;
}

// The comparison with FALSE turns any nonzero BOOL into true. The values are placed by position,
// so their order has to follow the members of FolderFlags.
FolderFlags toFlags(const CompressFolderOptions& o) {
  return {o.Options[0] != FALSE, o.Options[1] != FALSE, o.Options[2] != FALSE, o.Options[3] != FALSE,
          o.Options[4] != FALSE};
}

// Copies the requested flags of the source to every folder below the start.
class DetailsCopyToSubIterator : public FolderIterator {
public:
  // The flags, the choices and the start id are copied, while the progress dialog is held by
  // reference and must outlive the walk. The indexes of `copy` stand for compression, on-demand,
  // auditing and policy, the order in which CopyToSubfolders fills it.
  DetailsCopyToSubIterator(StoreContext* context, const FolderFlags& source, const bool copy[4],
                           const ExchangeEntryId& start, ProgDlg& progress)
      : context_(context), source_(source), start_(start), progress_(progress) {
    for (int n = 0; n < 4; ++n)
      copy_[n] = copy[n];
  }
  bool WantsWriteAccess() override { return true; }
  // The subfolder's options are read, the chosen ones replaced, and the whole set written back, so
  // the others keep the subfolder's own values. A failed read or write is remembered in
  // partlyFailed and the method still returns true.
  bool FoundFolder(LPMAPIFOLDER folder, const SString&, const SString&) override {
    LPSPropValue id = nullptr;
    // When the entry id cannot be read, the folder counts as a subfolder and is processed.
    // MAPIFreeBuffer accepts a null pointer, so `id` needs no test before it is freed.
    bool isStart = SUCCEEDED(HrGetOneProp(folder, PR_ENTRYID, &id)) && id &&
                   ExchangeEntryId(id->Value.bin.cb, id->Value.bin.lpb).IsEqual(start_);
    MAPIFreeBuffer(id);
    if (isStart)
      return true; // the folder itself was written by the dialog
    CompressFolderOptions options;
    if (!Vosk_GetFolderOptions(context_, folder, &options)) {
      partlyFailed = true;
    } else {
      FolderFlags f = toFlags(options);
      // With compression alone chosen and on in the source, a subfolder holding off, on, off, on,
      // off is written back as on, on, off, on, off.
      if (copy_[0])
        f.compression = source_.compression;
      if (copy_[1])
        f.onDemand = source_.onDemand;
      if (copy_[2])
        f.auditing = source_.auditing;
      if (copy_[3])
        f.policy = source_.policy;
      if (!Vosk_SetFolderOptions(context_, folder, toOptions(f)))
        partlyFailed = true;
    }
    ++processed;
    char text[64];
    std::snprintf(text, sizeof text, "Copying Settings - Folders Processed %d", processed);
    progress_.SetText(text);
    return true;
  }
  bool partlyFailed = false;
  int processed = 0;

private:
  StoreContext* context_;
  FolderFlags source_;
  bool copy_[4] = {};
  ExchangeEntryId start_;
  ProgDlg& progress_;
};

// The on-demand, auditing and policy boxes sit in a row of 10 by 10 squares, 12 units apart and
// without tab stops, and OnInitDialog hides them. They still exist as controls, so the code can
// set and read their ticks.
platform::ui::DialogTemplate detailsTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Folder Details";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 300;
  t.cy = 190;
  t.items = {
      {IDC_DETAILS_PATH, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 8, 6, 284, 10},
      {IDC_DETAILS_REPLICATION, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 8, 20, 284, 10},
      {IDC_DETAILS_ACCESS, "Static", "", SS_LEFT, 0, 8, 34, 284, 10},
      {0, "Button", "Compression", BS_GROUPBOX, 0, 6, 48, 288, 70},
      {IDC_DETAILS_FOLDER_COMPRESSION, "Button", "Enabled for folder", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 12, 60,
       120, 10},
      {IDC_DETAILS_MAILBOX_COMPRESSION, "Button", "Enabled for mailbox", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 150,
       60, 120, 10},
      {IDC_DETAILS_COPY_COMPRESSION, "Button", kCopyDisabled, BS_AUTOCHECKBOX | WS_TABSTOP, 0, 12, 74, 200, 10},
      {IDC_DETAILS_FOLDER_ON_DEMAND, "Button", "Enabled for folder", BS_AUTOCHECKBOX, 0, 12, 88, 10, 10},
      {IDC_DETAILS_MAILBOX_ON_DEMAND, "Button", "Enabled for mailbox", BS_AUTOCHECKBOX, 0, 24, 88, 10, 10},
      {IDC_DETAILS_COPY_ON_DEMAND, "Button", kCopyDisabled, BS_AUTOCHECKBOX, 0, 36, 88, 10, 10},
      {IDC_DETAILS_FOLDER_AUDITING, "Button", "Enabled for folder", BS_AUTOCHECKBOX, 0, 48, 88, 10, 10},
      {IDC_DETAILS_MAILBOX_AUDITING, "Button", "Enabled for mailbox", BS_AUTOCHECKBOX, 0, 60, 88, 10, 10},
      {IDC_DETAILS_COPY_AUDITING, "Button", kCopyDisabled, BS_AUTOCHECKBOX, 0, 72, 88, 10, 10},
      {IDC_DETAILS_FOLDER_POLICY, "Button", "Enabled for folder", BS_AUTOCHECKBOX, 0, 84, 88, 10, 10},
      {IDC_DETAILS_MAILBOX_COLLECTION, "Button", "Enabled for mailbox", BS_AUTOCHECKBOX, 0, 96, 88, 10, 10},
      {IDC_DETAILS_COPY_POLICY, "Button", kCopyDisabled, BS_AUTOCHECKBOX, 0, 108, 88, 10, 10},
      {IDC_DETAILS_NOTE, "Static", "", SS_LEFT, 0, 8, 124, 284, 36},
      {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 128, 168, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 184, 168, 50, 14},
      {9, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 240, 168, 50, 14},
  };
  return t;
}

} // namespace

FolderDetails::FolderDetails(HWND parent, std::string path, StoreContext* context, LPMDB store,
                             FolderTreeItem& item, int category)
    : m_parent(parent), m_path(std::move(path)), m_context(context), m_store(store), m_item(item),
      m_category(category) {}

INT_PTR FolderDetails::DoModal(HWND parent) {
  // The template is registered once per process, when the first such dialog opens; later ones find
  // it under the same id. A null `parent` falls back to the one given at construction.
  static std::once_flag once;
  std::call_once(once, [] { platform::ui::addDialogTemplate(nullptr, IDD_FOLDER_DETAILS, detailsTemplate()); });
  return DataDialog::DoModal(nullptr, IDD_FOLDER_DETAILS, parent ? parent : m_parent);
}

bool FolderDetails::Checked(int id) const { return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED; }

// Opens the folder afresh on each call, so OnOK sees the stored options as they are then, not as
// they were when the dialog opened. A folder that cannot be opened or read gives default flags.
FolderFlags FolderDetails::ReadFolderFlags() {
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_store, m_item.entryId, 0, folder);
  CompressFolderOptions options;
  if (FAILED(hr)) {
    Trace(1, "GetOptionsForFolder:OpenEntry returned %x", static_cast<unsigned>(hr));
    return {};
  }
  if (!Vosk_GetFolderOptions(m_context, folder.get(), &options))
    return {};
  return toFlags(options);
}

// Needs m_siteDN, which OnInitDialog reads beforehand. The server is compared first, then the
// site, both without regard to case: another server in the same site gives a text with the
// server's name, another site one with the site's name taken from its DN.
std::string FolderDetails::ReplicationText() {
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_store, m_item.entryId, 0, folder);
  if (FAILED(hr)) {
    Trace(1, "FolderDetails::GetHomeServer:OpenEntry returned %x", static_cast<unsigned>(hr));
    return "Unknown";
  }
  SString server, site;
  if (!Vosk_GetHomeServer(app().AddressBook(), folder.get(), server, site, app().m_exchange2000))
    return "Unknown";
  if (strcasecmp(server.c_str(), app().m_currentServer.c_str()) == 0)
    return "Folder homed on this server";
  char text[600];
  if (strcasecmp(site.c_str(), m_siteDN.c_str()) != 0) {
    SString organisation, siteName;
    SiteDnToOrgSite(site, organisation, siteName);
    std::snprintf(text, sizeof text,
                  "Folder homed on the site or admin group called '%s' but replicated to this site or admin group",
                  siteName.c_str());
    // A side effect beyond the text: the item's kind changes when the folder's home is in another
    // site.
    m_item.kind = kFolderAccessible;
    return text;
  }
  std::snprintf(text, sizeof text, "Folder homed on server '%s' in this site or admin group", server.c_str());
  return text;
}

// MAPI_BEST_ACCESS lets the open succeed with less than full rights, and PR_ACCESS then tells what
// was granted. Read is tested before modify: 0x3 gives "Read/write", 0x2 gives a read-only text,
// and 0x1 alone gives "Unreadable".
std::string FolderDetails::AccessText() {
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_store, m_item.entryId, MAPI_BEST_ACCESS, folder);
  if (FAILED(hr)) {
    Trace(1, "GetFolderAccess:OpenEntry returned %x", static_cast<unsigned>(hr));
    return "Unreadable";
  }
  LONG access = 0, level = 0;
  if (!ReadLongProp(folder.get(), PR_ACCESS, access) || !ReadLongProp(folder.get(), PR_ACCESS_LEVEL, level)) {
    Trace(1, "GetFolderAccess:Get failed");
    return "Unreadable";
  }
  Trace(1, "GetFolderAccess:Got access=0x%x, access level=%d", static_cast<unsigned>(access), static_cast<int>(level));
  if (!(access & kAccessRead))
    return "Unreadable";
  if (access & kAccessModify)
    return "Read/write";
  // A public folder homed in another site may get a fuller reason for being read-only. When the
  // home server cannot be found, the plain text is returned.
  if (m_category == 0) {
    SString server, site;
    if (Vosk_GetHomeServer(app().AddressBook(), folder.get(), server, site, app().m_exchange2000) &&
        strcasecmp(site.c_str(), m_siteDN.c_str()) != 0) {
      LONG limited = 0;
      if (!ReadLongProp(folder.get(), kAdminLimitedTag, limited))
        Trace(1, "GetFolderAccess:Get for site failed");
      else if (limited)
        return "Read only since administration limited to home site or admin group";
    }
  }
  return "Read only";
}

// The order of the steps matters: the site DN comes before the replication and access texts, the
// access text before m_readOnly, and the ticks before UpdateEnabling and UpdateCopyTexts, which
// read them.
BOOL FolderDetails::OnInitDialog() {
  VoskAdminApp& a = app();
  for (int hidden : {IDC_DETAILS_FOLDER_ON_DEMAND, IDC_DETAILS_MAILBOX_ON_DEMAND, IDC_DETAILS_COPY_ON_DEMAND,
                     IDC_DETAILS_FOLDER_AUDITING, IDC_DETAILS_MAILBOX_AUDITING, IDC_DETAILS_COPY_AUDITING,
                     IDC_DETAILS_FOLDER_POLICY, IDC_DETAILS_MAILBOX_COLLECTION, IDC_DETAILS_COPY_POLICY})
    ShowWindow(GetDlgItem(m_hWnd, hidden), SW_HIDE);
  m_siteDN = a.ReadINIString("Server", "SiteDN");
  m_flags = ReadFolderFlags();
  const std::string mailboxName = m_item.mailbox ? m_item.mailbox->GetName() : std::string();
  std::string path, replication, note;
  // Category 1 is a whole mailbox and 2 a folder inside one; any other value is handled as a
  // public folder, the one case that needs a look at the home server.
  if (m_category == 1) {
    path = "Mailbox '" + mailboxName + "'";
    replication = "Folder only in this site or admin group";
    note = "Mailbox settings apply to the whole mailbox. The folder settings here can only be used with the "
           "'Set on all subfolders' options.";
  } else if (m_category == 2) {
    path = "'" + m_path + "' in mailbox '" + mailboxName + "'";
    replication = "Folder only in this site or admin group";
    note = "Mailbox settings apply to the whole mailbox. If an option is disabled for the mailbox, it then "
           "won't apply to any folder in the mailbox";
  } else {
    path = m_path;
    note = "The 'Enabled for mailbox' settings options should be ignored for public folders.";
    replication = ReplicationText();
  }
  SetDlgItemTextA(m_hWnd, IDC_DETAILS_PATH, path.c_str());
  SetDlgItemTextA(m_hWnd, IDC_DETAILS_REPLICATION, replication.c_str());
  SetDlgItemTextA(m_hWnd, IDC_DETAILS_NOTE, note.c_str());
  std::string access = AccessText();
  SetDlgItemTextA(m_hWnd, IDC_DETAILS_ACCESS, access.c_str());
  // Compares the display text itself, so rewording "Read/write" in AccessText without changing it
  // here would make the dialog treat writable folders as read-only.
  m_readOnly = access != "Read/write";

  const bool comp = a.m_access.compression > kNoAccess;
  const bool policy = a.m_access.policy > kNoAccess;
  // A flag that is set still shows as unticked when the admin has no access to that option.
  // CheckDlgButton sends no BN_CLICKED, so filling the boxes does not set m_folderChanged or
  // m_mailboxChanged.
  CheckDlgButton(m_hWnd, IDC_DETAILS_FOLDER_COMPRESSION, m_flags.compression && comp);
  CheckDlgButton(m_hWnd, IDC_DETAILS_FOLDER_ON_DEMAND, m_category == 0 && m_flags.onDemand && comp);
  CheckDlgButton(m_hWnd, IDC_DETAILS_FOLDER_AUDITING, m_flags.auditing);
  CheckDlgButton(m_hWnd, IDC_DETAILS_FOLDER_POLICY, m_flags.policy && policy);
  if (m_category != 0 && m_item.mailbox) {
    int word = m_item.mailbox->Options;
    CheckDlgButton(m_hWnd, IDC_DETAILS_MAILBOX_COMPRESSION, (word & kMailboxCompressionBit) && comp);
    CheckDlgButton(m_hWnd, IDC_DETAILS_MAILBOX_AUDITING, (word & kMailboxAuditingBit) != 0);
    CheckDlgButton(m_hWnd, IDC_DETAILS_MAILBOX_COLLECTION, (word & kMailboxCollectionBit) != 0);
    CheckDlgButton(m_hWnd, IDC_DETAILS_MAILBOX_ON_DEMAND, BST_UNCHECKED);
    EnableWindow(GetDlgItem(m_hWnd, IDC_DETAILS_MAILBOX_COMPRESSION), comp);
    EnableWindow(GetDlgItem(m_hWnd, IDC_DETAILS_MAILBOX_AUDITING), TRUE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_DETAILS_MAILBOX_COLLECTION), TRUE);
    EnableWindow(GetDlgItem(m_hWnd, IDC_DETAILS_MAILBOX_ON_DEMAND), FALSE);
  } else {
    for (int id : {IDC_DETAILS_MAILBOX_COMPRESSION, IDC_DETAILS_MAILBOX_ON_DEMAND, IDC_DETAILS_MAILBOX_AUDITING,
                   IDC_DETAILS_MAILBOX_COLLECTION})
      EnableWindow(GetDlgItem(m_hWnd, id), FALSE);
  }
  UpdateEnabling();
  UpdateCopyTexts();
  return TRUE;
}

void FolderDetails::UpdateEnabling() {
  const bool comp = app().m_access.compression > kNoAccess;
  const bool policy = app().m_access.policy > kNoAccess;
  auto pair = [&](int box, int copy, bool on) {
    EnableWindow(GetDlgItem(m_hWnd, box), on);
    EnableWindow(GetDlgItem(m_hWnd, copy), on);
  };
  // A writable public folder depends on the admin's access rights alone. A read-only one goes on
  // to the lines below, where m_readOnly or a plain false disables all four pairs.
  if (m_category == 0 && !m_readOnly) {
    pair(IDC_DETAILS_FOLDER_COMPRESSION, IDC_DETAILS_COPY_COMPRESSION, comp);
    pair(IDC_DETAILS_FOLDER_ON_DEMAND, IDC_DETAILS_COPY_ON_DEMAND, comp);
    pair(IDC_DETAILS_FOLDER_AUDITING, IDC_DETAILS_COPY_AUDITING, true);
    pair(IDC_DETAILS_FOLDER_POLICY, IDC_DETAILS_COPY_POLICY, policy);
    return;
  }
  pair(IDC_DETAILS_FOLDER_AUDITING, IDC_DETAILS_COPY_AUDITING,
       Checked(IDC_DETAILS_MAILBOX_AUDITING) && !m_readOnly);
  pair(IDC_DETAILS_FOLDER_ON_DEMAND, IDC_DETAILS_COPY_ON_DEMAND, false);
  // In a mailbox the folder setting can be changed just while the mailbox setting is ticked. With
  // compression access and a writable folder, unticking "Enabled for mailbox" greys out the folder
  // box and its copy box at once. The policy pair below does not look at a mailbox box.
  pair(IDC_DETAILS_FOLDER_COMPRESSION, IDC_DETAILS_COPY_COMPRESSION,
       Checked(IDC_DETAILS_MAILBOX_COMPRESSION) && !m_readOnly && comp);
  pair(IDC_DETAILS_FOLDER_POLICY, IDC_DETAILS_COPY_POLICY, !m_readOnly && policy);
}

// A copy hands on whatever the folder box holds, off as well as on, so the label of the copy box
// has to follow that tick.
void FolderDetails::UpdateCopyTexts() {
  const std::pair<int, int> pairs[] = {{IDC_DETAILS_FOLDER_COMPRESSION, IDC_DETAILS_COPY_COMPRESSION},
                                       {IDC_DETAILS_FOLDER_ON_DEMAND, IDC_DETAILS_COPY_ON_DEMAND},
                                       {IDC_DETAILS_FOLDER_AUDITING, IDC_DETAILS_COPY_AUDITING},
                                       {IDC_DETAILS_FOLDER_POLICY, IDC_DETAILS_COPY_POLICY}};
  for (const auto& [box, copy] : pairs)
    SetDlgItemTextA(m_hWnd, copy, Checked(box) ? kCopyEnabled : kCopyDisabled);
}

// The boxes are automatic, so a click has already changed the tick when this runs and the updates
// below see the new state. A box clicked twice, and so back at its first value, still counts as
// changed.
BOOL FolderDetails::OnCommand(int id, int code) {
  if (code != BN_CLICKED)
    return FALSE;
  switch (id) {
  case IDC_DETAILS_FOLDER_COMPRESSION:
  case IDC_DETAILS_FOLDER_ON_DEMAND:
  case IDC_DETAILS_FOLDER_AUDITING:
  case IDC_DETAILS_FOLDER_POLICY: m_folderChanged = true; break;
  case IDC_DETAILS_MAILBOX_COMPRESSION:
  case IDC_DETAILS_MAILBOX_AUDITING:
  case IDC_DETAILS_MAILBOX_COLLECTION: m_mailboxChanged = true; break;
  // These boxes mark nothing as changed. OnOK reads the copy boxes directly, so a copy can run
  // without the folder itself being written.
  case IDC_DETAILS_MAILBOX_ON_DEMAND:
  case IDC_DETAILS_COPY_COMPRESSION:
  case IDC_DETAILS_COPY_ON_DEMAND:
  case IDC_DETAILS_COPY_AUDITING:
  case IDC_DETAILS_COPY_POLICY: break;
  case 9: app().WinHelp(IDD_FOLDER_DETAILS); return TRUE;
  default: return FALSE;
  }
  UpdateEnabling();
  UpdateCopyTexts();
  return TRUE;
}

// Works in a fixed order: the mailbox word, the folder itself, then the subfolders once the admin
// has agreed. A failed write of the folder is told in a message, and the dialog still closes with
// IDOK.
void FolderDetails::OnOK() {
  m_result = kDetailsNothing;
  // The stored flags are read again and compression alone is taken from its box, as the other
  // folder boxes are hidden. With off, on, on, off, off stored and the box ticked, the set becomes
  // on, on, on, off, off; it is what the folder gets and what a copy starts from.
  FolderFlags flags = ReadFolderFlags();
  flags.compression = Checked(IDC_DETAILS_FOLDER_COMPRESSION);
  if (m_mailboxChanged && m_item.mailbox) {
    // Only the bits the boxes stand for; on-demand and the fifth flag stay as they were.
    int word = m_item.mailbox->Options & ~(kMailboxCompressionBit | kMailboxCollectionBit | kMailboxAuditingBit);
    word |= Checked(IDC_DETAILS_MAILBOX_COMPRESSION) ? kMailboxCompressionBit : 0;
    word |= Checked(IDC_DETAILS_MAILBOX_COLLECTION) ? kMailboxCollectionBit : 0;
    word |= Checked(IDC_DETAILS_MAILBOX_AUDITING) ? kMailboxAuditingBit : 0;
    m_item.mailbox->Options = word;
  }
  if (m_folderChanged) {
    ComPtr<IMAPIFolder> folder;
    HRESULT hr = OpenStoreFolder(m_store, m_item.entryId, MAPI_BEST_ACCESS | MAPI_MODIFY, folder);
    if (FAILED(hr))
      Trace(1, "SetOptionsForFolder:OpenEntry returned %x", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr) && Vosk_SetFolderOptions(m_context, folder.get(), toOptions(flags)))
      m_result = kDetailsFlagsWritten;
    else
      app().ShowMessage(0, TRUE, "%s", kUnableToWriteFolder);
  }
  bool anyCopy = Checked(IDC_DETAILS_COPY_COMPRESSION) || Checked(IDC_DETAILS_COPY_ON_DEMAND) ||
                 Checked(IDC_DETAILS_COPY_AUDITING) || Checked(IDC_DETAILS_COPY_POLICY);
  if (anyCopy && MessageBoxA(m_hWnd, kCopyQuestion, kAdminAppName, MB_YESNO | MB_ICONQUESTION) == IDYES) {
    CopyToSubfolders(flags);
    m_result = kDetailsCopied;
  }
  EndDialog(m_hWnd, IDOK);
}

void FolderDetails::CopyToSubfolders(const FolderFlags& source) {
  const bool copy[4] = {Checked(IDC_DETAILS_COPY_COMPRESSION), Checked(IDC_DETAILS_COPY_ON_DEMAND),
                        Checked(IDC_DETAILS_COPY_AUDITING), Checked(IDC_DETAILS_COPY_POLICY)};
  ComPtr<IMAPIFolder> folder;
  HRESULT hr = OpenStoreFolder(m_store, m_item.entryId, MAPI_BEST_ACCESS | MAPI_MODIFY, folder);
  if (FAILED(hr)) {
    Trace(1, "CopyOptionsToSub:OpenEntry returned %x", static_cast<unsigned>(hr));
    return;
  }
  // Declared outside the block so that the outcome survives the progress dialog, which is
  // destroyed before the closing message appears.
  bool partlyFailed = false;
  {
    ProgDlg progress(m_hWnd, "Copying Settings: Please Wait", FALSE, 10);
    DetailsCopyToSubIterator walk(m_context, source, copy, m_item.entryId, progress);
    walk.SetLdapPort(app().ReadINIInt("Settings", "LDAPPort", kDefaultLdapPort));
    progress.Run([&] { walk.IterateFromFolder(app().AdminStore().Session(), folder.get(), SString(), m_store); });
    // Either kind of failure counts: options that could not be read or written, or folders the
    // walk itself failed on.
    partlyFailed = walk.partlyFailed || walk.GetFolderFailures() > 0;
  }
  app().ShowMessage(0, TRUE, "%s", partlyFailed ? kCopyPartlyFailed : kCopyDone);
}
