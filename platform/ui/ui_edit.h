// platform/ui/ui_edit.h - an edit control's selection, caret and modification flag
//
// A one-line edit answers these messages, in characters: EM_GETSEL the selection's
// start and end (wParam and lParam point at DWORDs when not null; the result holds both
// in its words), EM_SETSEL a selection from wParam to lParam with the caret at lParam
// (wParam -1 takes the selection away, lParam -1 means the end), EM_SCROLLCARET (the
// caret is always in view), EM_GETMODIFY and EM_SETMODIFY the flag the user's typing
// and pasting set and WM_SETTEXT clears.
#pragma once

#include "platform/ui/ui_types.h"

#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
#define EM_SCROLLCARET 0x00B7u
#define EM_GETMODIFY 0x00B8u
#define EM_SETMODIFY 0x00B9u
