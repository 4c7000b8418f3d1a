// clientext/ClientExtForms.cpp - the extension's dialog templates from its embedded forms

#include "clientext/ClientExtForms.h"

#include "clientext/ClientExtApp.h"

#include "common/ExecutionTrace.h"

#include "resources/dialogs/dialog_forms.h"

#include "platform/ui/ui_dialog_form.h"

#include <string>

namespace {

// Registers an embedded form as a dialog template, reporting a form that does not read through the
// trace.
constexpr char kMessageFormUnreadable[] = "Dialog form %s unreadable: %s";

} // namespace

// The template belongs to the resource module current at the time of the call, so the language
// catalogue should be chosen first.
bool AddClientExtForm(int templateId, const char *formName) {
  std::string why;
  if (platform::ui::addDialogForm(GetClientExtResourceModule(), templateId,
                                  resources::dialogs::dialogForm(formName), &why))
    return true;
  Trace(0, kMessageFormUnreadable, formName, why.c_str());
  return false;
}
