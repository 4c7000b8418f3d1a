// admin/FolderTreeItem.cpp - folder kinds, flags and images of the folder page

#include "admin/FolderTreeItem.h"

#include <strings.h>

// Pure helpers that turn a mailbox's option word into flags, mask a folder's flags with them,
// classify a folder by its home, and pick its image index. They touch no store and no window, so
// callers read the properties first and pass plain values in.
FolderFlags MailboxWordFlags(int word, bool enableAll) {
  FolderFlags f;
  f.compression = (word & kMailboxCompressionBit) != 0;
  f.onDemand = (word & kMailboxOnDemandBit) != 0;
  f.auditing = (word & kMailboxAuditingBit) != 0;
  f.policy = (word & kMailboxCollectionBit) != 0;
  f.fifth = (word & kMailboxFifthBit) != 0 || enableAll;
  return f;
}

FolderFlags CombineWithMailbox(FolderFlags folder, int mailboxWord, bool enableAll) {
  FolderFlags mailbox = MailboxWordFlags(mailboxWord, enableAll);
  // A flag survives when both sides have it: with mailbox word 1, a folder with compression and
  // auditing keeps compression and loses auditing.
  folder.compression = folder.compression && mailbox.compression;
  folder.onDemand = folder.onDemand && mailbox.onDemand;
  folder.auditing = folder.auditing && mailbox.auditing;
  folder.fifth = folder.fifth && mailbox.fifth;
  return folder;
}

int FolderKindOf(bool found, const std::string& homeServer, const std::string& homeSite,
                 const std::string& server, const std::string& siteDN, bool replicaInSite, int scope) {
  if (!found)
    return kFolderUnknown;
  // The server test comes first, so a folder homed on this server is local whatever its site. A
  // folder elsewhere in the same site counts as local when `scope` is non-zero.
  if (strcasecmp(homeServer.c_str(), server.c_str()) == 0)
    return kFolderLocal;
  if (strcasecmp(homeSite.c_str(), siteDN.c_str()) != 0)
    return replicaInSite ? kFolderAccessible : kFolderAffinity;
  return scope != 0 ? kFolderLocal : kFolderAccessible;
}

int FolderImage(int kind, bool compressionShown) {
  int base = kind == kFolderAccessible ? 16 : kind == kFolderAffinity ? 32 : 0;
  return base + (compressionShown ? 1 : 0);
}
