// platform/ui/ui_controls_impl.h - the predefined controls' widgets, texts and messages
//
// The "Button", "Edit", "Static", "ComboBox", "ListBox" and "msctls_progress32" classes:
// which Qt widget stands for each, how its text is read and set, and the class
// procedure that answers the control messages (BM_*, EM_*, CB_*, LB_*, PBM_*) before
// DefWindowProcA, so a subclassed control can intercept them as on Windows.
#pragma once

#include "platform/ui/ui_window_impl.h"

#include <QString>

namespace platform::ui {

// Makes the widget of a new window of `record`'s kind and class; `parent` is the parent
// widget of a child window, else nullptr.
QWidget *makeControlWidget(WindowRecord &record, QWidget *parent);

// The window's text as Windows gives it (a multi-line edit's lines end in CR LF).
QString controlText(const WindowRecord &record);
void setControlText(WindowRecord &record, const QString &text);

LRESULT controlClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Icons (ui_icon.cpp): WM_SETICON/WM_GETICON of any window; an SS_ICON static shows
// `icon` (none when it is no icon) or the icon its text names ("#128").
LRESULT windowIconMessage(WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam);
void showStaticIcon(WindowRecord &record, HICON icon);
void showNamedStaticIcon(WindowRecord &record, const QString &name);

// A combo box's edit field and drop-down list as windows of their own (ui_combo_box.cpp):
// made with the combo box; the list's class procedure.
inline constexpr char kComboListClass[] = "ComboLBox";
void addComboBoxParts(const WindowRecord &combo);
LRESULT comboListClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Control colours (ui_control_colour.cpp): before `painted` draws, the window whose widget
// is `control` asks its parent with `message` (WM_CTLCOLOREDIT, WM_CTLCOLORLISTBOX) and
// draws in the answer's colours.
void askControlColours(QWidget &painted, QWidget &control, UINT message);
// What a window that only passes its parts' colour messages on (a combo box) answers.
LRESULT passControlColours(const WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam);

// Makes a dialog's widget (ui_dialog.cpp).
QWidget *makeDialogWidget(WindowRecord &record, QWidget *parent);

} // namespace platform::ui
