// admin/LogoWindow.cpp - the splash window

#include "admin/LogoWindow.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_window.h"

#include "resources/icons/icon_images.h"

#include <cstdio>
#include <mutex>

namespace {

// Shows a splash picture in a pop-up window that owns its C++ object and closes on a timer. The
// constructor passes the object to CreateWindowExA, WM_CREATE stores it in the window and calls
// OnCreate to size the window and start the timer, and WM_NCDESTROY deletes it. The class name
// must be registered through RegisterWindowClass before a window is made.
constexpr char kClassName[] = "PlimAdminLogoWindow";
constexpr char kCaption[] = "Qarv Systems";
constexpr char kEmptyClass[] = "LogoWindow called with empty class";
constexpr char kLogoImage[] = "PlimAdminLogo.png";
constexpr int kCreatedAt = 10;
constexpr int kCreatedSize = 400;
constexpr int IDC_LOGO_PICTURE = 1000;

// The console's bitmap 157 and the same picture for the static that shows it.
void keepLogoResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string_view image = resources::icons::iconImage(kLogoImage);
    // Both kinds are needed under one id: OnCreate measures the bitmap, while the SS_ICON static
    // draws the icon.
    platform::ui::addBitmapResource(nullptr, IDB_LOGO, image);
    platform::ui::addIconResource(nullptr, IDB_LOGO, image);
  });
}

} // namespace

const char* LogoWindow::RegisterWindowClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSA wc{};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = windowProc;
    wc.lpszClassName = kClassName; // no cursor, no background
    RegisterClassA(&wc);
  });
  return kClassName;
}

// The object may be deleted before the constructor returns, so the caller must not use the pointer
// that new gives.
LogoWindow::LogoWindow(HWND parent, const char* className, int bitmap, int seconds)
    : m_bitmap(bitmap), m_seconds(seconds) {
  if (!className || !*className) {
    Trace(0, "%s", kEmptyClass);
    delete this;
    return;
  }
  keepLogoResources();
  HWND made = CreateWindowExA(0, className, kCaption, WS_POPUP | WS_VISIBLE, kCreatedAt,
                              kCreatedAt, kCreatedSize, kCreatedSize, parent, nullptr, nullptr,
                              this);
  // A window that could not be made (or not of this class) never deletes the object.
  if (!made)
    delete this;
}

void LogoWindow::OnCreate(HWND hwnd) {
  m_hWnd = hwnd;
  BITMAP picture{};
  HBITMAP loaded = LoadBitmapA(nullptr, MAKEINTRESOURCEA(m_bitmap));
  if (loaded && GetObjectA(loaded, sizeof picture, &picture) == sizeof picture) {
    // Centres the picture: on a 1920 pixel wide area, a 400 pixel picture starts at 760.
    int left = (GetSystemMetrics(SM_CXFULLSCREEN) - picture.bmWidth) / 2;
    int top = (GetSystemMetrics(SM_CYFULLSCREEN) - picture.bmHeight) / 2;
    char name[16];
    // A static takes "#157" as the resource with number 157.
    std::snprintf(name, sizeof name, "#%d", m_bitmap);
    CreateWindowExA(0, "Static", name, WS_CHILD | WS_VISIBLE | SS_ICON, 0, 0, picture.bmWidth,
                    picture.bmHeight, hwnd,
                    reinterpret_cast<HMENU>(static_cast<UINT_PTR>(IDC_LOGO_PICTURE)), nullptr,
                    nullptr);
    SetWindowPos(hwnd, HWND_TOPMOST, left, top, picture.bmWidth, picture.bmHeight, 0);
  } else {
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  }
  // The bitmap served only for its size, so it is freed here.
  if (loaded)
    DeleteObject(loaded);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  // The timer takes milliseconds: 3 seconds become 3000.
  SetTimer(hwnd, kLogoTimer, static_cast<UINT>(m_seconds) * 1000, nullptr);
  SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

LRESULT LogoWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<LogoWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (message) {
  case WM_CREATE: {
    auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    self = static_cast<LogoWindow*>(create->lpCreateParams);
    if (!self)
      return -1;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->OnCreate(hwnd);
    return 0;
  }
  case WM_TIMER:
    if (wParam == kLogoTimer) {
      // DestroyWindow leads to WM_NCDESTROY, which deletes the object, so self must not be used
      // after it.
      DestroyWindow(hwnd);
      return 0;
    }
    break;
  case WM_NCDESTROY:
    // This is the window's last message; the pointer is cleared first so that nothing can find the
    // deleted object.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    delete self;
    return 0;
  default: break;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}
