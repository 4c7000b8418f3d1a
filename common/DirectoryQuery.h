// common/DirectoryQuery.h - small directory operations the mailbox walks share
//
// The walks of the organisation's mailboxes (the folder iterator's and the service's)
// ask the directory the same way: results 0, 9 and 10 (success, partial results,
// referral) count as success, attribute lists are built for the C-shaped search calls,
// and a store's back-links to its mailboxes are read whole or, when the store has more
// than one answer holds, in ranged chunks ("<attribute>;range=<start>-*"), with the
// trace lines the walks have always written under their own names.
// Failures: the reader answers how it ended; each end but a completed one is one trace
//   line (level 1 unless stated).
#pragma once

#include "common/SString.h"

#include "platform/directory/ldap_client.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// Results 0, 9 and 10 count as success.
bool IsDirectorySearchSuccess(ULONG code);

// The attribute that links a private store to its mailboxes, in the Active Directory
// form or the older directory's.
const char *StoreBackLinkAttribute(bool exchange2000);

// The host name the connection `ld` reached (the machine's default directory server
// for a serverless open); empty when the library does not say.
SString DirectoryHostName(LDAP *ld);

// The first value of `attribute` of `entry`, empty when there is none.
SString FirstDirectoryValue(LDAP *ld, LDAPMessage *entry, const char *attribute);

// The name of the first attribute of `entry` whose name contains `marker` (any
// attribute for null); empty when there is none.
SString FirstDirectoryAttribute(LDAP *ld, LDAPMessage *entry, const char *marker);

// From the DN of an Exchange server entry of the Active Directory tree, the names of its
// administrative group (into `site`) and organisation, each replaced only when its part
// is there; both are kept as plain values (DN escapes undone), for they are escaped
// again when a DN is built from them.
void TakeOrgSiteFromServerDn(const SString &serverDn, SString &organisation, SString &site);

// A NULL-terminated, mutable attribute list for the search calls.
class DirectoryAttributeList {
public:
  explicit DirectoryAttributeList(std::initializer_list<const char *> names);
  char **get() { return pointers_.data(); }

private:
  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
};

// How reading a store's back-links ended.
enum class BackLinkReadEnd {
  Completed,      // every value was handed over
  Stopped,        // the handler or the abort test stopped it
  NoRangeAtt,     // no plain values and no range attribute: the store was skipped
  ChunkUnreadable // a later chunk could not be read: the rest of the store is unread
};

// Hands the values of `backLink` of the store entry `store` to `handle`, chunk by
// chunk when they come ranged; `handle` answers false to stop. `walkName` begins the
// trace lines ("ProcessAllMailboxes", "IterateMailboxes"). `shouldAbort`, when given,
// is asked before each further chunk. Blocks on the directory for each chunk.
BackLinkReadEnd ReadStoreBackLinks(LDAP *ld, LDAPMessage *store, const char *backLink,
                                   const SString &storeName, const char *walkName,
                                   const std::function<bool(char **values)> &handle,
                                   const std::function<bool()> &shouldAbort = {});
