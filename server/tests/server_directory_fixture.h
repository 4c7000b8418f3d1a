// server/tests/server_directory_fixture.h - an organisation in slapd and in the address book
//
// One organisation in each directory shape, served by its own slapd: site (group)
// "Main Site.1" with servers EXCH1 (25 mailboxes, read in chunks of 10, its system
// mailboxes and the service mailbox) and EXCH2 (two mailboxes), site "Second Site" with
// EXCH3 (one mailbox filed under the first site's recipients, and "ghost", whom the
// address book does not know). A third slapd holds the older organisation again but lets
// the reader account only see that the first site exists (an access rule).
// Each test gets a machine root whose address book holds the same mailboxes, a network
// map naming the servers, and directory settings pointing at the shape under test.
#pragma once

#include "server/ServerShare.h"

#include "common/DirectoryNames.h"
#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/directory/ldap_backend.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/debug_output.h"
#include "platform/win/machine_root.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace server_directory_test {

using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectoryShape;
using platform::directory::testing::SlapdOptions;
using platform::directory::testing::SlapdServer;

inline constexpr const char *kSite1 = "Main Site.1";
inline constexpr const char *kSite2 = "Second Site";
inline constexpr int kChunk = 10;
inline constexpr int kBigServerMailboxes = 25;

inline std::string lower(std::string text) {
  for (auto &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::string serviceAlias(DirectoryShape shape) {
  // What the determination makes of the site name in each form.
  return shape == DirectoryShape::NewerTree ? "PlimServerAdminMain Site.1"
                                            : "PlimServerAdminMainSite1";
}

struct ShapeDirectory {
  explicit ShapeDirectory(DirectoryShape shape) : organisation(shape) {}
  DirectoryOrganisation organisation;
  std::unique_ptr<SlapdServer> server;
  std::vector<std::string> systemLegacyDns;
  std::vector<std::string> addressBookAliases; // every mailbox the address book knows
  std::string ghostLegacyDn;
};

inline std::unique_ptr<ShapeDirectory> buildOrganisation(DirectoryShape shape) {
  auto d = std::make_unique<ShapeDirectory>(shape);
  auto &org = d->organisation;
  org.addSite(kSite1);
  org.addSite(kSite2);
  org.addServer(kSite1, "EXCH1");
  org.addServer(kSite1, "EXCH2");
  org.addServer(kSite2, "EXCH3");
  auto add = [&](const std::string &server, const std::string &alias) {
    org.addMailbox(server, alias);
    d->addressBookAliases.push_back(alias);
  };
  char alias[16];
  for (int i = 1; i <= kBigServerMailboxes - 1; ++i) {
    std::snprintf(alias, sizeof alias, "user%02d", i);
    add("EXCH1", alias);
  }
  add("EXCH1", serviceAlias(shape));
  add("EXCH2", "bob");
  add("EXCH2", "carol");
  // Homed on the other site's server but filed with the first site's recipients, as
  // the address book files everyone.
  DirectoryOrganisation::Mailbox dave;
  dave.alias = "dave";
  if (shape == DirectoryShape::NewerTree)
    dave.legacyDn = org.siteDn(kSite1) + "/cn=Recipients/cn=dave";
  else
    dave.container = "cn=Recipients,ou=" + std::string(kSite1) + "," + org.suffix();
  org.addMailbox("EXCH3", dave);
  d->addressBookAliases.push_back("dave");
  DirectoryOrganisation::Mailbox ghost = dave;
  ghost.alias = "ghost";
  if (shape == DirectoryShape::NewerTree)
    ghost.legacyDn = org.siteDn(kSite1) + "/cn=Recipients/cn=ghost";
  org.addMailbox("EXCH3", ghost);
  d->ghostLegacyDn = org.siteDn(kSite1) + "/cn=Recipients/cn=ghost";
  d->systemLegacyDns = org.addSystemMailboxes("EXCH1");
  // System mailboxes filed as recipients are in the address book too, so only the
  // walk's own rule keeps them from FoundMailbox.
  const std::string recipients = org.siteDn(kSite1) + "/cn=Recipients/cn=";
  for (const auto &legacy : d->systemLegacyDns)
    if (legacy.size() > recipients.size() &&
        _strnicmp(legacy.c_str(), recipients.c_str(), recipients.size()) == 0)
      d->addressBookAliases.push_back(legacy.substr(recipients.size()));
  return d;
}

inline std::string olderRootEntry(const DirectoryOrganisation &org) {
  return "dn:\ndefaultNamingContext: " + org.suffix() + "\n";
}

inline platform::Result<std::unique_ptr<SlapdServer>> startDirectory(const ShapeDirectory &d,
                                                           std::vector<std::string> rules = {}) {
  SlapdOptions options;
  options.suffixes = {d.organisation.suffix()};
  options.namingContexts = d.organisation.shape() == DirectoryShape::NewerTree;
  if (!options.namingContexts)
    options.rootDseLdif = olderRootEntry(d.organisation);
  options.initialLdif = d.organisation.ldif();
  options.accessRules = std::move(rules);
  return SlapdServer::start(options);
}

// The shared directories of a test program: started once, stopped at its end.
struct DirectoryServers {
  std::unique_ptr<ShapeDirectory> newer;
  std::unique_ptr<ShapeDirectory> older;
  std::unique_ptr<SlapdServer> denied; // the older organisation behind the access rule
  std::string failure;

  ShapeDirectory &of(DirectoryShape shape) {
    return shape == DirectoryShape::NewerTree ? *newer : *older;
  }
};

inline DirectoryServers *&directoryServers() {
  static DirectoryServers *servers = nullptr;
  return servers;
}

class ServerDirectoryFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto *s = new DirectoryServers;
    directoryServers() = s;
    s->newer = buildOrganisation(DirectoryShape::NewerTree);
    s->older = buildOrganisation(DirectoryShape::OlderSite);
    for (ShapeDirectory *d : {s->newer.get(), s->older.get()}) {
      auto started = startDirectory(*d);
      if (!started) {
        s->failure += started.detail();
        continue;
      }
      d->server = std::move(started.value());
    }
    // The reader may learn that the first site is there, and nothing below it.
    auto denied = startDirectory(
        *s->older, {"dn.subtree=\"ou=" + std::string(kSite1) + "," + s->older->organisation.suffix() +
                        "\" by dn.exact=\"<self>\" write by dn.exact=\"<reader>\" disclose "
                        "by * none"});
    if (denied)
      s->denied = std::move(denied.value());
    else
      s->failure += denied.detail();
  }
  static void TearDownTestSuite() {
    delete directoryServers();
    directoryServers() = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(servers().failure.empty()) << servers().failure;
    auto dir = platform::win::TempDirectory::create({}, "srvdir");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    root_ = dir_.path() + "/machine";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(settingsFolder());
    {
      // Beside the machine root, where the path rules look for it.
      std::ofstream map(dir_.path() + "/network.map");
      for (const char *name : {"EXCH1", "EXCH2", "EXCH3", "DEAD", "DENIED"})
        map << name << "=" << root_ << "\n";
    }
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
    platform::win::setDebugOutputSink(&debug_);
    SetTraceMode("debugger", 4, "");
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    mapiInitialised_ = true;
  }
  void TearDown() override {
    SetTraceMode("none", 3, "");
    platform::win::setDebugOutputSink(nullptr);
    platform::directory::setLdapBackend(nullptr);
    book_.reset();
    session_.reset();
    if (mapiInitialised_)
      MAPIUninitialize();
    platform::win::setMachineRoot(savedRoot_);
  }

  static DirectoryServers &servers() { return *directoryServers(); }

  // directory.ini of the machine: the Exchange servers and the default on `shape`'s
  // server, DEAD a closed port, DENIED the access-ruled server reached as the reader.
  void useDirectory(DirectoryShape shape, const std::string &defaultServer = "SHAPE") {
    const auto &d = servers().of(shape);
    platform::directory::testing::DirectorySettingsLayout layout;
    for (const char *name : {"SHAPE", "EXCH1", "EXCH2", "EXCH3"})
      layout.servers.push_back({name, d.server->ldapiUri()});
    layout.servers.push_back({"DEAD", "ldap://127.0.0.1:1/"});
    layout.servers.push_back({"DENIED", servers().denied->ldapUri()});
    layout.defaultServer = defaultServer;
    layout.maxValueRange = kChunk;
    layout.bindDn = servers().denied->readerDn();
    layout.password = servers().denied->readerPassword();
    auto written = platform::directory::testing::writeDirectorySettings(layout);
    ASSERT_TRUE(written) << written.detail();
  }

  // The address book of the machine: the mailboxes of both organisations (the same but
  // for the service mailbox's name), all filed under the first site.
  void useAddressBook() {
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    auto &builder = opened.value();
    ASSERT_EQ(builder.setOrganisation(servers().newer->organisation.organisation(), kSite1,
                                      "example.test"),
              S_OK);
    for (const char *server : {"EXCH1", "EXCH2", "EXCH3"})
      ASSERT_EQ(builder.addServer(server), S_OK);
    platform::mapi::UserLayout admin;
    admin.alias = "walker";
    admin.displayName = "Walker";
    admin.admin = true;
    ASSERT_EQ(builder.addUser(admin), S_OK);
    std::set<std::string> aliases;
    for (ShapeDirectory *d : {servers().newer.get(), servers().older.get()})
      aliases.insert(d->addressBookAliases.begin(), d->addressBookAliases.end());
    for (const auto &alias : aliases) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      user.mailbox = false;
      ASSERT_EQ(builder.addUser(user), S_OK) << alias;
    }
    ASSERT_EQ(builder.addProfile("walker", "walker"), S_OK);
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("walker"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                          session_.put()),
              S_OK);
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put()), S_OK);
  }

  std::string settingsFolder() const { return root_ + "/shares/Add-ins/PlimServer"; }
  std::string settingsFile() const { return settingsFolder() + "/BxSettings.qarv"; }
  std::string trace() const { return debug_.joined(); }
  bool traced(const std::string &text) const { return trace().find(text) != std::string::npos; }

  platform::win::TempDirectory dir_;
  std::string root_;
  std::string savedRoot_;
  platform::win::DebugOutputRecorder debug_;
  platform::com::ComPtr<IMAPISession> session_;
  platform::com::ComPtr<IAddrBook> book_;
  bool mapiInitialised_ = false;
};

} // namespace server_directory_test
