// platform/win/registry_file.h - registry files: the text form regedit imports and exports
//
// A registry file is a header line ("REGEDIT4", or "Windows Registry Editor Version
// 5.00"), then sections, each a key line followed by its value lines:
//   [HKEY_LOCAL_MACHINE\Software\Key]   the key, made with its missing parents
//   [-HKEY_LOCAL_MACHINE\Software\Key]  the key and everything below it deleted
//   "name"="text"                       REG_SZ (with its terminator); \\ and \" inside
//   @="text"                            the key's default value
//   "name"=dword:0000002a               REG_DWORD
//   "name"=hex:01,ff                    REG_BINARY
//   "name"=hex(7):61,00,00              a value of type 7 (here REG_MULTI_SZ), bytes as given
//   "name"=-                            the value deleted
// A line ending in "\" goes on on the next (long hex lists); ";" starts a comment line;
// roots are written in full or as HKLM, HKCU, HKCR, HKU. In a version 5.00 file (UTF-8, or
// UTF-16LE with its byte-order mark, as Windows writes it) the hex data of REG_SZ,
// REG_EXPAND_SZ and REG_MULTI_SZ are UTF-16LE and are kept as UTF-8, as this registry
// keeps every text; in a REGEDIT4 file every byte is kept as it is.
// Exports are REGEDIT4 with CR LF line ends: a text value as "text" when it is stored
// with one terminator and holds no other NUL or line break, else as hex(1), so that an
// export imported again gives every value back byte for byte.
// Failures: parseRegistryFile reads the whole text before anything is changed and
//   answers E_INVALIDARG with "line N: what is wrong"; applyRegistryFile stops at the
//   first call that fails, with HRESULT_FROM_WIN32 of its code and "[key] name: text"
//   (the sections before it stay applied); exportRegistryKey fails with the code of the
//   key it could not read (ERROR_FILE_NOT_FOUND for a missing one).
// Security: the file is outside input: names and data are read as text and bytes only,
//   and every change goes through the registry calls with the caller's own rights.
#pragma once

#include "platform/base/result.h"
#include "platform/win/registry.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// A key as a file or a command line names it: "HKLM\Software\Key".
struct RegistryKeyPath {
  HKEY root = nullptr;
  std::string path; // below the root; empty for the root itself
};

// E_INVALIDARG for an unknown root or an empty level ("HKLM\\A\\\\B").
Result<RegistryKeyPath> parseRegistryKeyPath(std::string_view text);
// "HKEY_LOCAL_MACHINE\Software\Key" (the root's full name).
std::string registryKeyPathText(const RegistryKeyPath &key);

struct RegistryFileValue {
  std::string name; // empty: the default value
  bool remove = false;
  DWORD type = REG_SZ;
  std::string data; // the bytes stored
};

struct RegistryFileSection {
  RegistryKeyPath key;
  bool remove = false;
  std::vector<RegistryFileValue> values;
};

Result<std::vector<RegistryFileSection>> parseRegistryFile(std::string_view text);

// Makes the changes in file order. Deleting a key or value that is not there is no
// failure.
Result<void> applyRegistryFile(const std::vector<RegistryFileSection> &sections);

// The key's values in enumeration order (creation order), with their types and bytes.
Result<std::vector<RegistryFileValue>> registryKeyValues(const RegistryKeyPath &key);

// The key, its values and every key below it (subkeys in enumeration order), as a file.
Result<std::string> exportRegistryKey(const RegistryKeyPath &key);

// One value's line as an export writes it ("name"=...), without the line end.
std::string registryValueLine(const RegistryFileValue &value);

} // namespace platform::win
