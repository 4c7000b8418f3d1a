// common/DirectoryNames.h - the directory's forms of names and the conversions between them
//
// Mail directory names come in two forms: comma-separated distinguished names as the
// directory gives them (cn=S,cn=Servers,cn=Configuration,ou=Site,o=Org) and the slash
// form of the older directory and of legacy DNs (/o=Org/ou=Site/cn=Configuration/
// cn=Servers/cn=S). These functions turn one into the other and take the organisation
// and the site (administrative group) out of a site DN or a server DN.
// Failures: the parsers answer false and write one trace line naming what was missing.
#pragma once

#include "common/SString.h"

// The slash form of a comma-separated DN: the RDNs in reverse order, each preceded by
// "/". Every RFC 4514 escape is decoded ("\," and the other specials, "\\", and "\XX"
// hex pairs, UTF-8 included), and a comma inside double quotes (the older directory's
// quoting) belongs to its value; the quotes are removed. No character of a value ever
// becomes a separator: a slash of a value is written "\2F".
SString ConvertDnToSlashForm(const SString &dn);

// /o=organisation/ou=site -> organisation and site.
bool SiteDnToOrgSite(const SString &siteDn, SString &organisation, SString &site);

// CN=server,CN=Servers,CN=group,CN=Administrative Groups,CN=org,CN=Microsoft Exchange,...
// -> organisation and group. The markers are found without regard to case, as DN
// attribute types are case-insensitive and servers differ in how they write them.
bool SiteDnEx2KToOrgSite(const SString &serverDn, SString &organisation, SString &group);

// The text of `text` between the first `open` and the next `close` after it, both found
// without regard to case; false when either is missing.
bool FindDnTextBetween(const SString &text, const char *open, const char *close, SString &found);
