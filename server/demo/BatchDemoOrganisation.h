// server/demo/BatchDemoOrganisation.h - a small organisation for a batch compression to work on
//
// Lays out, in the current machine root, what the compression service finds on an
// Exchange server: a directory on a private slapd (the server ALPHA of "First
// Administrative Group" with its stores, mailboxes for alice, bob, carol and the
// service's own mailbox svc, the system mailboxes the walks pass over), directory.ini
// naming that slapd, the store (the same mailboxes with their standard folders and
// profiles, and public folders, some folders shared through their access lists), messages with attachments of several kinds and sizes
// (text, office documents, images, an archive, a small file, a banned type, a message
// shared by several recipients, an unread one), and the share folder's settings files:
// this server's mailboxes and all public folders, compressed into ZIP archives, with the
// organisation's banned types in the central client file. The server section holds
// what the service's directory search at start-up finds (the newer directory form, the
// search bases of the server and of its administrative group); the public folders are
// replicated on ALPHA, as the newer store keeps them.
// Every attachment placed is kept with its CRC-32, so a reader can prove that what it
// extracts is what was stored.
// Failures: Build answers a failed Result naming the step (slapd's own detail kept).
#pragma once

#include "platform/base/result.h"
#include "platform/directory/testing/slapd_server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::mapi {
class StoreBuilder;
}

struct BatchDemoAttachment {
  std::string store;   // a mailbox alias, or "public"
  std::string folder;  // the folder path below the store's root
  std::string subject; // of its message
  int index = 0;       // its place in the message
  std::string fileName;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

class BatchDemoOrganisation {
public:
  static constexpr const char *kServer = "ALPHA";
  static constexpr const char *kOrganisation = "Org";
  static constexpr const char *kSite = "First Administrative Group";
  static constexpr const char *kServiceMailbox = "svc";
  // Extensions the organisation never compresses.
  static constexpr const char *kBannedExtensions = "ZIP,YQK,MP3";

  // Makes the private machine ALPHA at "<top>/alpha" with a network map beside it and
  // sets this process (and the programs it starts) onto it; false when the folder
  // cannot be made.
  static bool EnterMachine(const std::string &top, std::string *root);

  // Builds everything in the current machine root; `shareFolder` is the service's
  // folder on the server's share. Starts slapd (stopped with the object).
  static platform::Result<std::unique_ptr<BatchDemoOrganisation>> Build(
      const std::string &shareFolder);

  // Gives the directory entry of `alias` a password (for the web-mail demo's login).
  platform::Result<void> SetPassword(const std::string &alias, const std::string &password);
  // The directory's server (its addresses and its reader's identity).
  const platform::directory::testing::SlapdServer &Directory() const { return *slapd_; }

  const std::vector<BatchDemoAttachment> &Attachments() const { return attachments_; }
  const std::string &LdapUri() const { return ldapUri_; }
  std::size_t Messages() const { return messages_; }

private:
  BatchDemoOrganisation() = default;
  platform::Result<void> BuildDirectory();
  platform::Result<void> BuildStore(const std::string &workFolder);
  platform::Result<void> WriteSettings(const std::string &shareFolder);

  platform::Result<void> ShareFolders(platform::mapi::StoreBuilder &builder);
  platform::Result<void> HomePublicFolder(platform::mapi::StoreBuilder &builder,
                                          std::int64_t folder);

  std::unique_ptr<platform::directory::testing::SlapdServer> slapd_;
  std::string ldapUri_;
  std::vector<std::pair<std::string, std::string>> userDns_; // alias, directory DN
  // What the service's directory search would find: the walk's search bases.
  std::string serverIterationDn_;
  std::string adminGroupIterationDn_;
  std::string schemaNamingContext_;
  std::vector<BatchDemoAttachment> attachments_;
  std::size_t messages_ = 0;
};
