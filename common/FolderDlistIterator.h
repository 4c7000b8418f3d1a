// common/FolderDlistIterator.h - a selected list of mailboxes, each walked by a FolderIterator
//
// The distribution-list iterator whose every mailbox goes to a folder iterator's
// ProcessOneMailbox (logon store, the mailbox's home store DN, its address, no user
// object): the way a walk of selected mailboxes reaches each mailbox, lists in the
// selection expanded to their members. A mail user without a home store is dropped.
// Failures: a mailbox that cannot be logged on to is counted by the folder iterator
//   and the next one is walked; an abort of the folder iterator stops the expansion
//   ("FolderDlistIterator::FoundMailbox ShouldIteratorAbort returned TRUE, aborting").
#pragma once

#include "common/DlistIterator.h"

#include "platform/mapi/mapi_interfaces.h"

class FolderIterator;

class FolderDlistIterator : public DlistIterator {
public:
  // Neither the logon store nor the folder iterator is owned.
  FolderDlistIterator(IAddrBook *addressBook, LPMDB logonStore, FolderIterator *folderIterator);

  bool FoundMailbox(const ExtendedUserId &mailbox) override;

private:
  LPMDB logonStore_;
  FolderIterator *folderIterator_;
};
