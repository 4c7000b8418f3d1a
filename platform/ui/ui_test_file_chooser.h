// platform/ui/ui_test_file_chooser.h - answering the file and folder choosers in tests
//
// Called with a chooser's handle (TestDriver::whenDialogShows gives it) on the GUI
// thread, as a user answers it: type a name, pick listed files, or cancel. The press of
// Open / Save / Cancel is posted, so a call returns before the chooser acts on it (a
// message box that it raises is then answered by the driver as any other, and a further
// whenDialogShows action gets the chooser again while it stays open).
// Beneath: QTest's mouse and key events on Qt's file widget inside the chooser.
// Failures: false when the handle is no chooser, or a named file does not show in the
//   list within `timeoutMs` (the folder is read in the background).
#pragma once

#include "platform/ui/ui_types.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// Types `name` (a file name, a path, or quoted names; keyless characters committed as an
// input method commits them) into the name box and presses the Open / Save button.
bool typeChooserFileName(HWND chooser, std::string_view name);
// Clicks the listed entries `names` (Ctrl held for every one after the first) once they
// show, then presses the Open / Save button.
bool pickChooserFiles(HWND chooser, const std::vector<std::string> &names, int timeoutMs = 2000);
// Presses Cancel.
bool cancelChooser(HWND chooser);
// The folder the chooser shows ("" for no chooser).
std::string chooserFolder(HWND chooser);

} // namespace platform::ui
