// clientext/CompressorProcess.h - starting the outside batch compressor and telling whether one runs
//
// StartCompressionApp hands the compressor its parameters under
// HKCU\...\BatchCompression\Settings (All, Silent, Hierarchy, UseExe in that order, then
// the store's and the folder's PR_ENTRYID as Store and Folder when All is 0; with All 1
// both stay as an earlier start left them) and the client's profile as Profile (the
// session's profile name: the compressor works in the client's profile, not in a default
// one the machine may not have), starts VoskCompress from the extension's
// installation folder, with no arguments, at idle priority, and records its process
// and thread ids (CompressionProcessId, CompressionThreadId). The wait cursor shows
// meanwhile. IsCompressorRunning tries to hold <temp>complock with every sharing
// denied: refused because another holds it, a compressor runs; any other failure (no
// such file) or success (the hold is let go at once), none runs. A complock left behind
// by a compressor that ended is free, so it does not count.
// Failures: StartCompressionApp gives 0 after one level-1 line naming the failed step
//   ("StartCompressionApp:RegCreateKeyEx failed", "...:RegSetValueEx for all failed!",
//   ... "for use_exe failed!", "...:Get for store failed", "...:RegSetValueEx for store
//   failed!", the same for the folder, "...for process id failed!", "...for thread id
//   failed!"), or, when the program cannot start, message 703 with the system error as a
//   level-0 line (a message box). Values written before the failure stay.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#include <string>

// 1 when the compressor was started and its ids stored, else 0.
// `session`: the client's, whose profile the compressor uses (nullptr: none named).
int StartCompressionApp(LPMDB store, LPMAPIFOLDER folder, BOOL all, BOOL silent, BOOL hierarchy,
                        BOOL useExe, IMAPISession *session = nullptr);
// 1 when a batch compressor holds its lock.
int IsCompressorRunning();

// <temp>compression.log, <temp>complock and the compressor's full path.
std::string CompressorLogPath();
std::string CompressorLockPath();
std::string CompressorProgramPath();
