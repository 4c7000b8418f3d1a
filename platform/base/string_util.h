// platform/base/string_util.h - the C string calls of Windows and case folding
//
// lstrlenA, lstrcpynA, lstrcmpiA and the C runtime's _stricmp/_strnicmp. Case is
// folded for ASCII letters only, so UTF-8 bytes compare as they are; lstrcmpiA
// orders by those folded bytes, not by Windows' linguistic word sort. iequalsText
// folds every letter of UTF-8 text, as a multi-byte-aware comparison does.
// Beneath: mbrtowc (under uselocale) and towlower_l over one C.UTF-8 locale object.
// Failures: lstrcpynA returns null for a null buffer or source; null strings count
// as empty in lstrlenA and order first in lstrcmpiA.
#pragma once

#include "platform/base/types.h"

#include <cstddef>
#include <string>
#include <string_view>

int lstrlenA(LPCSTR text);
// Copies at most maxLength - 1 characters and always ends the copy with a NUL, so a
// longer source is cut silently (Windows' rule). maxLength <= 0 writes nothing.
LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int maxLength);
// -1, 0 or 1.
int lstrcmpiA(LPCSTR first, LPCSTR second);
// Negative, zero or positive, as the folded bytes differ.
int _stricmp(const char *first, const char *second);
int _strnicmp(const char *first, const char *second, std::size_t count);

namespace platform {

constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
std::string toLowerAscii(std::string_view text);
// Equal when the texts differ in the case of ASCII letters at most.
bool iequals(std::string_view first, std::string_view second);
// Equal when the UTF-8 texts differ in the case of any letters at most (Unicode's simple
// lower-case mapping, as the C library's C.UTF-8 locale has it). A text that is not
// valid UTF-8 is compared by iequals.
bool iequalsText(std::string_view first, std::string_view second);

} // namespace platform
