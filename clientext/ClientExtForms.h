// clientext/ClientExtForms.h - the extension's dialog templates from its embedded forms
//
// The extension's dialogs are Qt Designer forms built into the library
// (resources/dialogs); each is kept as a template of the extension's resource module.
// Failures: a form that does not read is traced at level 0 and kept as no template,
//   so the dialog that needs it is not made (its creation fails as for a missing one).
#pragma once

// Keeps the embedded form `formName` as template `templateId` of the extension's resource
// module. false when the form is missing or does not read. Takes the templates' lock.
bool AddClientExtForm(int templateId, const char *formName);
