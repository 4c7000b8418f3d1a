// platform/ui/ui_clipboard.cpp - clipboard formats share the registered messages' table

#include "platform/ui/ui_clipboard.h"

#include "platform/ui/ui_window.h"

UINT RegisterClipboardFormatA(LPCSTR name) { return RegisterWindowMessageA(name); }
