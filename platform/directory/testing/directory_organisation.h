// platform/directory/testing/directory_organisation.h - fixture organisations in LDIF
//
// Builds the directory of a mail organisation in either of the two shapes the system
// reads, for slapd (slapd_server.h):
//  - the newer tree: suffix DC=example,DC=org with CN=Users, the configuration naming
//    context (CN=Configuration) holding CN=Services/CN=Microsoft Exchange/CN=<org>/
//    CN=Administrative Groups/CN=<group>/CN=Servers/CN=<server>/CN=InformationStore/
//    CN=First Storage Group/ with one private store "Mailbox Store (<server>)" and one
//    public store per server; objectCategory values below CN=Schema; legacy DNs
//    "/o=<org>/ou=<group>/cn=Recipients/cn=<alias>"; the back-links homeMDBBL;
//  - the older site form: suffix o=<org> with ou=<site>/cn=Configuration/cn=Servers/
//    cn=<server>/cn=Microsoft Private MDB (and ...Public MDB) and ou=<site>/
//    cn=Recipients/cn=<alias>; rdn values; the back-links Home-MDB-BL.
// Every mailbox gets its home store and the store its back-link, as the original
// directory kept them. Mailboxes, system mailboxes, distribution lists (member) and
// custom recipients (targetAddress) can be added; names are escaped into DNs.
// Failures: adding to an unknown site or server is a test-writing mistake (asserted).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform::directory::testing {

enum class DirectoryShape { NewerTree, OlderSite };

class DirectoryOrganisation {
public:
  explicit DirectoryOrganisation(DirectoryShape shape, std::string organisation = "Org");

  DirectoryShape shape() const { return shape_; }
  const std::string &organisation() const { return organisation_; }
  // The suffix of the database that holds the organisation.
  std::string suffix() const;

  // An administrative group (newer tree) or site (older form).
  void addSite(const std::string &site);
  // A server of `site` with its private and public store.
  void addServer(const std::string &site, const std::string &server);

  struct Mailbox {
    std::string alias;
    std::string displayName; // default: the alias
    std::string legacyDn;    // default: <site DN>/cn=Recipients/cn=<alias>
    std::string container;   // default: CN=Users (newer) or the site's cn=Recipients
  };
  // A mail user homed on `server`'s private store. Returns its DN.
  std::string addMailbox(const std::string &server, const Mailbox &mailbox);
  std::string addMailbox(const std::string &server, const std::string &alias);
  // The service objects that the walk must pass over, homed on `server`'s store: a
  // SystemMailbox{...} below cn=Recipients (one with an upper-cased legacy DN), one below
  // "Microsoft Exchange System Objects" (newer tree) and the server's System Attendant
  // below its configuration entry. Returns their legacy DNs.
  std::vector<std::string> addSystemMailboxes(const std::string &server);
  // A distribution list whose members are mailboxes (by alias) or other lists (by name),
  // named before or after this call. Returns its DN.
  std::string addDistributionList(const std::string &name, const std::vector<std::string> &members);
  // A custom recipient with the outside address `target` ("SMTP:x@y").
  std::string addCustomRecipient(const std::string &alias, const std::string &target);

  // The LDIF of every entry below the suffix (the suffix entry itself is slapd_server's).
  std::string ldif() const;

  // Names the walks are given or find.
  std::string siteDn(const std::string &site) const;      // /o=<org>/ou=<site>
  std::string serverDn(const std::string &server) const;  // directory DN of the server
  std::string storeDn(const std::string &server) const;   // directory DN of its private store
  std::string storeName(const std::string &server) const; // the store's slash-form name
  std::string serverIterationDn(const std::string &server) const;
  std::string adminGroupIterationDn(const std::string &site) const;
  std::string configurationNamingContext() const;
  std::string schemaNamingContext() const;
  std::string defaultNamingContext() const;
  // Legacy DNs of the ordinary mailboxes homed on `server`, in byte order.
  std::vector<std::string> mailboxLegacyDns(const std::string &server) const;
  // DN of a mailbox or list by alias or name.
  std::string dnOf(const std::string &aliasOrName) const;

private:
  struct Server {
    std::string site;
    std::vector<std::string> backLinks; // DNs of the mailboxes homed here
    std::vector<std::string> mailboxLegacyDns;
    std::vector<std::string> serviceEntries; // LDIF of its service objects
  };
  struct List {
    std::string dn;
    std::vector<std::string> members;
  };

  std::string recipientsContainer(const std::string &site) const;
  std::string serverLegacyDn(const std::string &server) const;
  std::string category(const std::string &name) const;
  std::string mailboxEntry(const std::string &dn, const std::string &alias,
                           const std::string &displayName, const std::string &legacyDn,
                           const std::string &server) const;

  DirectoryShape shape_;
  std::string organisation_;
  std::vector<std::string> sites_;
  std::map<std::string, Server> servers_;
  std::vector<std::string> serverOrder_;
  std::vector<std::string> recipients_; // LDIF records of users and contacts
  std::map<std::string, std::string> dnByName_;
  std::vector<List> lists_;
  int systemCounter_ = 0;
};

} // namespace platform::directory::testing
