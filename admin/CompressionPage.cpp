// admin/CompressionPage.cpp - the compression settings page

#include "admin/CompressionPage.h"

#include "admin/CheckServer.h"
#include "admin/CompressionDialogs.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_edit.h"
#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"
#include "platform/win/profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The comma is missing from this set because it separates the entries of the list. The dot and the
// blank are in it, so "zip, .exe" becomes "zip,exe".
constexpr const char* kBannedCharacters = "/\\*:?\"<>|. ";
constexpr const char* kClientSection = "Settings";
constexpr int kClientValueLength = 1024;
// Serves both as the spin control's upper bound and as the limit LeavePage checks. The spin range
// does not stop a larger number from being typed, so both uses are needed.
constexpr int kMaxMessageAge = 1000;

// A path whose attributes cannot be read counts as missing, whatever the cause, so a folder that
// refuses access looks the same here as one that is not there.
bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The buffer is made full length first and then cut to the count the call returns, which leaves
// out the closing zero. A missing key gives `fallback`; a value longer than 1023 characters is
// cut.
std::string readClient(const std::string& file, const char* key, const char* fallback) {
  std::string buffer(kClientValueLength, '\0');
  DWORD n = GetPrivateProfileStringA(kClientSection, key, fallback, buffer.data(),
                                     kClientValueLength, file.c_str());
  buffer.resize(n);
  return buffer;
}

} // namespace

std::string StripBannedCharacters(const std::string& text) {
  std::string kept;
  for (char c : text)
    if (!std::strchr(kBannedCharacters, c))
      kept += c;
  return kept;
}

namespace {

// How many banned characters stand before the edit's caret.
DWORD bannedBefore(const std::string& text, DWORD caret) {
  // The caret counts the edit's characters (UTF-16 units); the text is UTF-8.
  DWORD units = 0, banned = 0;
  // Continuation bytes add nothing, and a lead byte of F0 or above counts two units, because such
  // a character is a surrogate pair in UTF-16. With "ZIP,.Y" and the caret at 5, the loop ends
  // just after the dot with one banned character counted, so the caret belongs at 4.
  for (size_t i = 0; i < text.size() && units < caret; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80)
      continue;
    units += byte >= 0xF0 ? 2 : 1;
    if (std::strchr(kBannedCharacters, text[i]))
      ++banned;
  }
  return banned;
}

} // namespace

const platform::ui::DialogTemplate* CompressionPage::Template() {
  // Built on the first call and kept for the life of the process, so the returned pointer stays
  // valid.
  static const platform::ui::DialogTemplate dialog = [] {
    platform::ui::DialogTemplate t;
    t.title = "Compression Settings";
    t.style = WS_CHILD;
    t.cx = 300;
    t.cy = 200;
    // The order of the items matters. UDS_AUTOBUDDY ties the spin control to the control just
    // before it, so it must directly follow the message age edit. The two radio buttons must stay
    // together, with WS_GROUP on the first and on the button after them, or DDX_Radio would see a
    // different group.
    t.items = {
        {IDC_CONFIGURE_WHAT, "Button", "&Configure what to compress", BS_PUSHBUTTON | WS_TABSTOP, 0, 10, 10,
         130, 14},
        {0, "Static", "Only compress messages older than (days):", SS_LEFT, 0, 10, 36, 200, 10},
        {IDC_MESSAGE_AGE, "Edit", "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 0, 215, 34, 40, 12},
        {IDC_MESSAGE_AGE_SPIN, UPDOWN_CLASSA, "", UDS_SETBUDDYINT | UDS_AUTOBUDDY | UDS_ALIGNRIGHT, 0, 255,
         34, 10, 12},
        {0, "Static", "Do not compress attachments smaller than (KB):", SS_LEFT, 0, 10, 56, 200, 10},
        {IDC_MIN_SIZE, "Edit", "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 0, 215, 54, 50, 12},
        {0, "Static", "Never compress these extensions (comma separated):", SS_LEFT, 0, 10, 76, 200, 10},
        {IDC_BANNED_EXTENSIONS, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 10, 88, 205, 12},
        {IDC_HOW_ZIP, "Button", "To a &ZIP file", BS_AUTORADIOBUTTON | WS_GROUP, 0, 10, 108, 100, 10},
        {IDC_HOW_EXE, "Button", "To an &EXE file if appropriate", BS_AUTORADIOBUTTON, 0, 115, 108, 120, 10},
        {IDC_CONFIGURE_SIS, "Button", "Configure &SIS settings", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, 0,
         10, 126, 130, 14},
        {IDC_SET_TEMP_FOLDER, "Button", "Set temporary directory", BS_PUSHBUTTON, 0, 150, 126, 100, 14},
        {IDC_COMPRESSION_MESSAGE, "Static", "", SS_LEFT, 0, 10, 150, 280, 10},
    };
    return t;
  }();
  return &dialog;
}

BOOL CompressionPage::OnInitDialog() {
  for (int hidden : {IDC_HOW_ZIP, IDC_HOW_EXE, IDC_SET_TEMP_FOLDER})
    ShowWindow(GetDlgItem(m_hWnd, hidden), SW_HIDE);
  return DataPropertyPage::OnInitDialog();
}

void CompressionPage::ReadValues() {
  VoskAdminApp* app = AdminApp();
  CompressionSettings& v = m_values;
  // Starting from a fresh struct drops whatever an earlier activation left. It also puts `banned`
  // and `minSize` at their defaults, which stand unless OnSetActive then finds the client file and
  // reads them from it.
  v = CompressionSettings{};
  v.whatFolders = app->ReadINIInt(kCompressionSection, "CompressWhatFolders", 1);
  v.folderRoot = app->ReadINIString(kCompressionSection, "CompressWhatFolderRoot");
  v.folderRootId = app->ReadINIString(kCompressionSection, "CompressWhatFolderRootID");
  v.whatMailboxes = app->ReadINIInt(kCompressionSection, "CompressWhatMBoxes", 0);
  v.whatPsts = app->ReadINIInt(kCompressionSection, "CompressWhatPSTs", 0);
  v.includeDeleted = app->ReadINIInt(kCompressionSection, "CompressWhatIncludeDeleted", 0);
  v.howExe = app->ReadINIInt(kCompressionSection, "CompressHowEXE", 0);
  v.messageAge = app->ReadINIString(kCompressionSection, "CompressMessageAge");
  v.sisCount = app->ReadINIInt(kCompressionSection, "SISCount", 3);
  v.sisAge = app->ReadINIInt(kCompressionSection, "SISAge", 90);
}

// Reloads everything from the two settings files, so unsaved values do not survive an activation.
// m_editable starts from the admin's access right and can only be lowered by the folder and file
// checks that follow.
BOOL CompressionPage::OnSetActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return DataPropertyPage::OnSetActive();
  Trace(1, "CompressionPage::OnSetActive in");
  // Lets OnApply tell a page that has been shown from one whose members still hold their initial
  // values.
  m_activated = true;
  ReadValues();
  m_editable = app->m_access.compression == kReadWrite;

  char folder[512];
  std::snprintf(folder, sizeof folder, kClientSettingsFolderFormat, app->m_currentServer.c_str());
  m_clientFile = std::string(folder) + kClientSettingsFileName;
  if (!exists(folder)) {
    std::string share = "\\\\" + app->m_currentServer + "\\" + kAddinsShare;
    if (!CreateFolderLikeShare(share, folder)) {
      app->ShowMessage(0, TRUE, "You cannot create directory '%s' so you cannot set or save these settings",
                       folder);
      m_editable = false;
    }
  }
  bool clientFile = exists(m_clientFile);
  // The folder is tested again because it may just have been created. If creating it failed, this
  // test is false and the admin sees one message, not two.
  if (exists(folder) && !clientFile) {
    app->ShowMessage(0, TRUE, "You do not have permission to change these settings");
    m_editable = false;
  }
  if (clientFile) {
    m_values.banned = readClient(m_clientFile, "BannedExtensions", kDefaultBanned);
    m_values.minSize = readClient(m_clientFile, "MinSizeToCompress", "0");
  }
  // The snapshot is taken before the controls are filled, and LeavePage compares against it to
  // find what changed.
  m_read = m_values;

  for (int id : {IDC_HOW_ZIP, IDC_HOW_EXE, IDC_BANNED_EXTENSIONS, IDC_MIN_SIZE, IDC_MESSAGE_AGE})
    EnableWindow(GetDlgItem(m_hWnd, id), m_editable);
  // This button stays usable on a read-only page, so the choices can still be looked at; LeavePage
  // checks the access right before it writes them.
  EnableWindow(GetDlgItem(m_hWnd, IDC_CONFIGURE_WHAT), TRUE);
  SetDlgItemTextA(m_hWnd, IDC_COMPRESSION_MESSAGE, "");
  // The lower bound goes in wParam and the upper in lParam, giving 0 to 1000.
  SendMessageA(GetDlgItem(m_hWnd, IDC_MESSAGE_AGE_SPIN), UDM_SETRANGE32, 0, kMaxMessageAge);
  UpdateData(FALSE);
  return DataPropertyPage::OnSetActive();
}

void CompressionPage::DoDataExchange(CDataExchange* dx) {
  // The radio index works on a local copy, so a choice read back from the controls never reaches
  // m_values.howExe.
  int exe = m_values.howExe ? 1 : 0;
  DDX_Radio(dx, IDC_HOW_ZIP, exe);
  DDX_Text(dx, IDC_MIN_SIZE, m_values.minSize);
  DDX_Text(dx, IDC_BANNED_EXTENSIONS, m_values.banned);
  DDX_Text(dx, IDC_MESSAGE_AGE, m_values.messageAge);
}

void CompressionPage::OnBannedChanged() {
  // Setting the cleaned text below makes the edit send EN_CHANGE again, which leads straight back
  // here. The flag ends that nested call at once.
  if (m_filtering)
    return;
  char text[1024] = {};
  GetDlgItemTextA(m_hWnd, IDC_BANNED_EXTENSIONS, text, sizeof text);
  std::string kept = StripBannedCharacters(text);
  // Leaving clean text alone matters, since setting it on every keystroke would disturb the caret
  // and the selection.
  if (kept == text)
    return;
  HWND edit = GetDlgItem(m_hWnd, IDC_BANNED_EXTENSIONS);
  DWORD caret = 0;
  // Only the end of the selection is asked for. It must be read before the text is replaced,
  // because that resets it.
  SendMessageA(edit, EM_GETSEL, 0, reinterpret_cast<LPARAM>(&caret));
  // Pasted text is cleaned as well as typed text: the whole text, every change.
  m_filtering = true;
  SetDlgItemTextA(m_hWnd, IDC_BANNED_EXTENSIONS, kept.c_str());
  m_filtering = false;
  // The caret goes back where the removed character stood, not to the end.
  WPARAM at = static_cast<WPARAM>(caret - bannedBefore(text, caret));
  SendMessageA(edit, EM_SETSEL, at, static_cast<LPARAM>(at));
}

// Takes the controls into m_values, checks them, then writes the differences from m_read. False
// means that the values were refused or a write failed, and both callers pass that on as FALSE.
bool CompressionPage::LeavePage() {
  Trace(1, "CompressionPage::OnKillActive in");
  VoskAdminApp* app = AdminApp();
  if (!UpdateData(TRUE))
    return false;
  CompressionSettings& v = m_values;
  // An emptied edit means zero. A message age key that was missing also reads as empty, so it
  // differs from "0" here and is written on the first leave.
  if (v.messageAge.empty())
    v.messageAge = "0";
  if (v.minSize.empty())
    v.minSize = "0";
  char* end = nullptr;
  long age = std::strtol(v.messageAge.c_str(), &end, 10);
  // The end pointer must reach the closing zero, so "12x" is refused although strtol gives 12. A
  // number too big for long comes back as the largest long and fails the upper limit.
  if (*end != 0 || age < 0 || age > kMaxMessageAge) {
    app->ShowMessage(0, TRUE, "Please enter a message age between 0 and %d days", kMaxMessageAge);
    return false;
  }
  // The EXE choice is always cleared, and a stored value other than 0 is put back to 0 below.
  v.howExe = 0;
  bool written = true;
  // In these helpers the write stands before `&& written`, so one failed key does not stop the
  // later ones from being tried, while the failure is still remembered.
  auto writeInt = [&](const char* key, int value, int before) {
    if (value != before)
      written = app->WriteINIInt(kCompressionSection, key, value) && written;
  };
  auto writeText = [&](const char* key, const std::string& value, const std::string& before) {
    if (value != before)
      written = app->WriteINIString(kCompressionSection, key, value.c_str()) && written;
  };
  const CompressionSettings& r = m_read;
  // Only what the admin may write, and only what changed: a page the admin may not
  // change writes nothing, and makes no file.
  if (app->m_access.compression == kReadWrite) {
    writeInt("CompressWhatFolders", v.whatFolders, r.whatFolders);
    writeInt("CompressWhatMBoxes", v.whatMailboxes, r.whatMailboxes);
    writeInt("CompressWhatPSTs", v.whatPsts, r.whatPsts);
    writeText("CompressWhatFolderRoot", v.folderRoot, r.folderRoot);
    writeInt("CompressHowEXE", 0, r.howExe);
    writeText("CompressWhatFolderRootID", v.folderRootId, r.folderRootId);
    writeInt("CompressWhatIncludeDeleted", v.includeDeleted, r.includeDeleted);
    writeText("CompressMessageAge", v.messageAge, r.messageAge);
    writeInt("SISCount", v.sisCount, r.sisCount);
    writeInt("SISAge", v.sisAge, r.sisAge);
  }
  // The client file has its own condition: m_editable is also false when that file is missing,
  // even if the admin may write the Compression section.
  if (m_editable) {
    auto writeClient = [&](const char* key, const std::string& value, const std::string& before) {
      if (value != before)
        written = WritePrivateProfileStringA(kClientSection, key, value.c_str(), m_clientFile.c_str()) &&
                  written;
    };
    writeClient("BannedExtensions", v.banned, r.banned);
    writeClient("MinSizeToCompress", v.minSize, r.minSize);
  }
  // m_read is left as it was, so the next attempt writes all the changed keys again, including
  // those that succeeded this time.
  if (!written) {
    app->ShowMessage(0, TRUE, "The compression settings could not all be saved");
    return false;
  }
  // What was just saved becomes the new basis, so an OnApply that follows OnKillActive finds no
  // difference and writes nothing.
  m_read = v;
  return true;
}

BOOL CompressionPage::OnKillActive() {
  VoskAdminApp* app = AdminApp();
  if (!app || app->m_tabRebuild)
    return TRUE;
  return LeavePage() ? TRUE : FALSE;
}

BOOL CompressionPage::OnApply() {
  // Without the m_activated test, a page that was never shown would be checked and saved from
  // values that were never read.
  if (m_activated && AdminApp() && !AdminApp()->m_tabRebuild)
    return LeavePage() ? TRUE : FALSE;
  return TRUE;
}

void CompressionPage::OnConfigureWhat() {
  // Brings the page's pending edits into m_values before the dialog copies it.
  UpdateData(TRUE);
  CCompressWhat dialog(m_values);
  if (AdminApp()->SafeDoModal([&](HWND parent) { return dialog.DoModal(parent); }) != IDOK)
    return;
  // The fields are copied one by one, so the dialog's copy cannot touch the page's other values.
  // Nothing is written yet; that happens in LeavePage.
  const CompressionSettings& chosen = dialog.Values();
  m_values.whatFolders = chosen.whatFolders;
  m_values.whatMailboxes = chosen.whatMailboxes;
  m_values.whatPsts = chosen.whatPsts;
  m_values.folderRoot = chosen.folderRoot;
  m_values.folderRootId = chosen.folderRootId;
  // Confirming the dialog always clears this, so a stored 1 is written back as 0 when the page is
  // left.
  m_values.includeDeleted = 0;
}

// The dialog works on its own two numbers, so Cancel leaves m_values untouched and OK changes only
// what LeavePage will later compare and write.
void CompressionPage::OnConfigureSis() {
  CompressionSISDialog dialog(m_values.sisCount, m_values.sisAge);
  if (AdminApp()->SafeDoModal([&](HWND parent) { return dialog.DoModal(parent); }) != IDOK)
    return;
  m_values.sisCount = dialog.Count();
  m_values.sisAge = dialog.Age();
}

BOOL CompressionPage::OnCommand(int id, int code) {
  switch (id) {
  case IDC_BANNED_EXTENSIONS:
    if (code == EN_CHANGE)
      OnBannedChanged();
    return TRUE;
  case IDC_CONFIGURE_WHAT: OnConfigureWhat(); return TRUE;
  case IDC_CONFIGURE_SIS: OnConfigureSis(); return TRUE;
  case IDC_SET_TEMP_FOLDER: {
    CSetTempFolder dialog;
    // The result is not needed, because this dialog edits a setting that m_values does not hold.
    AdminApp()->SafeDoModal([&](HWND parent) { return dialog.DoModal(parent); });
    return TRUE;
  }
  default: return FALSE;
  }
}
