// platform/ui/ui_message_box.h - message boxes drawn as Qt message boxes
//
// The UserInterface (platform/win/message_box.h) of a program with a user: MessageBoxA
// shows a modal box with the type's buttons, icon and default button, owned by the
// owner window when it names one, and returns the button pressed. The box's close
// button and Escape answer as Windows does: IDCANCEL where the set has Cancel, IDOK for
// MB_OK, else nothing (the box stays).
// Beneath: QMessageBox on the GUI thread (ui_gui_thread.h).
// Failures: the type's default answer when there is no GUI thread.
#pragma once

#include "platform/win/message_box.h"

namespace platform::ui {

class QtUserInterface : public platform::win::UserInterface {
public:
  int messageBox(HWND owner, std::string_view text, std::string_view caption, UINT type) override;
};

// Installs one process-wide QtUserInterface as the process's user interface.
void installQtUserInterface();

} // namespace platform::ui
