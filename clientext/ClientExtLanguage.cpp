// clientext/ClientExtLanguage.cpp - choosing the language catalogue and the help file

#include "clientext/ClientExtLanguage.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/string_resource.h"
#include "platform/win/system_info.h"

#include <cstdio>

namespace {

// Picks the language catalogue and the matching help file for the library. An explicit language
// code names the catalogue directly; without one, the thread's locale is matched against files in
// the module's folder and then the system folder. The help file's name is derived from the
// catalogue's, and a null result means that the built-in texts are used.
constexpr const char *kCataloguePrefix = "QarvLang";
constexpr const char *kCatalogueExtension = ".DLL";
constexpr const char *kHelpExtension = ".chm";
constexpr const char *kNoCatalogue = "*";
constexpr const char *kBuiltIn = "Built-in English";
constexpr DWORD kPrimaryLanguageMask = 0x3FF;

constexpr const char *kTraceCurrentDir = "SetCorrectLanguageResource current dir '%s'";
constexpr const char *kTraceLoadFailed = "SetCorrectLanguageResource:LoadLibrary for '%s' failed 0x%x";

std::string systemFolder() {
  char folder[MAX_PATH + 1] = {};
  UINT length = GetSystemDirectoryA(folder, sizeof folder);
  // A length at or above the buffer size is the size needed, not a path; that and a failure both
  // give an empty folder, which the search skips.
  return length > 0 && length < sizeof folder ? std::string(folder, length) : std::string();
}

// The first file matching `pattern` (a file name pattern) in `folder`, as a path.
std::string firstMatch(const std::string &folder, const std::string &pattern) {
  WIN32_FIND_DATAA found{};
  HANDLE listing = FindFirstFileA((folder + "\\" + pattern).c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE)
    return {};
  do {
    // Folders whose names match are passed over. The search handle is closed on both ways out.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      FindClose(listing);
      return folder + "\\" + found.cFileName;
    }
  } while (FindNextFileA(listing, &found));
  FindClose(listing);
  return {};
}

std::string formatted(const char *format, unsigned value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

} // namespace

HINSTANCE SetCorrectLanguageResource(const std::string &moduleFolder,
                                     const std::string &languageCode,
                                     const std::string &defaultHelpPath, std::string &helpFile,
                                     std::string &message) {
  std::string system = systemFolder();
  Trace(1, kTraceCurrentDir, moduleFolder.c_str());
  std::string library;
  DWORD locale = 0;
  if (!languageCode.empty()) {
    // A code such as "0409" gives "QarvLang0409.DLL" in the system folder, without testing that it
    // exists; "*" leaves `library` empty and so keeps the built-in texts.
    if (languageCode != kNoCatalogue)
      library = system + "\\" + kCataloguePrefix + languageCode + kCatalogueExtension;
  } else {
    locale = GetThreadLocale() & 0xFFFF;
    // The exact locale is tried before the language alone. For 0x0c07 the patterns are
    // "QarvLang0c07*.DLL" and, since 0x0c07 & 0x3FF is 7, "QarvLang0007*.DLL". Both are tried in
    // the module's folder before the system folder.
    const std::string patterns[] = {
        formatted("QarvLang%04x*.DLL", locale),
        formatted("QarvLang00%02x*.DLL", locale & kPrimaryLanguageMask)};
    const std::string *folders[] = {&moduleFolder, &system};
    for (const std::string *folder : folders)
      for (const std::string &pattern : patterns)
        if (library.empty() && !folder->empty())
          library = firstMatch(*folder, pattern);
  }
  char code[32];
  std::snprintf(code, sizeof code, "%04x", static_cast<unsigned>(locale));
  // The code is shown as 0000 when the setting chose the catalogue, because the locale is then not
  // read.
  message = std::string("SetCorrectLanguageResource Using language code=") + code + " DLL=" +
            (library.empty() ? std::string(kBuiltIn) : library);
  std::string helpBase = defaultHelpPath.size() >= 4
                             ? defaultHelpPath.substr(0, defaultHelpPath.size() - 4)
                             : std::string();
  if (library.empty()) {
    if (!defaultHelpPath.empty())
      helpFile = helpBase + kHelpExtension;
    return nullptr;
  }
  // Loaded as data: a catalogue holds texts only, and nothing of it is run.
  HINSTANCE module = LoadLibraryExA(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  // A failed load returns null, yet the help file below is still named after the catalogue.
  if (!module)
    Trace(1, kTraceLoadFailed, library.c_str(), static_cast<unsigned>(GetLastError()));
  if (!defaultHelpPath.empty()) {
    // What follows the prefix goes before the help extension: "QarvLang0407.DLL" turns
    // "C:\x\ext.chm" into "C:\x\ext0407.chm".
    std::string name = library.substr(library.find_last_of("/\\") + 1);
    std::string suffix = name.substr(std::string(kCataloguePrefix).size());
    if (suffix.size() >= 4)
      suffix.resize(suffix.size() - 4); // without ".DLL"
    helpFile = helpBase + suffix + kHelpExtension;
  }
  return module;
}
