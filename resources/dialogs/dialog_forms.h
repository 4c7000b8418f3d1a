// resources/dialogs/dialog_forms.h - the dialog forms built into the deliverables
//
// The Qt Designer forms (*.ui) of resources/dialogs, embedded at build time by
// embed_forms.cmake, so that a program or a client extension finds its dialogs
// wherever it is installed. platform::ui::readDialogForm turns one into a template.
#pragma once

#include <string_view>
#include <vector>

namespace resources::dialogs {

// The text of the form named `fileName` ("CompModeDlg.ui"); empty when there is none.
// Valid for the life of the process.
std::string_view dialogForm(std::string_view fileName);
// The names of every embedded form, sorted.
std::vector<std::string_view> dialogFormNames();

} // namespace resources::dialogs
