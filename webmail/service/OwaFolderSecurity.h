// webmail/service/OwaFolderSecurity.h - who may use the service's folder on a front end
//
// The pages of a front end run under the web server's anonymous account; the web-client
// objects there read BxSettings.qarv and write uploads into the PnOwa\Uploads folder of
// the server's Add-ins share. SecureOwaFolder gives each what it needs and no more:
//   PnOwa               the service's account and the administrators' group: all
//                       (inherited by what is made in it); the users group (`Group
//                       name`): read; the anonymous account: passing through only, so
//                       that it can neither add, remove nor rename anything there;
//   PnOwa\BxSettings.qarv  the anonymous account and the users group: read;
//   PnOwa\Uploads       the anonymous account: making files and folders in it (no
//                       listing); the folder is sticky (made so by the start-up), so
//                       that only an upload's maker removes or renames it;
//   PnOwa\logs and the service's other files: the service and the administrators only.
// The lists are set after the start-up's last write of the settings files, which
// replaces each file and with it the file's own entries.
// The anonymous account is the metabase's `AnonymousUserName` of the front end's first
// web site, else "IUSR_" + the front end (GetAnonNameFromServerName).
// Failures: false when a folder's access list cannot be set (traced with the path and
//   the system's error); an account that does not exist here is traced and left out.
// Security: account names come from the metabase and the parameters; they are looked up
//   as names, never built into paths.
#pragma once

#include <string>

inline constexpr const char* kUploadsFolder = "Uploads";
inline constexpr unsigned kUploadsFolderMode = 01700; // sticky; the list adds the pages

// "domain\name" or "name": the anonymous web account of `server`.
std::string GetAnonNameFromServerName(const std::string& server);

// The account of "domain\name" split at the first "\"; without one the domain is
// `server` and the name the whole text.
void SplitDomainAndName(const std::string& server, const std::string& account, std::string* name,
                        std::string* domain);

// The access lists above on \\<frontEnd>\Add-ins\PnOwa, its logs folder and settings file.
bool SecureOwaFolder(const std::string& frontEnd);
