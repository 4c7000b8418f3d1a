// clientext/ClientExtLanguage.h - the language catalogue and help file chosen at start-up
//
// A language catalogue is a resource-only library of the extension's texts (string
// table data, loaded as data: nothing in it runs). `SetCorrectLanguageResource` picks
// it: an explicit `LanguageCode` names "<system folder>\QarvLang<code>.DLL" ("*": none);
// without one, the first match of "QarvLang<locale>*.DLL" then "QarvLang00<primary
// language>*.DLL" in the extension's folder, then the same two in the system folder.
// The help file follows the catalogue's name.
// Failures: a missing or malformed catalogue is traced and none is used (the built-in
//   English texts stay); nothing is shown.
#pragma once

#include "platform/base/types.h"

#include <string>

// The catalogue's module (nullptr: none), `helpFile` and the message to trace, as
// above; `moduleFolder` is the extension library's folder. The caller frees the module
// (FreeLibrary) when it has done with it.
HINSTANCE SetCorrectLanguageResource(const std::string &moduleFolder,
                                     const std::string &languageCode,
                                     const std::string &defaultHelpPath, std::string &helpFile,
                                     std::string &message);
