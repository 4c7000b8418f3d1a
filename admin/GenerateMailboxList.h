// admin/GenerateMailboxList.h - every mailbox the service processes, with its option word
//
// The mailbox list file keeps only the mailboxes whose word is not the default (5:
// compression and data collection); GenerateMailboxList makes the full list afresh: the
// stored entries, then a directory walk of the mailboxes of the service's scope
// (Settings/AllMboxesMeansSite non-zero: the site or administrative group, else this
// server), each mailbox found taking the word of the first stored entry with its address
// (compared without case) or the default. Stored entries no mailbox matched are dropped.
// Failures: traced; a mailbox whose address-book properties cannot be read is left out;
//   a walk that fails keeps what it found before.
#pragma once

#include "server/MailboxIterator.h"

#include "common/ExtendedUserId.h"

inline constexpr int kDefaultMailboxOptions = 5;
inline constexpr const char* kMailboxesSection = "Mailboxes";

class GenerateMailboxListIterator : public MailboxIterator {
public:
  GenerateMailboxListIterator(IAddrBook* addressBook, const SString& siteDN, const SString& server,
                              int scope, ExtendedUserIdArray& stored, ExtendedUserIdArray& output);
  bool FoundMailbox(const SString& storeName, const SString& serverName, const SString& legacyDN,
                    LPUNKNOWN mailUser) override;
  void SetLdapPort(int port) { ldapPort = port; }

  // What FoundMailbox does with one mailbox's properties.
  static void Merge(ExtendedUserId found, ExtendedUserIdArray& stored, ExtendedUserIdArray& output);

private:
  ExtendedUserIdArray& stored_;
  ExtendedUserIdArray& output_;
};

// Replaces the content of `output` with the mailboxes in scope (the console's current
// server, its site and the admin's address book).
void GenerateMailboxList(ExtendedUserIdArray& output);
