// common/SelfExtract.h - shifting a ZIP's offsets for a self-extracting program
//
// A self-extracting attachment is the stub program followed by a ZIP whose offsets count
// from the start of the whole program. FixupSelfExtractZip patches a ZIP file on disk so:
// each central-directory entry's local-header offset and the end record's directory
// offset grow by the size of what will stand in front of the archive.
// FixupSelfExtractZipInMemory makes the same fix on an archive held in memory.
// Failures: false, after a message box (caption "Self-Extract Maker Alert") naming the
// reason; a refused file is left byte for byte as it was. The in-memory form shows no
// box: it gives the reason, for its caller to show on a thread that may.
// Security: the file is our own work file, but its layout is checked as if it were
// outside input: the true end record, one volume, no ZIP64, every entry inside the
// directory, every offset inside the file and within 32 bits after the shift.
#pragma once

#include "platform/base/types.h"

#include <vector>

// Patches the ZIP at `path` for `shift` bytes of program in front of it. A prefix
// already in front of the archive (its directory lying further in than it records) is
// kept in the count. `owner` (may be null) owns the message box. Reentrant: all its
// state is local. Blocks on file I/O; reads the central directory into memory.
bool FixupSelfExtractZip(LPCSTR path, HWND owner, ULONGLONG shift);
// The same fix of the archive in `zip`: nullptr when done, else the reason it was refused
// (the text the file form shows), `zip` unchanged. Any thread; no message box.
const char *FixupSelfExtractZipInMemory(std::vector<BYTE> &zip, ULONGLONG shift);
// Shows a refusal as the file form does (`owner` may be null); false.
bool ShowSelfExtractRefusal(HWND owner, const char *text);
