// common/DlistIterator.h - the mailboxes a list of address-book entries stands for
//
// DlistIterator reads each entry of a selection afresh from the address book and hands
// every mail user it finds to FoundMailbox, expanding distribution lists to their
// members, nested lists included. Each mailbox and each list is visited once per
// iterator, however many lists or selections contain it, so lists that contain each
// other, directly or through others, are expanded once each and the walk ends. A mail
// user without a home store is dropped unless AcceptMissingStoreDN says otherwise.
// Subclasses supply FoundMailbox (FolderDlistIterator walks each mailbox's folders).
// Failures: an entry that cannot be opened or read is traced ("ConsiderMailbox:OpenEntry
//   failed %x", "ConsiderMailbox:Get failed", "ConsiderDistributionList:...") and
//   counted, and the walk goes on with the next entry; the walk's result is then false.
//   FoundMailbox answering false stops the whole walk.
#pragma once

#include "common/ExtendedUserId.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class DlistIterator {
public:
  // Takes a reference on `addressBook` (may be null: ConsiderList then answers false).
  explicit DlistIterator(IAddrBook *addressBook);
  virtual ~DlistIterator();
  DlistIterator(const DlistIterator &) = delete;
  DlistIterator &operator=(const DlistIterator &) = delete;

  // One mailbox of the walk, with its name, entry id, address, address type and home
  // store's directory name (options 0). False stops the walk.
  virtual bool FoundMailbox(const ExtendedUserId &mailbox) = 0;
  // Whether a mail user without a home store is reported (with an empty StoreDN).
  virtual bool AcceptMissingStoreDN();

  // One address-book entry given by its entry id: a mail user is reported, a
  // distribution list expanded, anything else ignored. False when the walk was stopped
  // or this entry (or a member of it) could not be opened or read.
  bool ConsiderMailbox(const ExchangeUserId &userId);
  // The same for an entry known only by its entry id.
  bool ConsiderMailbox(const ExchangeEntryId &entryId) {
    return ConsiderMailbox(ExchangeUserId(std::string(), entryId));
  }
  // One distribution list and, through its contents and hierarchy tables, its members.
  // False as for ConsiderMailbox.
  bool ConsiderDistributionList(const ExchangeUserId &userId);
  // ConsiderMailbox for each entry in order, going on past entries that fail; false at
  // once when the walk is stopped, false at the end when any entry failed, false
  // without an address book.
  bool ConsiderList(const std::vector<std::unique_ptr<ExtendedUserId>> &list);

  // Entries that could not be opened or read since the iterator was made.
  int GetFailedEntryCount() const { return failedEntries_; }
  // FoundMailbox answered false.
  bool WasStopped() const { return stopped_; }

protected:
  IAddrBook *GetAddressBook() const { return addressBook_.get(); }

private:
  bool walkTable(IMAPITable *table, bool hierarchy);
  bool failEntry();
  bool isVisited(const std::string &hexId) const { return visited_.count(hexId) != 0; }

  platform::com::ComPtr<IAddrBook> addressBook_;
  // Entry ids (hex text) of the mailboxes reported and the lists expanded.
  std::unordered_set<std::string> visited_;
  int failedEntries_ = 0;
  bool stopped_ = false;
};
