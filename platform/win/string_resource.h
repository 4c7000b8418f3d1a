// platform/win/string_resource.h - string tables of modules, resource-only modules, LoadStringA
//
// A deliverable's string table is registered once at start from its resources and
// read with LoadStringA, as the system reads its user texts by identifier. Tables are
// keyed by module handle; nullptr stands for the deliverable itself (the image of the
// calling code, process_shared.h). One set of tables per process, whichever library's
// copy of the layer registers or reads: a string a library registers under its own
// handle is found by the program given that handle.
// A resource-only module (a language library) is loaded as data, as Windows does with
// LOAD_LIBRARY_AS_DATAFILE: here it is a string-table file, UTF-8 text in the resource
// script's form, and nothing in it is ever run:
//   // comment lines and blank lines
//   STRINGTABLE
//   BEGIN
//       299 "text, with "" or \" for a quote, \\ \n \r \t"
//   END
// (one or more such blocks; identifiers 0 to 65535, each once).
// Failures: LoadStringA returns 0 for a missing identifier (ERROR_RESOURCE_NAME_NOT_FOUND).
//   LoadLibraryExA answers NULL with ERROR_MOD_NOT_FOUND (no such file), ERROR_BAD_FORMAT
//   (not such a file, or not UTF-8), ERROR_NOT_SUPPORTED (asked to load code),
//   ERROR_INVALID_PARAMETER; FreeLibrary FALSE with ERROR_INVALID_HANDLE.
// Security: a module file is outside input: it is parsed, never executed, and any line
//   out of the form refuses the whole file. Its texts serve as printf formats, so one is
//   taken only when its % conversions ask for the same arguments as the built-in text of
//   its identifier (the table of nullptr); otherwise the built-in text is read, and a
//   text with no built-in one must have no conversion at all.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::win {

// Marks `module` as a system library of the platform (one LoadLibraryA gives): it is
// never unloaded, and FreeLibrary of it succeeds. Thread-safe.
void keepSystemModule(HMODULE module);

// Adds (or replaces) entries of `module`'s string table. Thread-safe.
void registerStrings(HINSTANCE module, const std::vector<std::pair<UINT, std::string>>& entries);

// The text of `id` in `module`'s table; false when there is none.
bool findString(HINSTANCE module, UINT id, std::string& text);

// The entries of a string-table file's text (the form above); false when it is not one.
bool parseStringTable(std::string_view text, std::vector<std::pair<UINT, std::string>>& entries);

} // namespace platform::win

#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u

// Loads the string-table file `fileName` (any path the system builds) as a module of
// its own and registers its table under the handle returned; `file` must be NULL and
// `flags` ask for a data file. Reads the file; takes the tables' lock briefly.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
// Forgets a module LoadLibraryExA loaded, with its string table; a system library
// (keepSystemModule) stays loaded and answers TRUE.
BOOL FreeLibrary(HMODULE module);

// Copies the string `id` into `buffer` (cut to size-1 characters, always terminated)
// and returns the number of characters copied, 0 when the string is missing.
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);

// The module whose resources the framework reads by default: the deliverable itself, by
// its real handle (the image of the calling code), which another module may be given.
HINSTANCE AfxGetResourceHandle();
