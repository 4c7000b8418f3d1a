// common/DlistIterator.cpp - address-book entries expanded to the mailboxes they stand for

#include "common/DlistIterator.h"

#include "common/ExchangeProperty.h"
#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"
#include "platform/mapi/mapi_tags.h"

namespace {

using platform::com::ComPtr;

constexpr int kFailureLevel = 1;
constexpr int kDetailLevel = 4;

// HRESULT is a signed type; the cast matches the `%x` of the trace lines.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Opens an address-book entry and asks it for `Interface`. An empty entry id would open
// the address book's root, which is no entry of a selection.
template <typename Interface>
HRESULT openEntry(IAddrBook *book, const ExchangeEntryId &id, ComPtr<Interface> &out) {
  if (id.GetSize() == 0)
    return MAPI_E_INVALID_ENTRYID;
  ComPtr<IUnknown> entry;
  ULONG type = 0;
  HRESULT hr = book->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, 0, &type, entry.put());
  if (FAILED(hr))
    return hr;
  // A successful call that delivers no object is turned into an error, so callers need to check
  // only the HRESULT.
  if (!entry)
    return MAPI_E_CALL_FAILED;
  return entry.as(out);
}

} // namespace

DlistIterator::DlistIterator(IAddrBook *addressBook) : addressBook_(addressBook) {}

DlistIterator::~DlistIterator() = default;

bool DlistIterator::AcceptMissingStoreDN() { return false; }

// Counts the entry and answers false, so a failing step can end with `return failEntry()`.
// `stopped_` stays clear, which is how callers tell a failed entry from a stopped walk.
bool DlistIterator::failEntry() {
  ++failedEntries_;
  return false;
}

// Opens the entry, reads its properties and branches on the display type. It and
// ConsiderDistributionList call each other through walkTable, which is how nested lists are
// followed.
bool DlistIterator::ConsiderMailbox(const ExchangeUserId &userId) {
  if (stopped_ || !addressBook_)
    return false;
  ComPtr<IMAPIProp> entry;
  if (HRESULT hr = openEntry(addressBook_.get(), userId.GetEntryId(), entry); FAILED(hr)) {
    Trace(kFailureLevel, "ConsiderMailbox:OpenEntry failed %x", hex(hr));
    return failEntry();
  }

  LONG displayType = 0;
  SString name, address, type;
  ExchangeEntryId entryId;
  {
    ExchangePropertyArray props;
    ExchangeLongProperty displayTypeProp(props, PR_DISPLAY_TYPE, displayType);
    ExchangeStringProperty nameProp(props, PR_DISPLAY_NAME, name);
    ExchangeEntryIdProperty entryIdProp(props, PR_ENTRYID, entryId);
    ExchangeStringProperty addressProp(props, PR_EMAIL_ADDRESS, address);
    ExchangeStringProperty typeProp(props, PR_ADDRTYPE, type);
    if (!props.Get(entry.get())) {
      Trace(kFailureLevel, "ConsiderMailbox:Get failed");
      return failEntry();
    }
  }
  Trace(kDetailLevel, "ConsiderMailbox found mbox '%s' has type %d", name.c_str(),
        static_cast<int>(displayType));

  switch (displayType) {
  case DT_MAILUSER:
  case DT_REMOTE_MAILUSER: {
    // The home store is requested separately from the other properties, so that its absence does
    // not make the whole entry count as unreadable.
    SString storeDN;
    ExchangePropertyArray props;
    ExchangeStringProperty storeProp(props, PR_EMS_AB_HOME_MDB, storeDN);
    if (!props.Get(entry.get())) {
      if (!AcceptMissingStoreDN()) {
        Trace(kDetailLevel, "ConsiderMailbox: Get for StoreDN failed");
        // A dropped mailbox is no failure: the answer is true, the failure count stays as it is
        // and the id is not marked as visited.
        return true;
      }
      storeDN.clear();
    }
    // The id comes from the entry's own PR_ENTRYID and not from the caller's `userId`, so
    // different ids that open the same entry share one key.
    std::string hexId = entryId.ToHexString();
    if (isVisited(hexId))
      return true;
    ExtendedUserId mailbox(name, entryId, address, type, storeDN);
    if (!FoundMailbox(mailbox)) {
      // Nothing in the class clears this flag, so later calls on the same iterator also answer
      // false.
      stopped_ = true;
      return false;
    }
    visited_.insert(std::move(hexId));
    return true;
  }
  case DT_DISTLIST:
  case DT_PRIVATE_DISTLIST:
    // The list's own entry id: a selection may hold another form of it than the one
    // its parents' tables give, and the list must still be expanded once.
    entry.reset();
    return ConsiderDistributionList(ExchangeUserId(name, entryId));
  default: return true;
  }
}

bool DlistIterator::ConsiderDistributionList(const ExchangeUserId &userId) {
  if (stopped_ || !addressBook_)
    return false;
  Trace(kDetailLevel, "ConsiderDistributionList Processing dlist '%s'", userId.GetName().c_str());
  std::string hexId = userId.GetEntryId().ToHexString();
  // A repeated list answers true even if its first expansion failed; the failure was reported and
  // counted then. If A contains B and B contains A, the inner visit to A ends here.
  if (isVisited(hexId)) {
    Trace(kDetailLevel,
          "ConsiderDistributionList - but processed this dlist before, so skipping it");
    return true;
  }
  // Marked before it is expanded, so a list that contains itself, directly or
  // through others, is expanded once.
  visited_.insert(std::move(hexId));

  ComPtr<IMAPIContainer> list;
  if (HRESULT hr = openEntry(addressBook_.get(), userId.GetEntryId(), list); FAILED(hr)) {
    Trace(kFailureLevel, "ConsiderDistributionList:OpenEntry failed %x", hex(hr));
    return failEntry();
  }

  // Failure to read the contents is remembered in `ok` and does not end the method, so the nested
  // lists of the hierarchy table are still expanded.
  bool ok = true;
  ComPtr<IMAPITable> contents;
  if (HRESULT hr = list->GetContentsTable(0, contents.put()); FAILED(hr)) {
    // Members that cannot be listed are mailboxes the walk would miss unseen.
    Trace(kFailureLevel, "ConsiderDistributionList:GetContentsTable failed %x", hex(hr));
    ok = failEntry();
  } else if (!walkTable(contents.get(), false)) {
    // walkTable answers false both for a stopped walk and for failed members; only the first may
    // cut the expansion short.
    if (stopped_)
      return false;
    ok = false;
  }

  ComPtr<IMAPITable> hierarchy;
  // Not getting a hierarchy table is not counted as a failure; the result of the contents stands.
  if (FAILED(list->GetHierarchyTable(0, hierarchy.put())))
    return ok;
  if (!walkTable(hierarchy.get(), true))
    return false;
  return ok;
}

bool DlistIterator::walkTable(IMAPITable *table, bool hierarchy) {
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME, PR_ENTRYID}};
  // The columns must be set before rows are loaded, because the loop below reads the display name
  // and entry id from each row.
  if (HRESULT hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0); FAILED(hr)) {
    Trace(kFailureLevel,
          hierarchy ? "ConsiderDistributionList2:SetColumns failed %x"
                    : "ConsiderDistributionList:SetColumns failed %x",
          hex(hr));
    return failEntry();
  }
  bool ok = true;
  ExchangeTableAccess rows(table);
  while (rows.LoadNextRows()) {
    for (ULONG i = 0; i < rows.GetLoadedRowCount(); ++i) {
      SString name;
      ExchangeEntryId id;
      if (!rows.GetDisplayName(i, name) || !rows.GetEntryId(i, id))
        continue;
      ExchangeUserId member(name, id);
      // Hierarchy rows are taken as lists straight away, while contents rows go through
      // ConsiderMailbox, which finds out by display type whether a member is a user or a nested
      // list.
      bool considered = hierarchy ? ConsiderDistributionList(member) : ConsiderMailbox(member);
      if (considered)
        continue;
      if (stopped_)
        return false;
      // One failed member makes the result false, but the remaining rows are still visited.
      ok = false;
    }
  }
  // A failed read is not the end of the list: its remaining members were never reached.
  if (FAILED(rows.GetReadResult()))
    return failEntry();
  return ok;
}

bool DlistIterator::ConsiderList(const std::vector<std::unique_ptr<ExtendedUserId>> &list) {
  if (!addressBook_)
    return false;
  // `failedEntries_` runs over the iterator's whole life, so the trace needs the difference: 2
  // before and 5 after reports 3. Members of expanded lists are included, so the number can exceed
  // the size of `list`.
  const int failedBefore = failedEntries_;
  bool ok = true;
  for (const auto &entry : list) {
    // Null elements are passed over and do not affect the result.
    if (!entry)
      continue;
    if (ConsiderMailbox(*entry))
      continue;
    // A stopped walk returns at once, without the summary trace below.
    if (stopped_)
      return false;
    ok = false;
  }
  if (failedEntries_ > failedBefore)
    Trace(kFailureLevel, "DlistIterator::ConsiderList %d entries could not be read",
          failedEntries_ - failedBefore);
  return ok;
}
