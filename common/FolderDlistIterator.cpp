// common/FolderDlistIterator.cpp - each mailbox of a selection handed to the folder walk

#include "common/FolderDlistIterator.h"

#include "common/ExecutionTrace.h"
#include "common/FolderIterator.h"

FolderDlistIterator::FolderDlistIterator(IAddrBook *addressBook, LPMDB logonStore,
                                         FolderIterator *folderIterator)
    : DlistIterator(addressBook), logonStore_(logonStore), folderIterator_(folderIterator) {}

bool FolderDlistIterator::FoundMailbox(const ExtendedUserId &mailbox) {
  if (folderIterator_->ShouldIteratorAbort()) {
    Trace(1, "FolderDlistIterator::FoundMailbox ShouldIteratorAbort returned TRUE, aborting");
    return false;
  }
  // A mailbox that fails is counted by the folder walk; the expansion goes on.
  folderIterator_->ProcessOneMailbox(logonStore_, mailbox.StoreDN, mailbox.Address, nullptr);
  return true;
}
