// platform/ui/tests/second_copy/ui_second_copy.cpp - a library with its own copy of the layer
//
// Loaded by the window tests as a client extension is loaded: bound to its own copy of
// platform/ui, it finds, makes and measures windows, keeps templates and strings and
// shows message boxes through that copy.

#include "platform/ui/ui_bitmap.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"
#include "platform/win/string_resource.h"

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

// Its own module, as a library hands it to the program with a page or a dialog.
__attribute__((visibility("default"))) HINSTANCE plimSecondCopyModule() {
  return AfxGetResourceHandle();
}

// A template and a string kept as "the deliverable itself" (no module named).
__attribute__((visibility("default"))) void plimSecondCopyKeep(int id, const char *text) {
  platform::ui::DialogTemplate dialog;
  dialog.title = text;
  dialog.cx = 120;
  dialog.cy = 40;
  platform::ui::addDialogTemplate(nullptr, id, dialog);
  platform::win::registerStrings(nullptr, {{static_cast<UINT>(id), text}});
}

__attribute__((visibility("default"))) int plimSecondCopyLoadString(HINSTANCE module, UINT id,
                                                                   char *buffer, int size) {
  return LoadStringA(module, id, buffer, size);
}

__attribute__((visibility("default"))) bool plimSecondCopyHasTemplate(HINSTANCE module, int id) {
  return platform::ui::findDialogTemplate(module, id) != nullptr;
}

__attribute__((visibility("default"))) int plimSecondCopyMessageBox(const char *text) {
  return MessageBoxA(nullptr, text, "Second copy", MB_OKCANCEL);
}

// An image list from a bitmap kept as its own (a snap-in's strip of node images).
__attribute__((visibility("default"))) HIMAGELIST plimSecondCopyImageList(const char *bitmap,
                                                                        size_t size, int cx) {
  platform::ui::addBitmapResource(nullptr, 4713, std::string_view(bitmap, size));
  return ImageList_LoadBitmap(nullptr, MAKEINTRESOURCEA(4713), cx, 1, RGB(255, 255, 255));
}
}
