// server/EnvironmentReport.h - the versions block the service traces once per start
//
// Which Windows, Exchange and mail-client versions run on this computer and on the
// Exchange server, and which MAPI library the program uses, each read from a registry
// (this machine's, or the server's through the remote registry) or from a program
// file's version block. A fact that cannot be read gives a fixed text, never an error.
// The machines' domains come from the caller (the workstation information of the
// network), as does the system folder where the MAPI library is looked for last.
// Failures: none; the texts "unable to connect", "not installed", "not Installed",
// "Unknown", "unknown", " unknown", "Unable to determine" or an empty text stand for
// what could not be read.
#pragma once

#include "platform/win/registry.h"

#include <string>

std::string GetFileVersionText(const std::string& path);
// `root`: a HKEY_LOCAL_MACHINE, this computer's or one connected remotely.
std::string GetWindowsVersion(HKEY root);
std::string GetRemoteWindowsVersion(const std::string& machine);
std::string GetExchangeVersion(HKEY root);
std::string GetRemoteExchangeVersion(const std::string& machine);
std::string GetOutlookVersion();
// `modulePath`: the program's file; `systemFolder`: where Mapi32.dll lies otherwise.
std::string GetMapiDllVersion(const std::string& modulePath, const std::string& systemFolder);

struct VersionsBlockFacts {
  std::string computerName;
  std::string computerDomain;
  std::string exchangeServer;
  std::string exchangeDomain;
  std::string modulePath;
  std::string systemFolder;
};

// Writes the block into the trace at level 1: the six-line form when the service runs
// on another computer than the Exchange server, the four-line form when on the same
// (names compared without case).
void WriteVersionsBlock(const VersionsBlockFacts& facts);
