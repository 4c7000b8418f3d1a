// server/ServerDirectorySettings.h - what the service learns from the directory at start-up
//
// `InitialiseDetermineGroupName` asks the directory (LDAP) which directory generation
// runs (Active Directory naming contexts or the older site form), where the Exchange
// server's entry is, which organisation, administrative group and site hold it, and
// which mailbox the service logs on with; `InitialiseSettingsFile` writes those facts
// into section [Server] of BxSettings.qarv at every start (with the service mailbox's
// directory name from a second search) and the [Settings] defaults the console reads.
// Readers of the section: the global session, the mailbox walks and the console.
// Failures: every failure is a critical failure of the service (event and
//   CriticalError.txt, through ServerShare) with the text the service has always
//   written, and the routine answers 0; the controller then ends start-up.
// Security: server and mailbox names come from settings and from the directory; each
//   is escaped (RFC 4515) where it goes into a filter, so "*", "(" or ")" in a name
//   matches only that name. Settings writes go through the profile writer's lock.
#pragma once

#include "server/ServerShare.h"

#include "common/SString.h"

#include "platform/directory/ldap_client.h"
#include "platform/directory/ldap_holders.h"

#include <string>

// Keys of section [Server] written here (Server, SiteDN, Mailbox Name and Mailbox DN are
// named beside the global session that reads them).
inline constexpr const char* kLdapPortKey = "LDAPPort";
inline constexpr const char* kDefaultNamingContextKey = "defaultNamingContext";
inline constexpr const char* kConfigurationNamingContextKey = "configurationNamingContext";
inline constexpr const char* kRootDomainNamingContextKey = "rootDomainNamingContext";
inline constexpr const char* kOrganisationIterationDnKey = "Organisation Iteration Dn";
inline constexpr const char* kServerGroupNameKey = "Group name";
inline constexpr const char* kRemovedHomeMdbKey = "homeMDB";
inline constexpr const char* kRemovedDomainKey = "Domain";
// Keys of section [Settings].
inline constexpr const char* kProcessingScopeKey = "ProcessingScope";
inline constexpr const char* kAllMboxesMeansSiteKey = "AllMboxesMeansSite";
inline constexpr const char* kServiceMailboxPrefix = "PlimServerAdmin";
inline constexpr const char* kSiteScopeValue = "site";

// The facts the determination finds, kept for the life of the service.
struct ServerDirectoryFacts {
  std::string ldapServer; // empty: the Exchange server
  int directoryKind = 0;  // 1: Active Directory (configurationNamingContext offered)
  std::string defaultNamingContext;
  std::string configurationNamingContext;
  std::string schemaNamingContext;
  std::string rootDomainNamingContext;
  std::string serverDn;
  std::string adminGroupDn;
  std::string organisationDn;
  std::string siteDn;
  std::string site;
  std::string mailboxName;
  std::string groupName;
  int completed = 0;
};

class ServerDirectorySettings {
public:
  // `share` reports the failures and names the settings file; `exchangeServer` is the
  // service's Exchange server.
  ServerDirectorySettings(ServerShare& share, std::string exchangeServer);
  ServerDirectorySettings(const ServerDirectorySettings&) = delete;
  ServerDirectorySettings& operator=(const ServerDirectorySettings&) = delete;

  // 1 once the facts are determined; 0 after reporting a critical failure. Opens and
  // closes its own directory connection (blocks up to the directory's timeouts).
  int InitialiseDetermineGroupName();
  // Writes section [Server] (determining the facts first when that has not been done)
  // and the [Settings] defaults; 1 on success, 0 after reporting a critical failure.
  int InitialiseSettingsFile();
  // Replaces the site (and organisation) by the names of the administrative group and
  // organisation that hold `server` in the Active Directory tree; 1 when the search ran.
  int CheckE2KOrgSite(LDAP* connection, const std::string& configurationContext,
                      const std::string& schemaContext, const std::string& server,
                      std::string& organisation, std::string& site);

  const ServerDirectoryFacts& Facts() const { return facts_; }

private:
  int failed(const std::string& text);
  int directoryPort(const char* missingTrace);
  platform::directory::LdapConnectionHolder openConnection(int port, const char* retryTrace);
  bool bindConnection(LDAP* connection);
  bool writeServerValue(const char* key, const std::string& value);
  void writeSettingsDefaults();

  ServerShare& share_;
  std::string exchangeServer_;
  ServerDirectoryFacts facts_;
};
