// clientext/CompModeDlg.cpp - the compression-mode window beside the Insert File dialog

#include "clientext/CompModeDlg.h"

#include "clientext/AttachmentInfo.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtForms.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/ClientExtUiStrings.h"
#include "clientext/ClientSettings.h"
#include "clientext/ExtEntry.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/SmartMode.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace {

constexpr char kKeyInsertFileTime[] = "InsertFileTime";

// The two forms differ only by the self-extracting choice.
constexpr char kFormWithExe[] = "CompModeDlg.ui";
constexpr char kFormWithoutExe[] = "CompModeDlgNoExe.ui";

// Removes every ampersand, so "&ZIP" becomes "ZIP".
std::string withoutMnemonic(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
  return text;
}

// The word is stored as a signed integer: from 0x80000000 up it is written as a negative number,
// and a reader has to cast it back to DWORD.
void WriteInsertFileTime(DWORD word) {
  ProfileWriteInt(kUserSettingsSection, kKeyInsertFileTime, static_cast<int>(word));
}

} // namespace

CompModeDlg::CompModeDlg(CmdExtension &extension) : m_extension(extension) {}

// On success the window owns the object and deletes it when destroyed, so the caller must not. The
// address of `attachDialog` is kept, so that variable must outlive the window; it is set to null
// when the window goes.
CompModeDlg *CompModeDlg::Open(CmdExtension &extension, int templateId, HWND &attachDialog) {
  auto *dialog = new CompModeDlg(extension);
  if (!dialog->Create(templateId)) {
    delete dialog;
    return nullptr;
  }
  // Shown before it is placed: the window system settles its size when it first shows.
  ShowWindow(dialog->m_hwnd, SW_SHOWNOACTIVATE);
  dialog->SetAttachDlg(attachDialog);
  return dialog;
}

void CompModeDlg::AddTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    AddClientExtForm(IDD_COMPMODE, kFormWithExe);
    AddClientExtForm(IDD_COMPMODE_NOEXE, kFormWithoutExe);
  });
}

bool CompModeDlg::Create(int templateId) {
  AddTemplates();
  RegisterClientExtUiStrings();
  const platform::ui::DialogTemplate *found =
      platform::ui::findDialogTemplate(GetClientExtResourceModule(), templateId);
  if (!found)
    return false;
  // Topmost from the start, without moving or sizing.
  Trace(1, "PreCreateWindow");
  // Works on a copy, because the registered template is shared and const.
  platform::ui::DialogTemplate topmost = *found;
  topmost.exStyle |= WS_EX_TOPMOST;
  // If creation fails after the window exists, WM_NCDESTROY arrives inside this call. The flag
  // stops PostNcDestroy from deleting the object, which Open then does.
  m_creating = true;
  HWND made = CreateDialogIndirectParamA(GetClientExtResourceModule(), &topmost, nullptr,
                                         &CompModeDlg::DialogProc, reinterpret_cast<LPARAM>(this));
  m_creating = false;
  m_hwnd = made;
  return made != nullptr;
}

// Centres the window vertically on the attach dialog and lets a quarter of its width overlap the
// right edge. With a dialog spanning 100 to 500 across and 100 to 400 down, and an own size of 200
// by 120, x is 500 - 50 = 450 and y is 250 - 60 = 190.
void CompModeDlg::SetAttachDlg(HWND &attachDialog) {
  Trace(1, "SetAttachDlg");
  m_attachDialog = &attachDialog;
  RECT attach{}, own{};
  GetWindowRect(attachDialog, &attach);
  GetWindowRect(m_hwnd, &own);
  int width = own.right - own.left;
  int height = own.bottom - own.top;
  int x = attach.right - width / 4;
  int y = (attach.top + attach.bottom) / 2 - height / 2;
  SetWindowPos(m_hwnd, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  m_timer = SetTimer(m_hwnd, kCompModeTimer, kCompModeTimerPeriod, nullptr);
}

INT_PTR CompModeDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *self = reinterpret_cast<CompModeDlg *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    self = reinterpret_cast<CompModeDlg *>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_hwnd = hwnd;
    self->OnInitDialog();
    return TRUE;
  case WM_WINDOWPOSCHANGING: {
    // Whatever moves it, it stays above the client's windows.
    auto *pos = reinterpret_cast<WINDOWPOS *>(lParam);
    pos->hwndInsertAfter = HWND_TOPMOST;
    // With SWP_NOZORDER set, the system would ignore hwndInsertAfter.
    pos->flags &= ~SWP_NOZORDER;
    return TRUE;
  }
  case WM_COMMAND:
    if (!self)
      return FALSE;
    switch (LOWORD(wParam)) {
    // The radio buttons' control ids are the mode numbers themselves, so the id is passed on as
    // the choice.
    case kModeZip:
    case kModeSelfExtracting:
    case kModeNone:
    case kModeSmart:
      if (HIWORD(wParam) == BN_CLICKED)
        self->OnChoice(LOWORD(wParam));
      return TRUE;
    case IDCANCEL: // the system menu's Close
      DestroyWindow(hwnd);
      return TRUE;
    default: return FALSE;
    }
  case WM_TIMER:
    if (self && wParam == kCompModeTimer)
      self->OnTimer();
    return TRUE;
  case WM_NCDESTROY:
    // May delete `self`, so nothing may use it afterwards.
    if (self)
      self->PostNcDestroy();
    return TRUE;
  default: return FALSE;
  }
}

void CompModeDlg::OnInitDialog() {
  SetWindowTextA(m_hwnd, LoadClientExtString(IDS_COMPRESSION_OPTIONS).c_str());
  for (UINT id : {IDS_MODE_ZIP, IDS_MODE_EXE, IDS_MODE_NONE, IDS_MODE_SMART})
    if (HWND button = GetDlgItem(m_hwnd, static_cast<int>(id)))
      SetWindowTextA(button, withoutMnemonic(LoadClientExtString(id)).c_str());
  m_smartButton = GetDlgItem(m_hwnd, kModeSmart);
  int mode = GetCompressionMode();
  // Without a valid smart configuration a stored 204 is shown as ZIP. Only the display changes;
  // the setting is not written.
  if (!m_extension.m_smartConfiguration.valid) {
    EnableWindow(m_smartButton, FALSE);
    if (mode == kModeSmart)
      mode = kModeZip;
  }
  // A mode whose radio this template lacks (202 without the EXE choice) checks none.
  m_radio = GetDlgItem(m_hwnd, mode) ? mode : -1;
  if (m_radio != -1)
    CheckRadioButton(m_hwnd, kModeZip, kModeSmart, m_radio);
}

// The choice goes to the temporary mode and leaves CompressionMode alone. The time is set ahead by
// the hold period while the window is open; PostNcDestroy replaces it with the closing time.
void CompModeDlg::OnChoice(int mode) {
  m_radio = mode;
  SetTempCompressionMode(mode);
  WriteInsertFileTime(TimeWordNow() + kChoiceHoldSeconds);
}

// Closes the window once the attach dialog is gone or its handle variable is null. DestroyWindow
// runs PostNcDestroy before it returns, which deletes this object, so it must stay the last
// statement.
void CompModeDlg::OnTimer() {
  if (m_attachDialog && IsWindow(*m_attachDialog))
    return;
  KillTimer(m_hwnd, m_timer);
  m_timer = 0;
  DestroyWindow(m_hwnd);
}

// Runs on every way out, whether by the timer, the Close command or a failed creation. In the last
// case SetAttachDlg has not run yet, hence the null test.
void CompModeDlg::PostNcDestroy() {
  if (m_attachDialog)
    *m_attachDialog = nullptr;
  // The persistence period of the choice starts now.
  WriteInsertFileTime(TimeWordNow());
  m_hwnd = nullptr;
  if (!m_creating)
    delete this;
}
