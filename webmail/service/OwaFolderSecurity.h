// webmail/service/OwaFolderSecurity.h - who may use the service's folder on a front end
//
// The pages of a front end run under the web server's anonymous account; the web-client
// objects there read BxSettings.qarv and write uploads into the PnOwa folder of the
// server's Add-ins share. SecureOwaFolder gives each what it needs and no more:
//   PnOwa               the service's account and the administrators' group: all
//                       (inherited by what is made in it); the users group (`Group
//                       name`): read; the anonymous account: making files in the
//                       folder itself (the upload area; no listing), nothing inherited;
//   PnOwa\BxSettings.qarv  the anonymous account and the users group: read;
//   PnOwa\logs and the service's other files: the service and the administrators only.
// The anonymous account is the metabase's `AnonymousUserName` of the front end's first
// web site, else "IUSR_" + the front end (GetAnonNameFromServerName).
// Failures: false when a folder's access list cannot be set (traced with the path and
//   the system's error); an account that does not exist here is traced and left out.
// Security: account names come from the metabase and the parameters; they are looked up
//   as names, never built into paths.
#pragma once

#include <string>

// "domain\name" or "name": the anonymous web account of `server`.
std::string GetAnonNameFromServerName(const std::string& server);

// The account of "domain\name" split at the first "\"; without one the domain is
// `server` and the name the whole text.
void SplitDomainAndName(const std::string& server, const std::string& account, std::string* name,
                        std::string* domain);

// The access lists above on \\<frontEnd>\Add-ins\PnOwa, its logs folder and settings file.
bool SecureOwaFolder(const std::string& frontEnd);
