// platform/com/registration.h - registration scripts, type-library records, class keys
//
// Our registrar for the registration scripts kept in resources/ (the registrar
// script form: root keys HKCR/HKLM/HKCU/HKU, nested keys in braces, "name = s 'text'"
// default values, "val name = s|e|d|b 'data'" named values, and the key flags
// NoRemove, ForceRemove and Delete). Registering creates the keys and values;
// a ForceRemove key is deleted whole before it is written, a Delete key is deleted.
// Unregistering removes what the script names: a ForceRemove key whole; a plain key
// after its children, with the named values, when no subkey is left; a NoRemove key
// is kept (its children are still processed). %NAME% is replaced by the value given
// for NAME (%MODULE%: the module's path) after the script is read, so a replacement
// can never change the script's structure; %% is a percent sign.
// A type library has no meaning here: registering one records its identity, version,
// help text and module under HKCR\TypeLib, and nothing more.
// Beneath: the registry (platform/win/registry.h), HKEY_CLASSES_ROOT of this machine.
// Failures: E_FAIL for a script that cannot be read (one diagnostic names the line),
//   E_INVALIDARG for an unknown replacement name, HRESULT_FROM_WIN32 of a registry
//   error. A failure stops the script; what it already wrote stays.
#pragma once

#include "platform/com/unknown.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// A replacement the way ATL's registrar takes it (key without the percent signs).
struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

namespace platform::com {

struct RegistryReplacement {
  std::string name; // without the percent signs, compared without case
  std::string value;
};

// Applies (registering) or removes (!registering) the script.
HRESULT applyRegistryScript(std::string_view script, bool registering,
                            std::span<const RegistryReplacement> replacements);

// One registration script of a module, by resource id.
struct RegistryScript {
  UINT id;
  std::string_view text;
};

// Writes HKCR\TypeLib\{libid}\<major>.<minor> = helpString with FLAGS = "0",
// 0\win32 = modulePath and HELPDIR = the module's folder.
HRESULT registerTypeLibrary(REFGUID libid, WORD major, WORD minor, std::string_view helpString,
                            std::string_view modulePath);
// Removes that version's key, and the library's key when no version is left.
HRESULT unregisterTypeLibrary(REFGUID libid, WORD major, WORD minor);

// Marks a class as implementing a component category: HKCR\Component Categories\{catid}
// with "409" = description (kept to 127 characters), and
// HKCR\CLSID\{clsid}\Implemented Categories\{catid}.
HRESULT registerClassCategory(REFCLSID clsid, REFGUID catid, std::string_view description);

// Every key and value below HKCR (or below `subKey` of it) as lines
// "key\path" and "key\path\\value=type:data", in order; for tests and diagnostics.
std::vector<std::string> dumpClassesRoot(const std::string &subKey = "");

} // namespace platform::com
