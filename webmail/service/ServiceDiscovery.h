// webmail/service/ServiceDiscovery.h - where the service's Exchange server and mailbox are
//
// At start-up the service reads the directory's root entry (its naming contexts, and
// with them whether the organisation is the newer tree, "platinum"), finds its Exchange
// server's entry (in the configuration naming context by category, or, in the older
// site form, by class and RDN), derives from that entry's DN and legacy DN the
// administrative-group, organisation and site names, and names its own mailbox
// ("PnOwaAdmin" + site in automatic mode, else the `Mailbox Name` parameter). It then
// finds that mailbox's legacy DN. The results go into the module (OwaDirectoryResults).
// Failures: every failure is reported through ReportCriticalFailure (id -1) with the
//   service's text, and the discovery answers false; FindPrimaryMailboxDn reports the
//   same way and answers 0, and the start-up goes on without a mailbox DN.
// Security: the server and mailbox names are escaped (RFC 4515) into the filters.
// Threads: runs on the start-up thread only, before the session is recorded.
#pragma once

#include <string>

// 1 after a successful discovery (module.directory filled), else 0 (reported).
int InitialiseDetermineGroupName();

// The service mailbox's legacy DN into `dn`: 1 found, 0 not (reported).
int FindPrimaryMailboxDn(std::string& dn);

// cn=SRV,cn=Servers,ou=Site,o=Org -> /o=Org/ou=Site/cn=Servers/cn=SRV (commas inside
// double quotes stay with their value; the quotes are dropped).
std::string LdapDnToLegacyDn(const std::string& dn);

// The site name and DN of a server's legacy DN (/o=Org/ou=Site/cn=...): false when it
// has no "=" after its fourth character or no "/" after that.
bool SiteOfLegacyDn(const std::string& legacyDn, std::string* siteName, std::string* siteDn);

// The admin-group and organisation DNs of the server DN (see the module's results);
// false when a comma is missing.
bool SplitServerDn(const std::string& serverDn, bool platinum, std::string* adminGroupDn,
                   std::string* organisationDn);
