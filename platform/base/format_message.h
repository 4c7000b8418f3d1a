// platform/base/format_message.h - FormatMessageA and the system's message texts
//
// The English texts Windows gives for the Win32 codes of win_error.h and the
// HRESULTs of hresult.h, each ending in "\r\n" as Windows' do. An HRESULT made from a
// Win32 code (HRESULT_FROM_WIN32, facility 7) reads as that code's text unless the
// table has a text of its own for it. The language is always English.
// Supported: FORMAT_MESSAGE_FROM_SYSTEM (FROM_HMODULE beside it is accepted, the
// module is not searched), IGNORE_INSERTS, ALLOCATE_BUFFER (free with LocalFree) and
// MAX_WIDTH_MASK (line breaks become blanks); other line widths are not applied.
// Failures: 0 with ERROR_MR_MID_NOT_FOUND (no text for the code),
// ERROR_INSUFFICIENT_BUFFER (buffer shorter than text and NUL; nothing written),
// ERROR_INVALID_PARAMETER (no FROM_SYSTEM, FROM_STRING, null buffer, or a text with
// inserts asked for without IGNORE_INSERTS: inserts are not filled in),
// ERROR_NOT_ENOUGH_MEMORY.
#pragma once

#include "platform/base/local_memory.h"
#include "platform/base/types.h"

#include <cstdarg>
#include <string>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define MAKELANGID(primary, sub) ((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary))

// Returns the characters stored, without the NUL. With ALLOCATE_BUFFER, `buffer` is
// really an LPSTR* that receives a LocalAlloc block (of at least `size` bytes).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list *arguments);

namespace platform {

// The system's text for a Win32 code or HRESULT without the trailing "\r\n"; empty
// when there is none.
std::string errorText(DWORD code);

} // namespace platform
