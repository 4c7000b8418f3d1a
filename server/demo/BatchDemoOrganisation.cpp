// server/demo/BatchDemoOrganisation.cpp - a small organisation for a batch compression to work on

#include "server/demo/BatchDemoOrganisation.h"

#include "platform/zipkit/testing/run_tool.h"

#include "server/demo/BatchDemoFiles.h"

#include "server/BatchCompressionIterator.h"
#include "server/DataCollection.h"
#include "server/GlobalSession.h"
#include "server/ServerShare.h"
#include "server/ServiceCompressFolder.h"

#include "common/FolderIteratorDirectory.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/profile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using platform::fail;
using platform::Failure;
using platform::Result;
using platform::directory::testing::DirectoryOrganisation;
using platform::directory::testing::DirectoryShape;
using platform::mapi::AttachmentLayout;
using platform::mapi::MessageLayout;

constexpr const char *kMailDomain = "example.org";

// The strings are literals, so the pointers stay valid for the whole run and the struct owns
// nothing.
struct DemoUser {
  const char *alias;
  const char *displayName;
};
// BuildDirectory and BuildStore both walk this table, which keeps the directory and the store
// naming the same people. The two "Everyone" lists spell out alice, bob and carol themselves, so a
// user added here joins neither list until both are changed.
constexpr DemoUser kUsers[] = {{"alice", "Alice Able"},
                               {"bob", "Bob Baker"},
                               {"carol", "Carol Cole"},
                               {BatchDemoOrganisation::kServiceMailbox, "Service Account"}};

// Serves both as the store name handed to the builder and as the mark by which BuildStore
// recognises a message in a public folder. It has to stay equal to the "public" written in the
// message table.
constexpr const char *kPublic = "public";
constexpr const char *kPublicTop = "IPM_SUBTREE";
// The low half of a tag is the property's type: 0x0102 is binary and 0x001E an 8-bit string.
// HomePublicFolder therefore writes the first with makeBinary and the second with makeString.
constexpr ULONG kReplicaListTag = 0x66980102u;   // PR_REPLICA_LIST
constexpr ULONG kReplicaServerTag = 0x6644001Eu; // PR_REPLICA_SERVER
constexpr const char *kInbox = "Top of Information Store/Inbox";
constexpr const char *kSentItems = "Top of Information Store/Sent Items";
constexpr const char *kProjects = "IPM_SUBTREE/Projects";
constexpr const char *kDesigns = "IPM_SUBTREE/Projects/Designs";
constexpr const char *kCalendar = "Top of Information Store/Calendar";
constexpr const char *kContacts = "Top of Information Store/Contacts";
constexpr const char *kPermissionsManagerFile = "BxPerm.qarv";
// Must stay out of kUsers, or the stranded permission row would name somebody who still exists.
constexpr const char *kDemoGoneUser = "dave";
// Folder rights of the roles the shares use.
constexpr LONG kDemoRightsNone = 0x400;
// The masks build on one another: Reviewer is None (0x400) plus 0x1, Author adds 0x1A, Editor adds
// another 0x60, and Owner another 0x380. Contact is None plus 0x200, so it lacks Reviewer's 0x1.
constexpr LONG kDemoRightsReviewer = 0x401;
constexpr LONG kDemoRightsAuthor = 0x41B;
constexpr LONG kDemoRightsEditor = 0x47B;
constexpr LONG kDemoRightsOwner = 0x7FB;
constexpr LONG kDemoRightsContact = 0x600;

struct DemoFile {
  const char *name;
  std::string data;
};

// One message to be stored. The pair of store and folder says where it goes, since the same folder
// path occurs in several mailboxes. `to` stays empty for the messages in public folders.
struct DemoMessage {
  const char *store;
  const char *folder;
  const char *subject;
  const char *from;
  std::vector<const char *> to;
  bool unread;
  std::vector<DemoFile> files;
};

// Turns an HRESULT into a Failure that keeps the code and also shows it in the text: E_FAIL with
// "server" reads "server failed: 0x80004005". Eight digits and the terminator need 9 of the 16
// bytes.
Failure hr(HRESULT code, const std::string &what) {
  return fail(code, what + " failed: 0x" + [code] {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return std::string(text);
  }());
}

} // namespace

// Runs the steps in a fixed order and stops at the first failure. BuildDirectory must come before
// WriteSettings, which writes out the search bases the directory step leaves in the members. On a
// failure `made` is destroyed, and a slapd already started stops with it.
Result<std::unique_ptr<BatchDemoOrganisation>> BatchDemoOrganisation::Build(
    const std::string &shareFolder) {
  std::unique_ptr<BatchDemoOrganisation> made(new BatchDemoOrganisation);
  if (auto directory = made->BuildDirectory(); !directory)
    return directory.failure();
  std::string work = platform::win::machinePath("demo-work");
  // The error is dropped here because a missing work folder shows up later: the sample archive
  // then comes back empty and BuildStore fails with its own message.
  std::error_code ignored;
  std::filesystem::create_directories(work, ignored);
  if (auto store = made->BuildStore(work); !store)
    return store.failure();
  if (auto settings = made->WriteSettings(shareFolder); !settings)
    return settings.failure();
  return made;
}

// Describes the organisation in memory, starts slapd with that description as its first content,
// then writes directory.ini so that lookups of the server reach this slapd. It also fills userDns_
// for SetPassword and the three search bases for WriteSettings.
Result<void> BatchDemoOrganisation::BuildDirectory() {
  DirectoryOrganisation organisation(DirectoryShape::NewerTree, kOrganisation);
  organisation.addSite(kSite);
  organisation.addServer(kSite, kServer);
  for (const DemoUser &user : kUsers) {
    DirectoryOrganisation::Mailbox mailbox;
    mailbox.alias = user.alias;
    mailbox.displayName = user.displayName;
    // addMailbox answers the new entry's directory name, which is kept beside the alias because
    // SetPassword needs it to address the entry.
    userDns_.emplace_back(user.alias, organisation.addMailbox(kServer, mailbox));
  }
  organisation.addSystemMailboxes(kServer);
  organisation.addDistributionList("Everyone", {"alice", "bob", "carol"});

  platform::directory::testing::SlapdOptions options;
  options.suffixes = {organisation.suffix()};
  options.namingContexts = true;
  // The LDIF is taken only after the site, server, mailboxes and list have been added. An entry
  // added to `organisation` below this line would not be in what slapd loads.
  options.initialLdif = organisation.ldif();
  auto started = platform::directory::testing::SlapdServer::start(options);
  if (!started)
    return fail(started.code(), "slapd: " + started.detail());
  slapd_ = std::move(started.value());
  ldapUri_ = slapd_->ldapUri();
  serverIterationDn_ = organisation.serverIterationDn(kServer);
  adminGroupIterationDn_ = organisation.adminGroupIterationDn(kSite);
  schemaNamingContext_ = organisation.schemaNamingContext();

  platform::directory::testing::DirectorySettingsLayout layout;
  // The server is listed twice, as "ALPHA" and as "ALPHA:389" (the standard LDAP port), so a
  // lookup with or without the port finds the same private slapd at its real address.
  layout.servers.push_back({kServer, ldapUri_});
  layout.servers.push_back({std::string(kServer) + ":389", ldapUri_});
  layout.defaultServer = kServer;
  layout.bindDn = slapd_->readerDn();
  layout.password = slapd_->readerPassword();
  if (auto written = platform::directory::testing::writeDirectorySettings(layout); !written)
    return fail(written.code(), "directory.ini: " + written.detail());
  return {};
}

// Looks the alias up in userDns_, hashes the password with slappasswd and replaces the entry's
// userPassword. It needs the running slapd, which an object returned by Build has.
Result<void> BatchDemoOrganisation::SetPassword(const std::string &alias,
                                                const std::string &password) {
  for (const auto &[known, dn] : userDns_) {
    if (known != alias)
      continue;
    // slapd keeps the salted hash, never the password.
    auto hashed = platform::zipkit::testing::runTool({"slappasswd", "-T", "/dev/stdin"}, password);
    // The password went in through standard input, so it does not appear in the argument list. No
    // newline was added to it, because slappasswd -T hashes the whole input as it stands.
    if (hashed.exitCode != 0)
      return fail(E_FAIL, "slappasswd: " + hashed.output);
    // Only the first line of the output is the hash; its newline is cut off so that it does not
    // end the LDIF record early. "replace" makes a second call overwrite the earlier password
    // instead of adding another.
    return slapd_->modify("dn: " + dn + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                          hashed.output.substr(0, hashed.output.find('\n')) + "\n");
  }
  // Reached only when no alias matched, so an unknown user costs neither a tool run nor a
  // directory change.
  return fail(E_INVALIDARG, "no such user: " + alias);
}

// Fills the store from the outside in: organisation and server, users with their profiles, the
// list, the public store, then the messages and last the permissions. Each message's attachments
// are recorded in attachments_ with size and checksum along the way.
Result<void> BatchDemoOrganisation::BuildStore(const std::string &workFolder) {
  auto opened = platform::mapi::StoreBuilder::open();
  if (!opened)
    return fail(opened.code(), "store: " + opened.detail());
  platform::mapi::StoreBuilder &builder = opened.value();
  if (HRESULT h = builder.setOrganisation(kOrganisation, kSite, kMailDomain); FAILED(h))
    return hr(h, "organisation");
  if (HRESULT h = builder.addServer(kServer); FAILED(h))
    return hr(h, "server");
  for (const DemoUser &user : kUsers) {
    platform::mapi::UserLayout layout;
    layout.alias = user.alias;
    layout.displayName = user.displayName;
    // The comparison goes through std::string because both sides are char pointers, and == on
    // those would compare addresses. Only the service's own mailbox gets the admin flag.
    layout.admin = std::string(user.alias) == kServiceMailbox;
    if (HRESULT h = builder.addUser(layout); FAILED(h))
      return hr(h, std::string("user ") + user.alias);
    if (HRESULT h = builder.addProfile(user.alias, user.alias); FAILED(h))
      return hr(h, std::string("profile ") + user.alias);
  }
  // The directory's list, in the address book as well.
  if (HRESULT h = builder.addList("Everyone", "Everyone", {"alice", "bob", "carol"}); FAILED(h))
    return hr(h, "list Everyone");
  if (HRESULT h = builder.addPublicStore(); FAILED(h))
    return hr(h, "public store");

  // Made ahead of the table because it is the one sample that can fail, which an empty string
  // reports. The member is 61,440 bytes of text.
  std::string minutes = BatchDemoFiles::Archive(
      workFolder, "Minutes.txt", BatchDemoFiles::ZipfText(60 * 1024, 41));
  if (minutes.empty())
    return fail(E_FAIL, "the sample archive could not be made");
  // Each generated text, document, photo and audio file has its own seed, so no two share their
  // contents. Minutes.zip and Theme.mp3 carry extensions listed in kBannedExtensions, and note.txt
  // has just 300 bytes. The bool is `unread`, true only for "Contract".
  const std::vector<DemoMessage> messages = {
      {"alice", kInbox, "Quarterly report", "bob", {"alice"}, false,
       {{"Quarterly report.txt", BatchDemoFiles::ZipfText(180 * 1024, 1)},
        {"Budget 2027.xls", BatchDemoFiles::OfficeDocument(120 * 1024, 2)}}},
      {"alice", kInbox, "Site photos", "carol", {"alice"}, false,
       {{"Floor plan.bmp", BatchDemoFiles::Bitmap(320, 240)},
        {"Team photo.jpg", BatchDemoFiles::Photo(80 * 1024, 3)}}},
      {"alice", kInbox, "Minutes and music", "bob", {"alice"}, false,
       {{"Minutes.zip", minutes},
        {"Theme.mp3", BatchDemoFiles::Audio(50 * 1024, 4)},
        {"note.txt", BatchDemoFiles::ZipfText(300, 5)}}},
      {"alice", kSentItems, "Proposal draft", "alice", {"carol"}, false,
       {{"Proposal.doc", BatchDemoFiles::OfficeDocument(90 * 1024, 6)}}},
      {"bob", kInbox, "Contract", "alice", {"bob"}, true,
       {{"Contract.doc", BatchDemoFiles::OfficeDocument(150 * 1024, 7)}}},
      {"bob", kInbox, "Team news", "svc", {"alice", "bob", "carol"}, false,
       {{"Newsletter.txt", BatchDemoFiles::ZipfText(40 * 1024, 8)}}},
      {"carol", kInbox, "Handbook", "alice", {"carol"}, false,
       {{"Handbook.txt", BatchDemoFiles::ZipfText(250 * 1024, 9)},
        {"Logo.bmp", BatchDemoFiles::Bitmap(16, 16)}}},
      {"public", kProjects, "Project plan", "carol", {}, false,
       {{"Plan.txt", BatchDemoFiles::ZipfText(100 * 1024, 10)}}},
      {"public", kDesigns, "Drawings", "bob", {}, false,
       {{"Elevation.bmp", BatchDemoFiles::Bitmap(400, 300)}}},
  };

  // The top public folder holds no message, so the loop below would never give it a replica; it is
  // done here by hand.
  auto publicTop = builder.folder(kPublic, kPublicTop);
  if (!publicTop)
    return fail(publicTop.code(), std::string("folder ") + kPublicTop + ": " + publicTop.detail());
  if (auto homed = HomePublicFolder(builder, publicTop.value()); !homed)
    return homed;
  // Folders already looked up, keyed by store and path, for instance "alice|Top of Information
  // Store/Inbox". The path alone would not do, since alice, bob and carol each have an Inbox at
  // the same path.
  std::map<std::string, platform::mapi::ObjectId> folders;
  for (const DemoMessage &message : messages) {
    std::string key = std::string(message.store) + "|" + message.folder;
    // On the first message of a folder its id is fetched and, in the public store, its replica is
    // set. Later messages for the same folder reuse the id.
    if (!folders.count(key)) {
      auto folder = builder.folder(message.store, message.folder);
      if (!folder)
        return fail(folder.code(), std::string("folder ") + message.folder + ": " + folder.detail());
      folders[key] = folder.value();
      if (std::string(message.store) == kPublic)
        if (auto homed = HomePublicFolder(builder, folder.value()); !homed)
          return homed;
    }
    MessageLayout layout;
    layout.subject = message.subject;
    layout.body = "Please see the attached files.";
    layout.from = message.from;
    // The table marks the unread message while the layout wants the read ones, hence the negation.
    layout.read = !message.unread;
    for (const char *to : message.to)
      layout.recipients.push_back({to, MAPI_TO});
    // Starts again at 0 for each message and follows the order in which the files are attached, so
    // a reader can match a record to an attachment by its place.
    int index = 0;
    for (const DemoFile &file : message.files) {
      AttachmentLayout attachment;
      attachment.fileName = file.name;
      attachment.longFileName = file.name;
      attachment.data = file.data;
      layout.attachments.push_back(attachment);
      // Recorded before the message is stored. That leaves no false entries for a caller, because
      // a failing addMessage makes Build fail and the whole object is dropped.
      attachments_.push_back({message.store, message.folder, message.subject, index++, file.name,
                              file.data.size(), BatchDemoFiles::Checksum(file.data)});
    }
    auto added = builder.addMessage(folders[key], layout);
    if (!added)
      return fail(added.code(), std::string("message ") + message.subject + ": " + added.detail());
    // Counts messages, not attachments: the table gives 9 messages with 14 attachments.
    ++messages_;
  }
  return ShareFolders(builder);
}

// Folders shared as an organisation shares them, so that a permission search finds
// something: public folders with named users, Default and Anonymous rows, an entry for
// a user since deleted from the directory and a folder contact; mailbox folders shared
// with colleagues. Alice keeps reading both public folders (the attachment reader logs
// on as her).
Result<void> BatchDemoOrganisation::ShareFolders(platform::mapi::StoreBuilder &builder) {
  struct Share {
    const char *store;
    const char *folder;
    const char *who; // an alias, "default" or "anonymous"
    LONG rights;
  };
  // One row sets the rights of one name on one folder. On Projects, for example, "default" gets
  // 0x400 while carol gets 0x7FB, so the folder has both a general row and personal ones.
  const Share shares[] = {
      {kPublic, kProjects, "default", kDemoRightsNone},
      {kPublic, kProjects, "anonymous", 0},
      {kPublic, kProjects, "carol", kDemoRightsOwner},
      {kPublic, kProjects, "bob", kDemoRightsAuthor},
      {kPublic, kProjects, "alice", kDemoRightsEditor},
      {kPublic, kDesigns, "default", kDemoRightsReviewer},
      {kPublic, kDesigns, "bob", kDemoRightsEditor},
      {kPublic, kDesigns, "carol", kDemoRightsContact},
      {"alice", kCalendar, "default", kDemoRightsNone},
      {"alice", kCalendar, "bob", kDemoRightsReviewer},
      {"carol", kContacts, "bob", kDemoRightsReviewer},
      {"carol", kContacts, "alice", kDemoRightsEditor},
  };
  for (const Share &share : shares) {
    auto folder = builder.folder(share.store, share.folder);
    if (!folder)
      return fail(folder.code(), std::string("folder ") + share.folder + ": " + folder.detail());
    if (HRESULT h = builder.setPermission(folder.value(), share.who, share.rights); FAILED(h))
      return hr(h, std::string("the permission of ") + share.who + " on " + share.folder);
  }
  // The id is fetched once more because the loop keeps none of the ids it looked up.
  auto projects = builder.folder(kPublic, kProjects);
  if (!projects)
    return fail(projects.code(), std::string("folder ") + kProjects + ": " + projects.detail());
  // Dave has left: the list still names him, by the directory name nobody resolves.
  std::string gone = builder.userDn(kDemoGoneUser);
  if (HRESULT h = builder.setStrandedPermission(projects.value(), gone, gone, kDemoRightsReviewer);
      FAILED(h))
    return hr(h, "the permission of a deleted user");
  return {};
}

// A public folder's replicas, as the newer store keeps them: the walk compresses only
// the folders whose replica is on the server it serves.
Result<void> BatchDemoOrganisation::HomePublicFolder(platform::mapi::StoreBuilder &builder,
                                                     platform::mapi::ObjectId folder) {
  // The list is binary and each name in it ends with a zero byte. That byte is appended as a
  // one-character string, since a "\0" literal would count as empty and add nothing.
  std::string replicas = builder.serverDn(kServer) + std::string(1, '\0');
  HRESULT h = builder.setFolderProps(folder, {platform::mapi::makeString(kReplicaServerTag, kServer),
                                              platform::mapi::makeBinary(kReplicaListTag, replicas)});
  if (FAILED(h))
    return hr(h, "the replicas of a public folder");
  return {};
}

// Writes three settings files: the service's settings, the compression choices and the central
// client file. The search bases come from members that BuildDirectory fills, so called earlier it
// would write them empty.
Result<void> BatchDemoOrganisation::WriteSettings(const std::string &shareFolder) {
  std::error_code error;
  std::filesystem::create_directories(shareFolder, error);
  if (error)
    return fail(E_FAIL, "share folder " + shareFolder + ": " + error.message());
  // What the directory search at start-up would write, and the run's scope.
  std::string settings = shareFolder + "/" + kSettingsFileName;
  // With the constants of this class the site is "/o=Org/ou=First Administrative Group", and the
  // service mailbox adds "/cn=Recipients/cn=svc" to it.
  std::string siteDn = std::string("/o=") + kOrganisation + "/ou=" + kSite;
  std::string mailboxDn = siteDn + "/cn=Recipients/cn=" + kServiceMailbox;
  std::string compression = shareFolder + "/" + kCompressionFileName;
  // The client folder lies beside the share folder, not in it. The path runs through "..", which
  // needs the share folder to exist, as it does by now.
  std::string clientFolder = shareFolder + "/../" + kClientSettingsFolder;
  std::filesystem::create_directories(clientFolder, error);
  std::string client = clientFolder + "/" + kClientSettingsFile;
  // `file` refers to one of the path strings above, which must outlive the table. `value` is a
  // string of its own because some values are built on the spot, such as the one from
  // std::to_string.
  struct Entry {
    const std::string &file;
    const char *section;
    const char *key;
    std::string value;
  };
  const Entry entries[] = {
      {settings, kServerSection, kServerKey, kServer},
      {settings, kServerSection, kSiteDnKey, siteDn},
      {settings, kServerSection, kMailboxDnKey, mailboxDn},
      {settings, kServerSection, kMailboxNameKey, "Service Account"},
      {settings, kServerSection, kPlatinumKey, "1"},
      {settings, kServerSection, kServerIterationDnKey, serverIterationDn_},
      {settings, kServerSection, kAdminGroupIterationDnKey, adminGroupIterationDn_},
      {settings, kServerSection, kSchemaNamingContextKey, schemaNamingContext_},
      {settings, kSettingsSection, kProcessingScopeKey, "0"},
      // The run's choices: every mailbox of the scope, all public folders, ZIP archives.
      {compression, kCompressionSection, kCompressWhatMBoxesKey, "1"},
      {compression, kCompressionSection, kCompressWhatFoldersKey,
       std::to_string(kCompressAllPublicFolders)},
      {compression, kCompressionSection, kCompressHowExeKey, "0"},
      {client, kClientSettingsSection, kBannedExtensionsKey, kBannedExtensions},
      {client, kClientSettingsSection, kMinSizeToCompressKey, "0"},
  };
  // Each call sets a single key and leaves the rest of the file alone. The first failure ends the
  // loop, with the entries before it already written.
  for (const Entry &entry : entries)
    if (!WritePrivateProfileStringA(entry.section, entry.key, entry.value.c_str(),
                                    entry.file.c_str()))
      return fail(E_FAIL, std::string("cannot write ") + entry.key + " into " + entry.file);
  // The console shows its Permissions Manager to those who may open this file.
  std::string permissions = shareFolder + "/" + kPermissionsManagerFile;
  // Opening the temporary stream creates the file empty, and it is closed again at the end of the
  // condition.
  if (!std::ofstream(permissions, std::ios::binary))
    return fail(E_FAIL, "cannot make " + permissions);
  return {};
}

// Call this before Build, which places its files in whatever machine root is current. `*root` is
// set even when the answer is false.
bool BatchDemoOrganisation::EnterMachine(const std::string &top, std::string *root) {
  *root = top + "/alpha";
  std::error_code error;
  std::filesystem::create_directories(*root, error);
  if (error)
    return false;
  std::string map = top + "/network.map";
  // For a top of "/tmp/x" the line reads "ALPHA=/tmp/x/alpha". The temporary stream is closed at
  // the end of the statement, so the map is complete on disk before it is reloaded below.
  std::ofstream(map) << kServer << "=" << *root << "\n";
  ::setenv("MACHINE_ROOT", root->c_str(), 1);
  ::setenv(platform::win::kNetworkMapVariable, map.c_str(), 1);
  ::unsetenv("COMPUTERNAME");
  // The environment variables are for programs started later; this process is switched by the two
  // calls here. The reload comes last, once the map file and the variable naming it are both in
  // place.
  platform::win::setMachineRoot(*root);
  platform::win::reloadNetworkMap();
  return true;
}
