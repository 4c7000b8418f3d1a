// admin/FolderTreeItem.h - what the folder page keeps for each item of its tree, and the five flags
//
// FolderFlags are a folder's five options (compression, on-demand compression, event
// auditing, policy manager, the fifth flag) or their counterparts in a mailbox's word:
//   flag            folder word    mailbox word
//   compression     bit 0 set      bit 0 (1)
//   on-demand       bit 1 set      bit 1 (2)
//   auditing        bit 3 set      bit 3 (8)
//   policy manager  bit 2 clear    bit 2 (4, data collection)
//   fifth           bit 5 clear    bit 4 (16) or Policy/EnableAll non-zero
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/ExtendedUserId.h"

#include <string>

struct FolderFlags {
  bool compression = false;
  bool onDemand = false;
  bool auditing = false;
  bool policy = false;
  bool fifth = false;
};

inline constexpr int kMailboxCompressionBit = 1;
inline constexpr int kMailboxOnDemandBit = 2;
inline constexpr int kMailboxCollectionBit = 4;
inline constexpr int kMailboxAuditingBit = 8;
inline constexpr int kMailboxFifthBit = 16;

// Where a folder is homed.
enum FolderKind { kFolderLocal = 0, kFolderAccessible = 1, kFolderAffinity = 2, kFolderUnknown = 3 };

struct FolderTreeItem {
  ExchangeEntryId entryId;
  std::string displayName;
  int mailboxFlag = 0; // 1 for a mailbox item
  int kind = kFolderUnknown;
  ExtendedUserId* mailbox = nullptr; // the page's entry; none for public folders
  int fixedIcon = 0;
};

// A mailbox's word as flags (`enableAll`: Policy/EnableAll of BxPolicy.qarv).
FolderFlags MailboxWordFlags(int word, bool enableAll);
// The folder's own flags with the mailbox's off flags taken away (policy manager stays).
FolderFlags CombineWithMailbox(FolderFlags folder, int mailboxWord, bool enableAll);
// The kind of a folder by its home: `found` false gives unknown.
int FolderKindOf(bool found, const std::string& homeServer, const std::string& homeSite,
                 const std::string& server, const std::string& siteDN, bool replicaInSite, int scope);
// The image of bitmap 165 for an item (unselected; the selected one is 8 further, or the
// fixed icon's next).
int FolderImage(int kind, bool compressionShown);
