// configurer/LogoWindow.cpp - the splash window

#include "configurer/LogoWindow.h"

#include "configurer/ConfigurerIds.h"
#include "configurer/ProgramImages.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_window.h"

namespace {

// Shows the logo in a small modeless dialog that a timer takes down again. The constructor only
// checks that the picture loads; Show creates the window, and the timer message reaches dialogProc
// only while the thread runs a message loop. The object must stay alive as long as the splash
// should be seen, since its destructor closes a window that is still open.
constexpr char kNoBitmap[] = "LogoWindow cannot load bitmap";
constexpr UINT_PTR kCloseTimer = 1;

platform::ui::DialogTemplate logoTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "logo";
  t.style = WS_POPUP | WS_BORDER | DS_CENTER;
  t.exStyle = WS_EX_TOPMOST | WS_EX_TOOLWINDOW;
  t.cx = 180;
  t.cy = 90;
  t.items = {{0, "Static", "#131", SS_ICON, 0, 0, 0, 180, 90}};
  return t;
}

} // namespace

LogoWindow::LogoWindow() {
  m_havePicture = LoadLogoPicture() != nullptr;
  if (!m_havePicture)
    Trace(0, "%s", kNoBitmap);
}

LogoWindow::~LogoWindow() {
  if (m_hWnd && IsWindow(m_hWnd))
    DestroyWindow(m_hWnd);
}

bool LogoWindow::Show() {
  if (!m_havePicture)
    return false;
  static const platform::ui::DialogTemplate logo = logoTemplate();
  m_hWnd = CreateDialogIndirectParamA(nullptr, &logo, nullptr, dialogProc,
                                      reinterpret_cast<LPARAM>(this));
  if (!m_hWnd)
    return false;
  SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ShowWindow(m_hWnd, SW_SHOW);
  SetTimer(m_hWnd, kCloseTimer, kLogoShownMs, nullptr);
  return true;
}

INT_PTR LogoWindow::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // Stores the object passed by Show, so that the static procedure can find it when the timer
    // fires.
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    return FALSE;
  }
  if (message == WM_TIMER && wParam == kCloseTimer) {
    KillTimer(hwnd, kCloseTimer);
    // Clearing the handle first keeps the destructor from using a window that is already gone.
    if (auto *self = reinterpret_cast<LogoWindow *>(GetWindowLongPtrA(hwnd, DWLP_USER)))
      self->m_hWnd = nullptr;
    DestroyWindow(hwnd);
    return TRUE;
  }
  return FALSE;
}
