// common/FolderIterator.h - the walk over stores, folder trees, messages and attachments
//
// `FolderIterator` walks the message stores of one Exchange server: the public folder
// store (the whole tree or one chosen folder's tree, limited to the folders of the
// processing scope: homed on this server, homed in this site, or replicated to it) and
// the private mailboxes (every mailbox of the scope found in the directory, or a
// selected list), then the folder tree of each store, and, when a subclass asks, the
// messages of a folder and the attachments of a message. The walk changes nothing:
// every item goes to a virtual callback of a subclass, which decides what to do and
// whether to go on. The directory half (mailboxes by LDAP, the server list of the
// public-folder scope) is `FolderIteratorDirectory`.
//
// What a subclass may rely on:
// - FoundStore once per store, after the store is opened and before any FoundFolder of
//   it; false skips the store's folders (no failure counted).
// - FoundFolder for every reported folder with its display name and the path of its
//   parent; the folder is opened with best access when WantsWriteAccess answers true,
//   read-only otherwise. False ends the folder walk of that store only.
// - FoundMessage and FoundAttachment only through IterateFolderContents, IterateMessages
//   and IterateAttachments, which the subclass calls; opened objects are released after
//   the callback.
// - ShouldIteratorAbort is polled before every folder, message and attachment row,
//   every directory store and mailbox, and every selected mailbox; once it answers true
//   no further callback is made and the walk unwinds with true results.
// - PreFoundMailbox false skips a mailbox without counting a failure.
//
// Failures: one trace line each (level 1 unless stated). A mailbox that cannot be logged
//   on to, read or opened counts in `mailboxFailures`, a folder that cannot be opened (or,
//   in a public walk with a server folder list, whose directory entry cannot be read) in
//   `folderFailures`, a store that cannot be opened (the public store, the logon store)
//   in `storeFailures`; each lets the walk go on with the next. A walk whose logon store
//   cannot be found or opened answers false. A mailbox of a selected list that cannot be
//   resolved is counted and passed over; the rest of the list is still walked.
// Threads: one thread per iterator; another thread stops a walk only through what the
//   subclass's ShouldIteratorAbort reads.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/ExtendedUserId.h"
#include "common/FolderIteratorDirectory.h"
#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

#include <atomic>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

// Settings of the walk named in more than one place.
inline constexpr const char *kPublicFoldersStoreName = "Public Folders";
inline constexpr int kProcessingScopeNone = 3;
inline constexpr int kMailboxScopeFromProcessing = 4;
// An unlisted mailbox counts as having these option bits.
inline constexpr int kUnlistedMailboxOptions = 5;
// The deleted-items modes of IterateFolderContents.
inline constexpr int kDeletedItemsNormalOnly = 0;
inline constexpr int kDeletedItemsSoftThenNormal = 1;
inline constexpr int kDeletedItemsSoftOnly = 2;

// The parameter record of a walk, for callers that fill it field by field. The walk
// reads the settings files from the share in file mode (no directory discovery).
struct FolderIteratorParameters {
  int processingScope = kProcessingScopeNone; // 0 server, 1 site, 2 replicated, 3 all
  SString serverName;
  SString siteDN;
  const std::atomic<bool> *abortFlag = nullptr; // not owned; none: never aborts by itself
  int optionMask = 0;
  int mailboxScope = kMailboxScopeFromProcessing;
  std::vector<std::unique_ptr<ExtendedUserId>> *selectedMailboxes = nullptr; // not owned
  SString settingsFolder;                                                  // under Add-ins
  SString ldapServer;
  int ldapPort = kDefaultLdapPort;
};

class FolderIterator : public FolderIteratorDirectory {
public:
  // The short form: processing scope 3, mailbox scope 4 (no mailbox walk), no server;
  // for a walk of one folder tree. With `abortFlag` (not owned) the base abort test
  // answers the flag's value.
  FolderIterator();
  explicit FolderIterator(const std::atomic<bool> *abortFlag);
  // The record form: as the full form in file mode, with the record's abort flag and
  // selected mailboxes (SetProcessRange replaces the latter).
  explicit FolderIterator(const FolderIteratorParameters &parameters);
  // The full form. A mailbox scope of 4 takes the processing scope, with 2 read as 1.
  // With a server and outside directory-discovery mode the settings file and the
  // mailbox list file are read from the server's Add-ins share.
  FolderIterator(int processingScope, const SString &serverName, const SString &siteDN,
                 int optionMask, int mailboxScope, bool directoryDiscovery,
                 const SString &settingsFolder, const SString &ldapServer, int discoveryLdapPort);
  ~FolderIterator() override;
  FolderIterator(const FolderIterator &) = delete;
  FolderIterator &operator=(const FolderIterator &) = delete;

  // Clears the walk state and reads the settings files (see the full constructor).
  void Initialise();

  // What the walk covers. `selectedMailboxes` is not owned and may be null: a walk of
  // selected mailboxes then walks the entries of the mailbox list file; an empty list
  // walks none.
  void SetProcessRange(bool allPublic, bool allPrivate, const ExchangeEntryId &rootFolderId,
                       const SString &rootPath,
                       std::vector<std::unique_ptr<ExtendedUserId>> *selectedMailboxes);

  // The complete walk: the public store, then the mailboxes. False when the address book
  // or the logon store cannot be had, or the mailbox walk could not start.
  bool IterateStores(LPMAPISESSION session);
  // The walk of one folder tree of `store`, from `folder` (whose parent's path is
  // `parentPath`).
  bool IterateFromFolder(LPMAPISESSION session, LPMAPIFOLDER folder, const SString &parentPath,
                         LPMDB store);

  // The messages of `folder` in the deleted-items mode: for FoundFolder to call.
  bool IterateFolderContents(LPMAPIFOLDER folder, bool openEach);
  bool IterateMessages(LPMAPIFOLDER folder, bool openEach, bool softDeleted);
  // The attachments of `message`: for FoundMessage to call.
  bool IterateAttachments(LPMESSAGE message, bool openEach);

  bool ProcessSelectedMailboxes(LPMDB logonStore);
  // Every mailbox of the mailbox scope, found in the directory.
  bool ProcessAllMailboxes(LPMDB logonStore);

  // Builds the list of public folders with a replica on the servers of the scope.
  bool GetFolderList(LPMDB publicStore);
  // Whether the current mailbox carries a bit of the option mask.
  bool CheckStoreOptions();

  // --- the walk's callbacks, in their slot order
  virtual bool IterateFolders(LPMAPIFOLDER folder, const SString &parentPath,
                              const ExchangeEntryId &outboxId, bool skipThis);
  virtual bool FoundStore(LPMDB store, const SString &name, bool isPublic,
                          const SString *userObjectDN);
  // The base callbacks answer true (go on) and do nothing else.
  virtual bool FoundStore(LPMDB store, const SString &name, bool isPublic);
  virtual bool FoundFolder(LPMAPIFOLDER folder, const SString &name, const SString &parentPath);
  virtual bool FoundMessage(LPSPropValue values, ULONG count, LPMAPIFOLDER folder);
  virtual bool FoundMessage(LPMESSAGE message, LPMAPIFOLDER folder);
  virtual bool FoundAttachment(LPSPropValue values, ULONG count, LPMESSAGE message);
  virtual bool FoundAttachment(LPATTACH attachment, LPMESSAGE message);
  virtual bool WantsWriteAccess();
  bool ShouldIteratorAbort() override;
  virtual bool PreFoundMailbox();
  virtual bool ProcessPublicStore();
  virtual bool ProcessOneMailbox(LPMDB logonStore, const SString &storeDN, const SString &mailboxDN,
                                 const SString *userObjectDN);

  // Counters and state a caller reads after the walk.
  int GetMailboxFailures() const { return mailboxFailures; }
  int GetFolderFailures() const { return folderFailures; }
  int GetStoreFailures() const { return storeFailures; }
  bool IsFolderListValid() const { return folderListValid; }
  size_t GetFolderListSize() const { return serverFolderList.size(); }
  int GetDeletedItemsMode() const { return deletedItemsMode; }
  void SetDeletedItemsMode(int mode) { deletedItemsMode = mode; }
  void SetLdapPort(int port) { ldapPort = port; }
  LPMAPISESSION GetSession() const { return session; }

protected:
  bool ProcessDirectoryMailbox(const SString &storeDN, const SString &mailboxDN,
                               const SString &userObjectDN) override;
  // Reads the mailbox list file into `mailboxList` (entries keyed by upper-cased address).
  void LoadMailboxList();

  bool softDeletedPass = false;
  std::unordered_set<std::string> serverFolderList; // upper-cased folder addresses
  bool folderListValid = false;
  int folderFailures = 0;
  int storeFailures = 0;
  LPMAPISESSION session = nullptr; // not owned
  LPADRBOOK addressBook = nullptr; // held while a walk runs
  int optionMask = 0;
  bool publicStore = false;
  SString rootPath;
  SString currentMailbox;
  ExchangeEntryId rootFolderId;
  bool allPublic = false;
  bool allPrivate = false;
  int deletedItemsMode = kDeletedItemsNormalOnly;
  std::map<std::string, std::unique_ptr<ExtendedUserId>> mailboxList; // by upper-cased address
  std::vector<std::string> mailboxListOrder; // keys of mailboxList in file order
  std::vector<std::unique_ptr<ExtendedUserId>> *selectedMailboxes = nullptr; // not owned
  bool inPublicPhase = true;
  bool countingAll = false;
  int publicFoldersFound = 0;
  int publicFoldersListed = 0;

private:
  const std::atomic<bool> *abortFlag_ = nullptr; // not owned
  // The address book of the session, opened once and released by the holder.
  class AddressBookHold;
  bool IsReported(LPMAPIFOLDER folder, const SString &name);
  bool IsListedPublicFolder(LPSPropValue addressBookEntry, const SString &name, bool *listed);
  bool ResolveSelectedOwner(LPMDB logonStore, ExtendedUserId &entry);

  LPMDB directoryLogonStore_ = nullptr; // the logon store during ProcessAllMailboxes
};

// Whether the folder's replica list (PR_REPLICA_LIST, NUL-terminated server names)
// can be read and names a server of the site: an entry longer than `siteDN` that
// begins with it, without regard to case, with "/" right after it.
bool FolderHasReplicaInSite(LPMAPIFOLDER folder, const SString &siteDN);

// The home server and site of a public folder: from its replica list in the newer form
// (`exchange2000`), from its directory entry's home MTA otherwise. The outputs start
// empty; false when the properties or the entry cannot be read or parsed.
bool Vosk_GetHomeServer(LPADRBOOK addressBook, LPMAPIFOLDER folder, SString &server, SString &site,
                        int exchange2000);
