// configurer/RegistryExport.h - the present rows as a REGEDIT4 file for mailing to users
//
// "Write mailable file" turns the present rows into a registry file that imports them
// into the user settings of the mail-client extension: "REGEDIT4", an empty line, the
// key line, then one line per present row in table order: a number row as
// "name"=dword:%08x (CompressOption as CompressionMode, its value + 201), a string row as
// "name"="value". Lines end with CR LF, as registry files are read where they are used.
// Departing from the original: a double quote in a value is written as \" (a bare one
// ended the value early for the importer, and what followed was lost), a number that
// does not fit 32 bits is refused instead of wrapping, and a failed write or close is
// reported instead of leaving a cut file said to be written.
// Failures: CheckRegistryNumbers shows 419 and returns false; WriteRegistryFile
//   returns the Win32 error of the failed create, write or close (ERROR_SUCCESS).
#pragma once

#include "configurer/OptionTable.h"

#include "platform/base/types.h"

#include <string>
#include <vector>

inline constexpr char kRegistryFileKey[] =
    "[HKEY_CURRENT_USER\\Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings]";
inline constexpr char kRegistryFileDefaultName[] = "plimcomp.reg";

// The file's lines, without their line ends.
std::vector<std::string> RegistryFileLines(const ConfigurationOptions &options);

// True when every present number row (after validation: digits) fits a DWORD.
bool CheckRegistryNumbers(const ConfigurationOptions &options);

// Creates (or replaces) `path` and writes the lines.
DWORD WriteRegistryFile(const std::string &path, const ConfigurationOptions &options);
