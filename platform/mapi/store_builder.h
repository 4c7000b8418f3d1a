// platform/mapi/store_builder.h - building an organisation's stores; printing a store
//
// StoreBuilder fills a machine's store database directly: the organisation (servers,
// mail users, remote users, distribution lists, administrators), a mailbox store with
// its standard folders for each mail user, the public folders store, profiles that log
// on to a mailbox, folder trees, permissions, and messages with recipients, attachments,
// marks and flags (read or unread, read-only, soft-deleted, hidden, any property, any
// creation and modification time). Tests, the demonstration organisation and the
// mapistore tool use it.
//
// The description file read by buildFromText has one statement per line; "#" starts a
// comment; words are separated by blanks, "..." quotes a word (\" and \\ inside);
// options are key=value words. Dates are YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS (UTC).
//   organisation <org> <site> [domain=<mail domain>]     (default Org, Site, example.test)
//   server <name>
//   user <alias> <display name> [server=<name>] [smtp=<address>] [admin] [nomailbox]
//        [prop <tag>=<value>]...
//   remote <alias> <display name> target=<smtp address>
//   list <alias> <display name> <member alias>...       (members may be lists)
//   public [server=<name>]
//   profile <profile name> <user alias>
//   folder <store> <path> [class=<container class>] [prop <tag>=<value>]...
//   acl <store> <path> <alias|default|anonymous> <rights>
//   message <store> <path> [subject=] [body=] [class=] [from=<alias>] [unread] [readonly]
//        [associated] [deleted] [created=<date>] [modified=<date>] [prop <tag>=<value>]...
//     to|cc|bcc <alias or SMTP address>                  (belong to the last message)
//     attach <file name> [long=<name>] [mime=<type>] [data=<text>] [size=<bytes>]
//        [method=<n>] [prop <tag>=<value>]...
// <store> is a user's alias or "public"; <path> is the folder path below the store's
// root with "/" between names ("Top of Information Store/Inbox", "IPM_SUBTREE/Shared").
// <tag> is a property tag in hex (0x0194001E); the value is read by the tag's type:
// PT_LONG and PT_I2 numbers (decimal or 0x hex), PT_BOOLEAN true/false, PT_SYSTIME a
// date, PT_BINARY hex digits, PT_STRING8 and PT_UNICODE text. <rights> is a number or
// one of none, reviewer, author, editor, owner. Attachment data of size=<n> is a
// repeating byte pattern.
// Failures: HRESULTs of the database; buildFromText answers MAPI_E_INVALID_PARAMETER
//   with "line N: what is wrong" for a statement it cannot read.
#pragma once

#include "platform/base/result.h"
#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_directory.h"
#include "platform/mapi/prop_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mapi {

class StoreDatabase;
using ObjectId = std::int64_t;

struct UserLayout {
  std::string alias;
  std::string displayName;
  std::string server;   // home server; empty: the first server added
  std::string smtp;     // empty: <alias>@<mail domain>
  bool admin = false;
  bool mailbox = true;  // false: a directory entry without a store
  ULONG displayType = DT_MAILUSER;
  std::string targetAddress; // remote users: "SMTP:..."
  std::vector<PropValue> props;
};

struct RecipientLayout {
  std::string who; // a user's alias, or an SMTP address
  ULONG type = MAPI_TO;
};

struct AttachmentLayout {
  std::string fileName;
  std::string longFileName;
  std::string mimeType;
  std::string data;
  std::uint64_t generatedSize = 0; // with empty data: that many bytes of a pattern
  LONG method = ATTACH_BY_VALUE;
  std::vector<PropValue> props;
};

struct MessageLayout {
  std::string subject;
  std::string body;
  std::string messageClass = "IPM.Note";
  std::string from; // a user's alias
  bool read = true;
  bool readOnly = false;
  bool associated = false;
  bool softDeleted = false;
  ULONGLONG created = 0;  // FILETIME ticks; 0: now
  ULONGLONG modified = 0; // FILETIME ticks; 0: the creation time
  std::vector<RecipientLayout> recipients;
  std::vector<AttachmentLayout> attachments;
  std::vector<PropValue> props;
};

// The bytes of the repeating pattern generated for attachments (byte i is i*7+1 mod 251).
std::string patternBytes(std::uint64_t offset, size_t size);

class StoreBuilder {
public:
  // The store database of `root` (the current machine's when empty).
  static Result<StoreBuilder> open(const std::string &root = {});

  HRESULT setOrganisation(const std::string &org, const std::string &site,
                          const std::string &mailDomain);
  HRESULT addServer(const std::string &name);
  HRESULT addUser(const UserLayout &user, DirectoryEntry *out = nullptr);
  HRESULT addList(const std::string &alias, const std::string &displayName,
                  const std::vector<std::string> &members);
  HRESULT addPublicStore(const std::string &server = {});
  HRESULT addProfile(const std::string &profile, const std::string &alias);

  // The folder at `path` below the root of `store` (an alias or "public"), made with
  // its missing parents.
  Result<ObjectId> folder(const std::string &store, const std::string &path,
                          const std::string &containerClass = {});
  HRESULT setFolderProps(ObjectId folder, const std::vector<PropValue> &props);
  // who: an alias, "default" or "anonymous".
  HRESULT setPermission(ObjectId folder, const std::string &who, LONG rights);
  // An entry for a member the directory does not know (a user since deleted): its
  // directory name and the name the list shows.
  HRESULT setStrandedPermission(ObjectId folder, const std::string &dn, const std::string &name,
                                LONG rights);
  Result<ObjectId> addMessage(ObjectId folder, const MessageLayout &message);
  // Many messages in one transaction (large fixtures).
  Result<std::vector<ObjectId>> addMessages(ObjectId folder, const std::vector<MessageLayout> &messages);

  // Directory names the builder makes.
  std::string userDn(const std::string &alias) const;
  std::string serverDn(const std::string &server) const;

  // Reads a description file's text (see above).
  HRESULT buildFromText(std::string_view text, std::string *error);

  StoreDatabase &database() { return *db_; }

private:
  struct PreparedMessage;
  StoreBuilder() = default;
  HRESULT prepare(ObjectId folder, ObjectId store, const MessageLayout &described, PreparedMessage *out,
                  std::string *why);
  HRESULT entryOf(const std::string &alias, DirectoryEntry *out);
  HRESULT storeOf(const std::string &store, ObjectId *id, std::string *guid, bool *isPublic);

  std::shared_ptr<StoreDatabase> db_;
  std::string root_;
  std::string org_ = "Org";
  std::string site_ = "Site";
  std::string domain_ = "example.test";
  std::string firstServer_;
};

// The text the mapistore tool prints: each store (or the one named: an alias, "public"
// or a store's display name) with its folder tree; with `messages` each folder's
// messages with their recipients, with `attachments` also each attachment's
// properties.
HRESULT printStores(StoreDatabase &db, const std::string &store, bool messages, bool attachments,
                    std::string *out);

} // namespace platform::mapi
