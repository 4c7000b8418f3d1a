// platform/win/string_resource.h - string tables of modules and LoadStringA
//
// A deliverable's string table is registered once at start from its resources and
// read with LoadStringA, as the system reads its user texts by identifier. Tables are
// keyed by module handle; nullptr stands for the deliverable itself.
// Failures: LoadStringA returns 0 for a missing identifier (ERROR_RESOURCE_NAME_NOT_FOUND).
#pragma once

#include "platform/base/types.h"

#include <string>
#include <utility>
#include <vector>

namespace platform::win {

// Adds (or replaces) entries of `module`'s string table. Thread-safe.
void registerStrings(HINSTANCE module, const std::vector<std::pair<UINT, std::string>>& entries);

// The text of `id` in `module`'s table; false when there is none.
bool findString(HINSTANCE module, UINT id, std::string& text);

} // namespace platform::win

// Copies the string `id` into `buffer` (cut to size-1 characters, always terminated)
// and returns the number of characters copied, 0 when the string is missing.
int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size);

// The module whose resources the framework reads by default (the deliverable itself).
HINSTANCE AfxGetResourceHandle();
