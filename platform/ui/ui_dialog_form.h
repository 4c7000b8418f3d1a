// platform/ui/ui_dialog_form.h - dialog templates read from Qt Designer forms (.ui files)
//
// A form is a top-level QDialog (or QWidget) whose child widgets are the dialog's
// controls, placed by fixed geometry in dialog units (not pixels: the template keeps
// the units MapDialogRect converts, so a form and a template in code lay out alike).
// What each widget gives the control:
// - its id: the dynamic property "controlId" (a number), on every control; 0 and
//   IDC_STATIC (-1) may repeat (labels nobody looks up), any other id only once;
// - its class: by the Qt class (QPushButton, QCheckBox, QRadioButton and QGroupBox are
//   "Button" of the matching kind, QLabel "Static", QLineEdit "Edit", QPlainTextEdit and
//   QTextEdit a multi-line "Edit", QComboBox "ComboBox" (a drop-down list unless
//   editable), QListWidget "ListBox", QProgressBar the progress class), or by the
//   dynamic property "windowClass" for any other (a registered class);
// - its text: "text" ("title" for a group box, "plainText" for a multi-line edit);
// - its styles: the string properties "style" and "exStyle", Windows style names (or
//   numbers) joined by '|', added to what the class implies; "default" on a push
//   button is BS_DEFPUSHBUTTON, "readOnly" on an edit ES_READONLY, "enabled" false
//   WS_DISABLED. On the form itself "style" replaces the template's default style.
// Widgets inside a group box or a plain QWidget/QFrame (a container without an id) are
// flattened into the one list of a template, their places made relative to the dialog.
// A form laid out by a layout has no fixed places and is refused.
// Beneath: QXmlStreamReader (QtCore); no window is made and no GUI thread is needed.
// Failures: false with SetLastError: ERROR_FILE_NOT_FOUND (no such file),
//   ERROR_INVALID_DATA (not a form: malformed XML, a control without "controlId" or with
//   an id used twice, an unknown class or style name, no geometry, a layout); `why`
//   then says which widget and what is wrong. `out` is left as it was.
#pragma once

#include "platform/ui/ui_dialog.h"

#include <string>
#include <string_view>

namespace platform::ui {

// Reads the text of a form into `out`.
bool readDialogForm(std::string_view formText, DialogTemplate &out, std::string *why = nullptr);
// Reads the form in file `path` into `out`.
bool readDialogFormFile(const std::string &path, DialogTemplate &out, std::string *why = nullptr);
// Reads the form and keeps it as module `instance`'s template `id` (addDialogTemplate),
// so that the *DialogParam* calls find it. Takes the templates' lock.
bool addDialogForm(HINSTANCE instance, int id, std::string_view formText,
                   std::string *why = nullptr);

} // namespace platform::ui
