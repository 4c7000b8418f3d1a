// platform/hosts/mail_client/mail_client_extensions.h - the registered extensions and their loading
//
// The mail client's extension list is the key
// HKLM\Software\Microsoft\Exchange\Client\Extensions: one REG_SZ value per extension, "4.0;<library>;<entry>;<contexts>;
// <interfaces>", read in the key's value order, which is the order the client loads
// and calls them in. <entry> is an ordinal (looked up in the library's ordinal table,
// platform/mapi/exchext.h) or an export name. <contexts> holds one digit per context
// (the first for EECONTEXT_SESSION): "1" means the extension is asked to Install in it;
// <interfaces> one digit per interface in the order commands, user events, session
// events, message events, attached-file events, property sheets, advanced criteria:
// "1" means the client asks for it. Missing digits count as "1".
// A library is loaded as class activation loads one (platform/com/activation.h): the
// list must sit in a hive root or this account owns, and the library file must be
// owned by one of them and writable by nobody else; anything else is refused.
// Beneath: dlopen/dlsym (RTLD_NODELETE: an extension's code outlives its objects).
// Failures: loadExtensions returns the ones that loaded; each refusal or failure is a
//   line in `problems` ("<value>: <why>"). A missing key means no extensions.
// Security: the library path and entry come from the registry; both are checked
//   before anything is loaded, and nothing else of the entry is run.
#pragma once

#include "platform/base/result.h"
#include "platform/mapi/exchext.h"

#include <string>
#include <vector>

namespace platform::hosts::mail_client {

inline constexpr const char *kExtensionsKey = "Software\\Microsoft\\Exchange\\Client\\Extensions";

// Interfaces in the order of the interface digits.
enum class ExtensionInterface {
  Commands,
  UserEvents,
  SessionEvents,
  MessageEvents,
  AttachedFileEvents,
  PropertySheets,
  AdvancedCriteria
};

struct ExtensionEntry {
  std::string valueName;
  std::string library;
  std::string entryPoint; // an ordinal's digits or a name
  std::string contexts;
  std::string interfaces;

  bool takesContext(ULONG context) const;
  bool offers(ExtensionInterface which) const;
};

// Reads one value's text; fails with E_INVALIDARG when it has no library or entry.
Result<ExtensionEntry> parseExtensionEntry(const std::string &valueName, const std::string &data);

struct LoadedExtension {
  ExtensionEntry entry;
  LPFNEXCHEXTENTRY create = nullptr;
};

std::vector<LoadedExtension> loadExtensions(std::vector<std::string> *problems);

} // namespace platform::hosts::mail_client
