// platform/base/codepage.h - code pages: UTF-8 and UTF-16, the ANSI code page
//
// 8-bit text inside the system is UTF-8; wide text (WCHAR) is UTF-16. The ANSI code
// page (CP_ACP) is the fixed Windows code page applied where bytes meet the outside:
// 1252 unless the environment variable ANSI_CODEPAGE or setAnsiCodePage says
// otherwise. MultiByteToWideChar and WideCharToMultiByte follow Windows' buffer rules:
// - a source length of -1 means NUL-terminated, and the terminator is converted and
//   counted; any other length converts exactly that many units (no terminator added);
// - a destination size of 0 asks for the size needed and writes nothing;
// - a destination too small fails with ERROR_INSUFFICIENT_BUFFER and is left as it was
//   (Windows fills it partly; nothing may rely on that). Nothing is written past it.
// Invalid input is replaced (U+FFFD, or the default character when narrowing) unless
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS ask for ERROR_NO_UNICODE_TRANSLATION.
// Bytes a single-byte Windows code page leaves undefined in 0x80..0x9F map to the
// C1 control of the same value, as Windows' tables do, so they survive a round trip.
// Narrowing makes no "best fit" substitutions (Windows turns U+0100 into "A"):
// a character the page lacks becomes the default character ("?").
// Beneath: glibc iconv (CP1252, CP932, ...), tables built once per code page.
// Failures: 0 with ERROR_INVALID_PARAMETER (bad pointers or lengths, unknown code
// page, a default character given for CP_UTF8), ERROR_INVALID_FLAGS,
// ERROR_INSUFFICIENT_BUFFER or ERROR_NO_UNICODE_TRANSLATION.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_COMPOSITE 0x00000002u
#define MB_USEGLYPHCHARS 0x00000004u
#define MB_ERR_INVALID_CHARS 0x00000008u

#define WC_DISCARDNS 0x00000010u
#define WC_SEPCHARS 0x00000020u
#define WC_DEFAULTCHAR 0x00000040u
#define WC_ERR_INVALID_CHARS 0x00000080u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u

// The ANSI code page in force.
UINT GetACP();

// Bytes in `codePage` to UTF-16. Returns the units written (or needed when
// wideSize is 0), 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength,
                        LPWSTR wide, int wideSize);

// UTF-16 to bytes in `codePage`. defaultChar (first byte used; "?" when null) stands
// for characters the page lacks, and *usedDefaultChar says whether it was needed;
// both must be null for CP_UTF8.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteSize, LPCSTR defaultChar, LPBOOL usedDefaultChar);

namespace platform {

inline constexpr const char *kAnsiCodePageVariable = "ANSI_CODEPAGE";
inline constexpr UINT kDefaultAnsiCodePage = 1252;

// Sets the process's ANSI code page; false (nothing changed) when the system cannot
// convert it. Thread-safe.
bool setAnsiCodePage(UINT codePage);
// The ANSI code page: set, else from ANSI_CODEPAGE on first use, else 1252. A value
// there that cannot be used gives 1252 and one diagnostic line.
UINT ansiCodePage();

// Conversions that always succeed: invalid input becomes U+FFFD (UTF-16/UTF-8) or
// "?" (ANSI). They allocate.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);
std::string ansiToUtf8(std::string_view text);
std::string utf8ToAnsi(std::string_view text);

} // namespace platform
