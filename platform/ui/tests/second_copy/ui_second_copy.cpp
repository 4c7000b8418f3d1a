// platform/ui/tests/second_copy/ui_second_copy.cpp - a library with its own copy of the layer
//
// Loaded by the window tests as a client extension is loaded: bound to its own copy of
// platform/ui, it finds, makes and measures windows through that copy.

#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_window.h"

extern "C" {

__attribute__((visibility("default"))) HWND plimSecondCopyFindWindow(const char *className,
                                                                     const char *title) {
  return FindWindowA(className, title);
}

__attribute__((visibility("default"))) HWND plimSecondCopyCreateWindow(const char *title) {
  return CreateWindowExA(0, "Static", title, WS_POPUP, 40, 50, 420, 200, nullptr, nullptr, nullptr,
                         nullptr);
}

__attribute__((visibility("default"))) UINT plimSecondCopyRegisterMessage(const char *name) {
  return RegisterWindowMessageA(name);
}

__attribute__((visibility("default"))) int plimSecondCopyWindowWidth(HWND hwnd) {
  RECT rect{};
  return GetWindowRect(hwnd, &rect) ? rect.right - rect.left : -1;
}

__attribute__((visibility("default"))) BOOL plimSecondCopyDestroyWindow(HWND hwnd) {
  return DestroyWindow(hwnd);
}

__attribute__((visibility("default"))) BOOL plimSecondCopyInsertMenu(HMENU menu, UINT position,
                                                                     UINT id, const char *text) {
  return InsertMenuA(menu, position, MF_BYPOSITION | MF_STRING, id, text);
}
}
