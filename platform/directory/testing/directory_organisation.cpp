// platform/directory/testing/directory_organisation.cpp - the two directory shapes as LDIF

#include "platform/directory/testing/directory_organisation.h"

#include "platform/base/base64.h"
#include "platform/directory/ldap_escape.h"

#include <algorithm>
#include <cassert>
#include <cctype>

namespace platform::directory::testing {

namespace {

// Builds the LDIF of an organisation in one of two directory shapes, a newer tree with
// configuration and schema contexts and an older tree of sites. Sites are added first, then
// servers, then mailboxes, lists and other recipients, because a later step looks up what an
// earlier one stored. Recipient entries are rendered as they are added, while sites, servers,
// stores and lists wait for ldif(), when the back links and member names they need are known. The
// DN helpers build on one another, from suffix() up to storeDn(), and the legacy DN helpers do the
// same in slash form.
constexpr const char *kNewerSuffix = "DC=example,DC=org";
constexpr const char *kMailDomain = "example.org";


// One "name: value" line, base64 when LDIF cannot carry the value as it is.
std::string line(const std::string &name, const std::string &value) {
  // A leading space, colon or "<" and a trailing space would be dropped or read as LDIF syntax.
  // The empty() test has to come first, as front() and back() need a character.
  bool safe = value.empty() || (value.front() != ' ' && value.front() != ':' &&
                                value.front() != '<' && value.back() != ' ');
  // One byte outside printable ASCII, such as a line feed or part of a UTF-8 letter, turns the
  // whole value into base64, marked by the double colon.
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e)
      safe = false;
  return safe ? name + ": " + value + "\n" : name + ":: " + platform::base64Encode(value) + "\n";
}

std::string upper(std::string text) {
  // toupper() is defined only for unsigned char values and EOF, hence the inner cast for bytes
  // above 0x7f.
  for (auto &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string container(const std::string &dn, const std::string &cn,
                      const std::string &objectClass = "container") {
  // The empty line at the end closes the record; without it the next entry's lines would run into
  // this one.
  return line("dn", dn) + "objectClass: " + objectClass + "\nobjectClass: exchangeObject\n" +
         line("cn", cn) + "\n";
}

} // namespace

DirectoryOrganisation::DirectoryOrganisation(DirectoryShape shape, std::string organisation)
    : shape_(shape), organisation_(std::move(organisation)) {}

std::string DirectoryOrganisation::suffix() const {
  // The organisation is the root of the older tree, "o=Org". In the newer one the root is a fixed
  // domain and the organisation appears only deep in the configuration context.
  return shape_ == DirectoryShape::NewerTree ? std::string(kNewerSuffix)
                                             : "o=" + escapeDnValue(organisation_);
}

std::string DirectoryOrganisation::configurationNamingContext() const {
  return shape_ == DirectoryShape::NewerTree ? "CN=Configuration," + suffix() : std::string();
}

std::string DirectoryOrganisation::schemaNamingContext() const {
  // The schema lies inside the configuration context:
  // "CN=Schema,CN=Configuration,DC=example,DC=org".
  return shape_ == DirectoryShape::NewerTree ? "CN=Schema," + configurationNamingContext()
                                             : std::string();
}

std::string DirectoryOrganisation::defaultNamingContext() const { return suffix(); }

void DirectoryOrganisation::addSite(const std::string &site) { sites_.push_back(site); }

void DirectoryOrganisation::addServer(const std::string &site, const std::string &server) {
  assert(std::find(sites_.begin(), sites_.end(), site) != sites_.end() && "unknown site");
  // The site must already be known, and each server is added once: a second call would put the
  // name into serverOrder_ again, and ldif() would write its entries twice.
  servers_[server].site = site;
  serverOrder_.push_back(server);
}

std::string DirectoryOrganisation::siteDn(const std::string &site) const {
  // Slash form takes the values as given, without DN escaping: site "HQ" of "Org" gives
  // "/o=Org/ou=HQ".
  return "/o=" + organisation_ + "/ou=" + site;
}

std::string DirectoryOrganisation::adminGroupIterationDn(const std::string &site) const {
  // The two shapes differ in depth: the newer result is the Servers container that directly holds
  // the server entries, the older one is the site entry, with the servers below its
  // cn=Servers,cn=Configuration.
  if (shape_ == DirectoryShape::NewerTree)
    return "CN=Servers,CN=" + escapeDnValue(site) +
           ",CN=Administrative Groups,CN=" + escapeDnValue(organisation_) +
           ",CN=Microsoft Exchange,CN=Services," + configurationNamingContext();
  return "ou=" + escapeDnValue(site) + "," + suffix();
}

std::string DirectoryOrganisation::serverDn(const std::string &server) const {
  auto it = servers_.find(server);
  assert(it != servers_.end() && "unknown server");
  if (shape_ == DirectoryShape::NewerTree)
    return "CN=" + escapeDnValue(server) + "," + adminGroupIterationDn(it->second.site);
  // Server "EX1" in site "HQ" becomes "cn=EX1,cn=Servers,cn=Configuration,ou=HQ,o=Org".
  return "cn=" + escapeDnValue(server) + ",cn=Servers,cn=Configuration," +
         adminGroupIterationDn(it->second.site);
}

std::string DirectoryOrganisation::serverIterationDn(const std::string &server) const {
  return serverDn(server);
}

std::string DirectoryOrganisation::storeDn(const std::string &server) const {
  // The newer store's name contains the server's and it sits in a storage group; the older store
  // has one fixed name right below its server. ldif() has to write the containers used here.
  if (shape_ == DirectoryShape::NewerTree)
    return "CN=" + escapeDnValue("Mailbox Store (" + server + ")") +
           ",CN=First Storage Group,CN=InformationStore," + serverDn(server);
  return "cn=Microsoft Private MDB," + serverDn(server);
}

std::string DirectoryOrganisation::serverLegacyDn(const std::string &server) const {
  // at() throws std::out_of_range for a server that was not added, where serverDn() asserts.
  return siteDn(servers_.at(server).site) + "/cn=Configuration/cn=Servers/cn=" + server;
}

std::string DirectoryOrganisation::storeName(const std::string &server) const {
  // The same ending serves both shapes, so in the newer tree the store's legacy DN does not follow
  // its DN, whose first part is "Mailbox Store (EX1)".
  return serverLegacyDn(server) + "/cn=Microsoft Private MDB";
}

std::string DirectoryOrganisation::recipientsContainer(const std::string &site) const {
  // The newer tree keeps the recipients of all sites in one container and ignores the site; the
  // older one has a container for each site.
  if (shape_ == DirectoryShape::NewerTree)
    return "CN=Users," + suffix();
  return "cn=Recipients," + adminGroupIterationDn(site);
}

std::string DirectoryOrganisation::category(const std::string &name) const {
  // Meant for the newer shape only: in the older one schemaNamingContext() is empty and the result
  // would end in a bare comma. The callers here ask for it only in their NewerTree branches.
  return "CN=" + name + "," + schemaNamingContext();
}

std::string DirectoryOrganisation::mailboxEntry(const std::string &dn, const std::string &alias,
                                                const std::string &displayName,
                                                const std::string &legacyDn,
                                                const std::string &server) const {
  std::string ldif = line("dn", dn) + "objectClass: user\nobjectClass: exchangeObject\n" +
                     line("cn", alias) + line("sn", alias) + line("displayName", displayName) +
                     line("uid", alias) + line("mail", alias + "@" + kMailDomain);
  // legacyDn is written in the newer shape only; an older entry leaves it to be derived from its
  // DN. Both shapes link the mailbox to its store, under different attribute names.
  if (shape_ == DirectoryShape::NewerTree) {
    ldif += line("objectCategory", category("Person")) + line("mailNickname", alias) +
            line("legacyExchangeDN", legacyDn) +
            line("proxyAddresses", "SMTP:" + alias + "@" + kMailDomain) +
            line("proxyAddresses", "X400:c=US;a= ;p=" + organisation_ + ";s=" + alias) +
            line("homeMDB", storeDn(server)) + line("msExchHomeServerName", serverLegacyDn(server));
  } else {
    ldif += line("rdn", alias) + line("Home-MDB", storeDn(server));
  }
  return ldif + "\n";
}

std::string DirectoryOrganisation::addMailbox(const std::string &server, const Mailbox &mailbox) {
  auto it = servers_.find(server);
  assert(it != servers_.end() && "unknown server");
  Server &home = it->second;
  // A container given by the caller is used as it stands, so it must be an escaped DN. No entry is
  // written for it, only the mailbox below it.
  std::string parent =
      mailbox.container.empty() ? recipientsContainer(home.site) : mailbox.container;
  std::string dn = "cn=" + escapeDnValue(mailbox.alias) + "," + parent;
  if (shape_ == DirectoryShape::NewerTree)
    dn = "CN=" + escapeDnValue(mailbox.alias) + "," + parent;
  std::string legacyDn = mailbox.legacyDn;
  if (legacyDn.empty())
    legacyDn = shape_ == DirectoryShape::NewerTree
                   ? siteDn(home.site) + "/cn=Recipients/cn=" + mailbox.alias
                   : std::string(); // the older form's legacy DN is the DN in slash form
  // The older shape always derives the legacy DN, even where the caller gave one.
  // "cn=anna,cn=Recipients,ou=HQ,o=Org" splits into four parts and becomes
  // "/o=Org/ou=HQ/cn=Recipients/cn=anna".
  if (shape_ == DirectoryShape::OlderSite) {
    // As the walk derives it: the RDNs in reverse, "/" before each, types as slapd
    // writes them (lower case).
    std::string slash;
    size_t start = 0;
    std::vector<std::string> parts;
    while (start <= dn.size()) {
      size_t comma = dn.find(',', start);
      // A comma right behind a backslash belongs to the value, so the search goes on to the next
      // one. The backslash itself stays in the part.
      while (comma != std::string::npos && comma > 0 && dn[comma - 1] == '\\')
        comma = dn.find(',', comma + 1);
      std::string part =
          dn.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Each part needs an "=": without one, find() gives npos and the substr() below throws. A
      // container ending in a comma would leave such an empty part.
      size_t equals = part.find('=');
      std::string type = part.substr(0, equals);
      // Only the type before the "=" is lowered; the value keeps its letter case.
      for (auto &c : type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      parts.push_back(type + part.substr(equals));
      if (comma == std::string::npos)
        break;
      start = comma + 1;
    }
    // Walking backwards puts the root first, as slash form wants it.
    for (auto p = parts.rbegin(); p != parts.rend(); ++p)
      slash += "/" + *p;
    legacyDn = slash;
  }
  std::string display = mailbox.displayName.empty() ? mailbox.alias : mailbox.displayName;
  recipients_.push_back(mailboxEntry(dn, mailbox.alias, display, legacyDn, server));
  // The DN goes to the server for its store's back links, the legacy DN for mailboxLegacyDns(),
  // and the alias into dnByName_ so that lists can name the mailbox. A later recipient or list of
  // the same name takes over that last place.
  home.backLinks.push_back(dn);
  home.mailboxLegacyDns.push_back(legacyDn);
  dnByName_[mailbox.alias] = dn;
  return dn;
}

std::string DirectoryOrganisation::addMailbox(const std::string &server, const std::string &alias) {
  Mailbox mailbox;
  mailbox.alias = alias;
  return addMailbox(server, mailbox);
}

std::vector<std::string> DirectoryOrganisation::addSystemMailboxes(const std::string &server) {
  auto it = servers_.find(server);
  assert(it != servers_.end() && "unknown server");
  Server &home = it->second;
  std::string site = siteDn(home.site);
  std::vector<std::string> legacyDns;
  // Service mailboxes get a store link and a back link like others, but no uid, mail or
  // displayName. They enter neither mailboxLegacyDns nor dnByName_, so mailboxLegacyDns() omits
  // them and lists cannot name them; their legacy DNs reach the caller through the return value
  // alone.
  auto add = [&](const std::string &dn, const std::string &cn, const std::string &legacyDn) {
    std::string ldif = line("dn", dn) + "objectClass: user\nobjectClass: exchangeObject\n" +
                       line("cn", cn) + line("sn", cn);
    if (shape_ == DirectoryShape::NewerTree)
      ldif += line("objectCategory", category("Person")) + line("legacyExchangeDN", legacyDn) +
              line("homeMDB", storeDn(server));
    else
      ldif += line("rdn", cn) + line("Home-MDB", storeDn(server));
    home.serviceEntries.push_back(ldif + "\n");
    home.backLinks.push_back(dn);
    legacyDns.push_back(legacyDn);
  };
  // The counter runs on across servers, which keeps the names apart. With n at 12 the first group
  // is 10000012 and the last ends in 2: n % 10 holds that group at twelve digits, so the first
  // group is what tells the mailboxes apart.
  int n = ++systemCounter_;
  std::string guid = "{" + std::to_string(10000000 + n) + "-0000-4000-8000-00000000000" +
                     std::to_string(n % 10) + "}";
  if (shape_ == DirectoryShape::NewerTree) {
    std::string objects = "CN=Microsoft Exchange System Objects," + suffix();
    add("CN=SystemMailbox" + guid + "," + objects, "SystemMailbox" + guid,
        site + "/cn=Recipients/cn=SystemMailbox" + guid);
    // The entry's DN keeps its normal case while its whole legacy DN is in capitals, which shows
    // whether a reader compares legacy DNs without regard to case. The "x" keeps the name distinct
    // from the first mailbox.
    std::string loud = "SystemMailbox" + guid + "x";
    add("CN=" + loud + "," + objects, loud, upper(site + "/cn=Recipients/cn=" + loud));
    std::string other = "SystemMailbox" + guid + "y";
    // This legacy DN runs through the system objects container instead of Recipients, so a match
    // on "/cn=Recipients/" does not find it.
    add("CN=" + other + "," + objects, other,
        site + "/cn=Microsoft Exchange System Objects/cn=" + other);
    add("CN=Microsoft System Attendant," + serverDn(server), "Microsoft System Attendant",
        serverLegacyDn(server) + "/cn=Microsoft System Attendant");
  } else {
    add("cn=Microsoft System Attendant," + serverDn(server), "Microsoft System Attendant",
        serverLegacyDn(server) + "/cn=Microsoft System Attendant");
    // The same container written in another letter case.
    std::string loudDn = "cn=Directory Service,cn=" + escapeDnValue(server) +
                         ",cn=SERVERS,cn=CONFIGURATION,ou=" + upper(escapeDnValue(home.site)) +
                         ",o=" + upper(escapeDnValue(organisation_));
    // The legacy DN repeats the capitals of the DN above part by part; the server's own name keeps
    // its case in both.
    add(loudDn, "Directory Service",
        "/o=" + upper(organisation_) + "/ou=" + upper(home.site) +
            "/cn=CONFIGURATION/cn=SERVERS/cn=" + server + "/cn=Directory Service");
  }
  return legacyDns;
}

std::string DirectoryOrganisation::addDistributionList(const std::string &name,
                                                       const std::vector<std::string> &members) {
  assert(!sites_.empty() && "a list needs a site");
  // A list belongs to no server, so the first site stands in for its home. In the older shape that
  // decides which Recipients container it lands in.
  std::string dn = (shape_ == DirectoryShape::NewerTree ? "CN=" : "cn=") + escapeDnValue(name) +
                   "," + recipientsContainer(sites_.front());
  // The members stay names until ldif() resolves them, so a list may be added before its members,
  // or name another list.
  lists_.push_back({dn, members});
  dnByName_[name] = dn;
  return dn;
}

std::string DirectoryOrganisation::addCustomRecipient(const std::string &alias,
                                                      const std::string &target) {
  assert(!sites_.empty() && "a recipient needs a site");
  std::string dn = (shape_ == DirectoryShape::NewerTree ? "CN=" : "cn=") + escapeDnValue(alias) +
                   "," + recipientsContainer(sites_.front());
  // A contact points to an address outside through targetAddress and has no store link, so it adds
  // no back link and is absent from mailboxLegacyDns().
  std::string ldif = line("dn", dn) + "objectClass: contact\nobjectClass: exchangeObject\n" +
                     line("cn", alias) + line("sn", alias) + line("displayName", alias) +
                     line("targetAddress", target);
  if (shape_ == DirectoryShape::NewerTree)
    ldif += line("objectCategory", category("Person")) + line("mailNickname", alias) +
            line("legacyExchangeDN", siteDn(sites_.front()) + "/cn=Recipients/cn=" + alias) +
            line("proxyAddresses", target);
  else
    ldif += line("rdn", alias) + line("uid", alias);
  recipients_.push_back(ldif + "\n");
  dnByName_[alias] = dn;
  return dn;
}

std::string DirectoryOrganisation::dnOf(const std::string &aliasOrName) const {
  auto it = dnByName_.find(aliasOrName);
  // An unknown name gives an empty string, which ldif() relies on to detect a list member that was
  // never added.
  return it == dnByName_.end() ? std::string() : it->second;
}

std::vector<std::string> DirectoryOrganisation::mailboxLegacyDns(const std::string &server) const {
  std::vector<std::string> dns = servers_.at(server).mailboxLegacyDns;
  // Sorting a copy gives a fixed order to compare with and leaves the stored order, that of
  // adding, alone.
  std::sort(dns.begin(), dns.end());
  return dns;
}

std::string DirectoryOrganisation::ldif() const {
  std::string out;
  if (shape_ == DirectoryShape::NewerTree) {
    std::string config = configurationNamingContext();
    std::string exchange = "CN=Microsoft Exchange,CN=Services," + config;
    std::string org = "CN=" + escapeDnValue(organisation_) + "," + exchange;
    // Parents come before their children throughout, because adding an LDAP entry needs its parent
    // in place. The suffix entry itself is not among the output.
    out += container("CN=Users," + suffix(), "Users");
    out += container("CN=Microsoft Exchange System Objects," + suffix(),
                     "Microsoft Exchange System Objects");
    out += container(config, "Configuration", "msExchConfigurationContainer");
    out += container(schemaNamingContext(), "Schema");
    out += container("CN=Services," + config, "Services");
    out += container(exchange, "Microsoft Exchange");
    out += line("dn", org) +
           "objectClass: msExchOrganizationContainer\n"
           "objectClass: exchangeObject\n" +
           line("cn", organisation_) + line("legacyExchangeDN", "/o=" + organisation_) + "\n";
    out += container("CN=Administrative Groups," + org, "Administrative Groups");
    for (const auto &site : sites_) {
      std::string group = "CN=" + escapeDnValue(site) + ",CN=Administrative Groups," + org;
      out += line("dn", group) + "objectClass: msExchAdminGroup\nobjectClass: exchangeObject\n" +
             line("cn", site) + line("legacyExchangeDN", siteDn(site)) + "\n";
      // This container's parent is the group entry just written, and the servers below are its
      // children, so it has to stand between them.
      out += container(adminGroupIterationDn(site), "Servers");
    }
    for (const auto &name : serverOrder_) {
      const Server &server = servers_.at(name);
      std::string dn = serverDn(name);
      out += line("dn", dn) + "objectClass: msExchExchangeServer\nobjectClass: exchangeObject\n" +
             line("cn", name) + line("objectCategory", category("ms-Exch-Exchange-Server")) +
             line("legacyExchangeDN", serverLegacyDn(name)) + "\n";
      out += container("CN=InformationStore," + dn, "InformationStore");
      std::string group = "CN=First Storage Group,CN=InformationStore," + dn;
      out += container(group, "First Storage Group", "msExchStorageGroup");
      // The store stays open, without its closing empty line, until the back links are appended;
      // they belong to the same record.
      std::string store = line("dn", storeDn(name)) +
                          "objectClass: msExchPrivateMDB\nobjectClass: exchangeObject\n" +
                          line("cn", "Mailbox Store (" + name + ")") +
                          line("objectCategory", category("ms-Exch-Private-MDB")) +
                          line("legacyExchangeDN", storeName(name));
      for (const auto &link : server.backLinks)
        store += line("homeMDBBL", link);
      out += store + "\n";
      out += line("dn", "CN=" + escapeDnValue("Public Folder Store (" + name + ")") + "," + group) +
             "objectClass: msExchPublicMDB\nobjectClass: exchangeObject\n" +
             line("cn", "Public Folder Store (" + name + ")") +
             line("objectCategory", category("ms-Exch-Public-MDB")) +
             line("legacyExchangeDN", serverLegacyDn(name) + "/cn=Microsoft Public MDB") + "\n";
    }
  } else {
    for (const auto &site : sites_) {
      std::string siteEntry = adminGroupIterationDn(site);
      out += line("dn", siteEntry) +
             "objectClass: organizationalUnit\nobjectClass: exchangeObject\n" + line("ou", site) +
             line("rdn", site) + "\n";
      out += container("cn=Configuration," + siteEntry, "Configuration");
      out += container("cn=Servers,cn=Configuration," + siteEntry, "Servers");
      out += container(recipientsContainer(site), "Recipients");
    }
    for (const auto &name : serverOrder_) {
      const Server &server = servers_.at(name);
      std::string dn = serverDn(name);
      out += line("dn", dn) + "objectClass: computer\nobjectClass: exchangeObject\n" +
             line("cn", name) + line("rdn", name) + "\n";
      std::string store = line("dn", storeDn(name)) +
                          "objectClass: msExchPrivateMDB\nobjectClass: exchangeObject\n"
                          "cn: Microsoft Private MDB\nrdn: Microsoft Private MDB\n";
      // These DNs are the ones addMailbox() and addSystemMailboxes() recorded, so a mailbox added
      // after ldif() has run is missing from that output.
      for (const auto &link : server.backLinks)
        store += line("Home-MDB-BL", link);
      out += store + "\n";
      out += line("dn", "cn=Microsoft Public MDB," + dn) +
             "objectClass: msExchPublicMDB\nobjectClass: exchangeObject\n"
             "cn: Microsoft Public MDB\nrdn: Microsoft Public MDB\n\n";
    }
  }
  // Service entries lie below a server or the system objects container, so they follow both
  // shapes' trees; recipients and lists come after them.
  for (const auto &name : serverOrder_)
    for (const auto &entry : servers_.at(name).serviceEntries)
      out += entry;
  for (const auto &entry : recipients_)
    out += entry;
  for (const auto &list : lists_) {
    std::string cn = list.dn.substr(3, list.dn.find(',') - 3);
    std::string ldif = line("dn", list.dn) + "objectClass: group\nobjectClass: exchangeObject\n" +
                       line("cn", unescapeDnValue(cn)) + line("displayName", unescapeDnValue(cn)) +
                       line("mail", unescapeDnValue(cn) + "@" + kMailDomain);
    if (shape_ == DirectoryShape::NewerTree)
      ldif += line("objectCategory", category("Group")) +
              line("legacyExchangeDN",
                   siteDn(sites_.front()) + "/cn=Recipients/cn=" + unescapeDnValue(cn));
    else
      ldif += line("rdn", unescapeDnValue(cn));
    for (const auto &member : list.members) {
      // Names are resolved only now, when all recipients and lists are known. A member must be an
      // alias or list name added to this object, not a DN.
      std::string memberDn = dnOf(member);
      assert(!memberDn.empty() && "unknown list member");
      ldif += line("member", memberDn);
    }
    out += ldif + "\n";
  }
  return out;
}

} // namespace platform::directory::testing
