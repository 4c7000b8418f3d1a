// platform/hosts/webmail_host/webmail_host_login.cpp - a user's password checked against the directory

#include "platform/hosts/webmail_host/webmail_host_login.h"

#include "platform/directory/ldap_escape.h"
#include "platform/directory/ldap_holders.h"

#include <vector>

namespace webmail_host {

namespace {

using platform::directory::LdapConnectionHolder;
using platform::directory::LdapMessageHolder;
using platform::directory::LdapValuesHolder;

// Turns an alias and a password into a directory user in two stages. The first connection, bound
// with the machine's credentials, reads the naming contexts from the root entry and searches each
// of them for the alias. The DN it finds is then bound with the password on a second connection,
// and that bind decides the outcome. The home server is worked out from the entry's attributes
// along the way, and the caller's user is written only when the login is accepted.
constexpr std::size_t kMaxAlias = 64;
constexpr std::size_t kMaxPassword = 256;

// Copies the first value out before the holder goes; a missing attribute and one without values
// both give an empty string.
std::string firstValue(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  LdapValuesHolder values(ldap_get_values(ld, entry, attribute));
  if (!values || !values.get()[0])
    return {};
  return values.get()[0];
}

// The naming contexts the root entry lists.
std::vector<std::string> namingContexts(LDAP* ld) {
  // The LDAP calls take non-const char pointers, so the names are arrays, not literals.
  char attribute[] = "namingContexts";
  char* attributes[] = {attribute, nullptr};
  LDAPMessage* answer = nullptr;
  // An empty base with base scope reads the server's root entry. Each failure gives an empty list,
  // which authenticate turns into Unavailable because nothing was searched.
  ULONG rc = ldap_search_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, &answer);
  LdapMessageHolder held(answer);
  std::vector<std::string> contexts;
  if (rc != LDAP_SUCCESS || !answer)
    return contexts;
  LDAPMessage* entry = ldap_first_entry(ld, answer);
  if (!entry)
    return contexts;
  LdapValuesHolder values(ldap_get_values(ld, entry, attribute));
  for (char** v = values.get(); v && *v; ++v)
    contexts.emplace_back(*v);
  return contexts;
}

// Changes ASCII letters only and keeps the length, so a position found in the lowered text is
// valid in the original.
std::string lowerText(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

} // namespace

// Searches the lowered copies but cuts from the originals, so the server keeps its case.
// "/o=Org/ou=Site/cn=Servers/cn=MAIL1" gives "MAIL1"; a last "/cn=" with nothing after it falls
// through to the store's DN.
std::string serverOfHome(const std::string& homeServerLegacyDn, const std::string& homeStoreDn) {
  std::string legacy = lowerText(homeServerLegacyDn);
  size_t cn = legacy.rfind("/cn=");
  if (cn != std::string::npos && cn + 4 < legacy.size())
    return homeServerLegacyDn.substr(cn + 4);
  std::string store = lowerText(homeStoreDn);
  size_t servers = store.find(",cn=servers,");
  if (servers == std::string::npos)
    return {};
  // For "CN=Store,CN=MAIL1,CN=Servers,DC=x" the comma before "CN=MAIL1" starts the RDN, and the
  // text after its "=" is "MAIL1".
  size_t start = store.rfind(',', servers - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string rdn = homeStoreDn.substr(start, servers - start);
  size_t equals = rdn.find('=');
  return equals == std::string::npos ? std::string() : rdn.substr(equals + 1);
}

bool DirectoryLogin::isPlainAlias(const std::string& alias) {
  if (alias.empty() || alias.size() > kMaxAlias)
    return false;
  for (char c : alias) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

LoginOutcome DirectoryLogin::authenticate(const std::string& alias, const std::string& password,
                                          DirectoryUser* user) const {
  if (!isPlainAlias(alias) || password.empty() || password.size() > kMaxPassword)
    return LoginOutcome::Refused;
  LdapConnectionHolder search(ldap_init(nullptr, LDAP_PORT));
  if (!search || ldap_bind_s(search.get(), nullptr, nullptr, LDAP_AUTH_NEGOTIATE) != LDAP_SUCCESS)
    return LoginOutcome::Unavailable;
  const std::string filter =
      "(&(objectClass=user)(uid=" + platform::directory::escapeFilterValue(alias) + "))";
  char dnAttribute[] = "displayName", mailAttribute[] = "mail",
       legacyAttribute[] = "legacyExchangeDN", uidAttribute[] = "uid",
       homeServerAttribute[] = "msExchHomeServerName", homeStoreAttribute[] = "homeMDB",
       oldHomeStoreAttribute[] = "Home-MDB";
  char* attributes[] = {dnAttribute,         mailAttribute,      legacyAttribute,
                        uidAttribute,        homeServerAttribute, homeStoreAttribute,
                        oldHomeStoreAttribute, nullptr};
  DirectoryUser found;
  int matches = 0;
  bool searched = false;
  for (const std::string& base : namingContexts(search.get())) {
    LDAPMessage* answer = nullptr;
    ULONG rc = ldap_search_s(search.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                             attributes, 0, &answer);
    LdapMessageHolder held(answer);
    // This context's base is not held here; it is skipped and does not count as searched.
    if (rc == LDAP_NO_SUCH_OBJECT)
      continue;
    if (rc != LDAP_SUCCESS)
      return LoginOutcome::Unavailable;
    searched = true;
    for (LDAPMessage* entry = ldap_first_entry(search.get(), answer); entry;
         entry = ldap_next_entry(search.get(), entry)) {
      // Matches are counted across all contexts, so the same uid in two of them is refused too.
      if (++matches > 1)
        return LoginOutcome::Refused;
      char* dn = ldap_get_dn(search.get(), entry);
      found.dn = dn ? dn : "";
      ldap_memfree(dn);
      found.alias = firstValue(search.get(), entry, uidAttribute);
      found.displayName = firstValue(search.get(), entry, dnAttribute);
      found.mail = firstValue(search.get(), entry, mailAttribute);
      found.legacyDn = firstValue(search.get(), entry, legacyAttribute);
      std::string store = firstValue(search.get(), entry, homeStoreAttribute);
      if (store.empty())
        store = firstValue(search.get(), entry, oldHomeStoreAttribute);
      found.homeServer =
          serverOfHome(firstValue(search.get(), entry, homeServerAttribute), store);
    }
  }
  // No context could be searched, which says nothing about the alias, so this is not a refusal.
  if (!searched)
    return LoginOutcome::Unavailable;
  // An entry without a DN cannot be bound as, so it is refused before the password is used.
  if (matches != 1 || found.dn.empty())
    return LoginOutcome::Refused;
  LdapConnectionHolder bind(ldap_init(nullptr, LDAP_PORT));
  if (!bind)
    return LoginOutcome::Unavailable;
  ULONG rc = ldap_simple_bind_s(bind.get(), found.dn.c_str(), password.c_str());
  // These three codes are the directory's answer about the user; other errors count as the
  // directory failing.
  if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH ||
      rc == LDAP_UNWILLING_TO_PERFORM)
    return LoginOutcome::Refused;
  if (rc != LDAP_SUCCESS)
    return LoginOutcome::Unavailable;
  if (found.alias.empty())
    found.alias = alias;
  // Must follow the alias fallback, whose result it uses.
  if (found.displayName.empty())
    found.displayName = found.alias;
  *user = found;
  return LoginOutcome::Accepted;
}

} // namespace webmail_host
