// common/DirectoryQuery.cpp - search results, values, attribute lists, ranged back-links

#include "common/DirectoryQuery.h"

#include "common/DirectoryNames.h"
#include "common/ExecutionTrace.h"

#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"

using platform::directory::LdapMessageHolder;
using platform::directory::LdapValuesHolder;

namespace {
// Matched as a substring of the attribute name, so a first chunk named, say,
// "HomeMDBBL;range=0-1499" is found whatever its upper end.
constexpr const char *kRangeMarker = ";range=0";
constexpr int kChunkBound = 1000000; // chunks of one store; far above any real store
} // namespace

bool IsDirectorySearchSuccess(ULONG code) {
  return code == LDAP_SUCCESS || code == LDAP_PARTIAL_RESULTS || code == LDAP_REFERRAL;
}

const char *StoreBackLinkAttribute(bool exchange2000) {
  return exchange2000 ? "HomeMDBBL" : "Home-MDB-BL";
}

SString DirectoryHostName(LDAP *ld) {
  // A null connection is ruled out before the library is asked, and a success that leaves `host`
  // null also yields the empty string.
  char *host = nullptr;
  if (!ld || ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host) != LDAP_SUCCESS || !host)
    return SString();
  return SString(host);
}

SString FirstDirectoryValue(LDAP *ld, LDAPMessage *entry, const char *attribute) {
  LdapValuesHolder values(ldap_get_values(ld, entry, attribute));
  // The value array is null-terminated, so an attribute without values can show either as no array
  // or as an array whose first element is null.
  if (!values || !values.get()[0])
    return SString();
  return SString(values.get()[0]);
}

SString FirstDirectoryAttribute(LDAP *ld, LDAPMessage *entry, const char *marker) {
  SString found;
  BerElement *cursor = nullptr;
  // The loop runs to the end even after a match, since each name the library returns has to be
  // released with ldap_memfree; `found` keeps its own copy of the first match.
  for (char *name = ldap_first_attribute(ld, entry, &cursor); name;
       name = ldap_next_attribute(ld, entry, cursor)) {
    if (found.empty() && (!marker || std::string(name).find(marker) != std::string::npos))
      found = name;
    ldap_memfree(name);
  }
  // The 0 tells ber_free to release only the cursor and not the buffer, which belongs to the
  // message.
  ber_free(cursor, 0);
  return found;
}

void TakeOrgSiteFromServerDn(const SString &serverDn, SString &organisation, SString &site) {
  SString value;
  // The two parts are looked up independently, so a DN that names only one of them still updates
  // that one.
  if (FindDnTextBetween(serverDn, "CN=Servers,CN=", ",CN=Administrative Groups", value))
    site = platform::directory::unescapeDnValue(value);
  if (FindDnTextBetween(serverDn, "CN=Administrative Groups,CN=", ",CN=Microsoft Exchange", value))
    organisation = platform::directory::unescapeDnValue(value);
}

DirectoryAttributeList::DirectoryAttributeList(std::initializer_list<const char *> names) {
  for (const char *name : names)
    storage_.emplace_back(name);
  // Pointers are collected only after the last name is stored: growing `storage_` moves the
  // strings, and a pointer taken earlier could be left dangling.
  for (auto &name : storage_)
    pointers_.push_back(name.data());
  pointers_.push_back(nullptr);
}

BackLinkReadEnd ReadStoreBackLinks(LDAP *ld, LDAPMessage *store, const char *backLink,
                                   const SString &storeName, const char *walkName,
                                   const std::function<bool(char **values)> &handle,
                                   const std::function<bool()> &shouldAbort) {
  // Tries the plain attribute first and falls back to ranged reading, where the size of the first
  // chunk serves as the measure of a full one. With chunks of 1500 and 3200 mailboxes, the later
  // requests start at 1500 and 3000, and the 200 values of the last one end the walk.
  LdapValuesHolder values(ldap_get_values(ld, store, backLink));
  if (values) {
    Trace(1, "%s found store '%s' with around %d mailboxes", walkName, storeName.c_str(),
          static_cast<int>(ldap_count_values(values.get())));
    // This path hands everything over in one call, so `shouldAbort` is not asked here.
    return handle(values.get()) ? BackLinkReadEnd::Completed : BackLinkReadEnd::Stopped;
  }

  // No plain values: more back-links than one answer holds, read in chunks.
  Trace(1,
        "%s for store '%s' finding too many mailboxes on this store (err %d) - processing in "
        "chunks",
        walkName, storeName.c_str(), static_cast<int>(LdapGetLastError()));
  SString rangeAttribute = FirstDirectoryAttribute(ld, store, kRangeMarker);
  if (rangeAttribute.empty()) {
    Trace(1, "Unable to find range attribute, skipping store");
    return BackLinkReadEnd::NoRangeAtt;
  }
  values.reset(ldap_get_values(ld, store, rangeAttribute.c_str()));
  const size_t chunkSize = ldap_count_values(values.get());
  Trace(2, "Found chunk size %d from attribute '%s'", static_cast<int>(chunkSize),
        rangeAttribute.c_str());
  if (!handle(values.get()))
    return BackLinkReadEnd::Stopped;

  // The later searches address the store by this DN, so the search that produced `store` must have
  // fetched distinguishedName as well.
  SString storeDn = FirstDirectoryValue(ld, store, "distinguishedName");
  size_t start = 0;
  size_t lastCount = chunkSize;
  for (int round = 0; round < kChunkBound; ++round) {
    // Asked before the test for completion, so an abort that arrives during the last chunk answers
    // Stopped although nothing was left to read.
    if (shouldAbort && shouldAbort())
      return BackLinkReadEnd::Stopped;
    // A count different from the first chunk's marks the end of the store. The zero test is needed
    // because `start` would otherwise never advance and the same range would be requested again.
    if (lastCount != chunkSize || chunkSize == 0) {
      Trace(1,
            "%s got %d mailboxes, less than a full chunk of mailboxes in the last chunk of data - "
            "completed store",
            walkName, static_cast<int>(lastCount));
      return BackLinkReadEnd::Completed;
    }
    start += chunkSize;
    Trace(1, "%s requesting next chunk of data", walkName);
    SString attribute;
    attribute.Format("%s;range=%d-*", backLink, static_cast<int>(start));
    Trace(3, "%s getting multi_chunk_dn '%s' attr '%s'", walkName, storeDn.c_str(),
          attribute.c_str());
    DirectoryAttributeList asked({attribute.c_str()});
    LDAPMessage *raw = nullptr;
    ULONG rc = ldap_search_s(ld, storeDn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", asked.get(),
                             0, &raw);
    // The holder takes the message before the result code is looked at, so a message that came
    // with an error is released too.
    LdapMessageHolder chunk(raw);
    if (!IsDirectorySearchSuccess(rc)) {
      Trace(1, "%s failed to find next chunk of data (err %d) - aborting store", walkName,
            static_cast<int>(rc));
      return BackLinkReadEnd::ChunkUnreadable;
    }
    LDAPMessage *entry = ldap_first_entry(ld, chunk.get());
    if (!entry) {
      Trace(1, "%s failed to find multi_chunk_msg - aborting store", walkName);
      return BackLinkReadEnd::ChunkUnreadable;
    }
    // The server names the range it really returned, for example "HomeMDBBL;range=1500-2999" for a
    // request ending in "-*", so the name has to be taken from the answer. One attribute was
    // requested, hence no marker.
    SString returned = FirstDirectoryAttribute(ld, entry, nullptr);
    if (returned.empty()) {
      Trace(1, "%s failed to find new_attr - aborting store", walkName);
      return BackLinkReadEnd::ChunkUnreadable;
    }
    // Resetting frees the previous chunk's values, so `handle` must copy whatever it wants to keep
    // beyond its call.
    values.reset(ldap_get_values(ld, entry, returned.c_str()));
    if (!values) {
      Trace(1, "%s failed to find any more chunks of mailboxes - completed store", walkName);
      return BackLinkReadEnd::Completed;
    }
    lastCount = ldap_count_values(values.get());
    if (!handle(values.get()))
      return BackLinkReadEnd::Stopped;
  }
  return BackLinkReadEnd::Completed;
}
