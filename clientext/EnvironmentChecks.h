// clientext/EnvironmentChecks.h - decisions that depend on the user's machine
//
// Whether the user has personal certificates (then signing needs the attachment's data
// in place), whether a file's type is one whose format is itself a ZIP archive, and the
// administrator's scan command run on a decompressed file before it is opened.
// The scan command is a template split once into an argument vector by the command-line
// rules of the platform (quotes group blanks); the token that is exactly "%s" becomes
// the file's path as one argument, whatever the path holds. A template with no "%s"
// token, or with any other "%" directive, is refused. The open is allowed only when the
// scanner ran and ended with exit code 0 within its time-out.
// Failures: traced; nothing is shown here. The callers decide what a false answer means.
// Security: the path never passes through a shell or a second split, so blanks, quotes
//   and shell characters in it stay inside its one argument.
#pragma once

#include "platform/base/result.h"
#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <vector>

inline constexpr char kScanPathToken[] = "%s";

// True when the user's application-data folder holds a personal certificate (a name of
// at least three characters not starting with ".") or HKCU's certificate key has one.
bool CertificatesExist();
// The same answer, asked once per process (thread-safe).
bool CertificatesExistOnce();

// True when the name's extension is one of the comma list's pieces (case ignored; empty
// pieces skipped, blanks kept).
bool IsOffice2007(std::string_view fileName, std::string_view extensionList);

// The scanner's argument vector for `path`; E_INVALIDARG with a reason for a refused or
// empty template.
platform::Result<std::vector<std::string>> BuildVirusScanArguments(std::string_view command,
                                                                   std::string_view path);

// What became of one scanner run.
struct VirusScanOutcome {
  bool started = false;  // the program could be started
  bool finished = false; // it ended within the time-out
  DWORD exitCode = 1;
};
// The open is allowed only after a start, an end within the time-out and exit code 0.
bool IsOpenAllowedAfterScan(const VirusScanOutcome &outcome);
