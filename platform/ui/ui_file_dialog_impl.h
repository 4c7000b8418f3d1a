// platform/ui/ui_file_dialog_impl.h - the chooser's Qt parts, for the test driver
#pragma once

#include "platform/ui/ui_types.h"

class QFileDialog;
class QPushButton;

namespace platform::ui {

// The file widget inside a chooser window, or nullptr.
QFileDialog *chooserFileWidget(HWND chooser);
// Its Open / Save (or Choose) button, or nullptr.
QPushButton *chooserAcceptButton(QFileDialog *files);

} // namespace platform::ui
