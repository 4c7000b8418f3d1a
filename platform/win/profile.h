// platform/win/profile.h - profile (INI) files read and written with Windows' rules
//
// The private-profile calls over files of "[section]" headers and "key=value" lines.
// The Windows behaviours kept here, numbered as the tests name them:
//  1. Section and key names compare without case (ASCII). The first section of a name
//     is the one read and written; within it the first line of a key wins.
//  2. A section header is "[" after optional blanks; its name runs to the first "]",
//     with blanks trimmed; text after the "]" is ignored. A line with "[" and no "]"
//     is other text.
//  3. A key line is a line inside a section holding "=": the key is the text before the
//     first "=", the value the rest, both with blanks (space, tab) trimmed. Lines that
//     begin with ";" are comments. Lines before the first header belong to no section.
//     Lines end with LF or CR LF; a UTF-8 byte-order mark before the first line is
//     skipped.
//  4. GetPrivateProfileString strips one pair of surrounding quotes from a value when
//     it begins and ends with the same quote character (' or "); inner quotes stay.
//     GetPrivateProfileSection gives the lines as "key=value" with the quotes kept.
//  5. A missing file, section or key gives the default (NULL means ""), with the
//     default's trailing blanks removed, and sets the last error ERROR_FILE_NOT_FOUND.
//     A present key with an empty value gives "".
//  6. A value longer than the buffer is cut to size-1 characters and terminated; the
//     return is the number of characters copied (size-1 when cut). A NULL buffer or a
//     size of 0 gives 0.
//  7. A NULL section gives the section names; a NULL key gives the section's key
//     names (none when the section is missing). Each name is terminated and one more
//     NUL ends the list. When the list does not fit, the last name is cut and two NULs
//     end the buffer; the return is then size-2. Otherwise the return counts every
//     character and terminator except the final NUL. GetPrivateProfileSection and
//     GetPrivateProfileSectionNames follow the same list rules.
//  8. GetPrivateProfileInt reads the value (quotes stripped): after leading blanks an
//     optional "+" or "-" and decimal digits up to the first other character ("-7" is
//     -7, " 12abc" is 12, "abc" is 0). A missing key or an empty value gives the default.
//     The result wraps as a 32-bit number.
//  9. A write creates the file and the section when missing (a new section is added at
//     the end). An existing key's line becomes "<key as stored>=<value>"; a new key goes
//     after the section's last key line (after its header when it has none). Every other
//     line - comments, blank lines, unknown text - and its line ending stays byte for
//     byte; new lines take the file's line ending (CR LF in a new file).
// 10. A NULL value deletes every line of the key in the section; a NULL key deletes
//     every section of that name with all its lines. WritePrivateProfileSection replaces
//     the lines of the section's first occurrence (blank lines that end it stay) with the
//     given "key=value" lines as written, removes later occurrences, and creates the
//     section when missing; NULL data deletes the section.
// 11. All three NULL (section, key, value) is a flush request and succeeds.
// 12. Values are bytes: no code-page conversion, nothing quoted on write.
// 13. File names go through resolvePath (drive, UNC and relative names); a name that
//     does not resolve reads as a missing file and fails writes with its code.
// 14. A write into an existing file the caller may not write (no write bits at all, as
//     Windows' read-only attribute, refuses root too) fails with ERROR_ACCESS_DENIED,
//     although the folder would let the replacement through.
// Departing from Windows: a section, key or value holding CR or LF, a section name
// holding "]" and a key holding "=" are refused with ERROR_INVALID_PARAMETER, since they
// would write other sections or keys into the file than the caller named.
// File names are Windows paths, resolved by platform::win::resolvePath (drive letters,
// \\server\share paths, names relative to the current folder).
// Beneath: the file is read whole; a write takes an fcntl lock on "<file>.lock" (one
// descriptor per file per process, kept open, behind an in-process mutex), reads the
// file, writes a temporary file in the same folder and renames it over the file, so a
// reader sees the old file or the new one, never part of one, and concurrent writers in
// threads or processes lose nothing.
// Failures: writes return FALSE with the last error from the failed file call; reads
// of an unreadable file give the default. Files over 64 MiB are refused as
// ERROR_NOT_ENOUGH_MEMORY. Failed file calls are written once as a platform diagnostic.
// Security: file contents are outside input; nothing in them is executed or used as a
// path; the size cap bounds memory.
#pragma once

#include "platform/base/types.h"

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                               LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
DWORD GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                LPCSTR lpFileName);
DWORD GetPrivateProfileSectionNamesA(LPSTR lpszReturnBuffer, DWORD nSize, LPCSTR lpFileName);
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                LPCSTR lpFileName);
// lpString: "key=value" lines, each NUL-terminated, the list ended by one more NUL.
BOOL WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);
