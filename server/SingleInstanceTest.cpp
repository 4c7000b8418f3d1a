// server/SingleInstanceTest.cpp - counting the mailboxes of this server that hold a message

#include "server/SingleInstanceTest.h"

#include "common/DlistIterator.h"
#include "common/ExchangeProperty.h"
#include "common/ExchangeTableAccess.h"
#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/mapi/mapi_tags.h"

using platform::com::ComPtr;

namespace {

// Decides whether a message counts as shared by counting, up to a threshold, the mailboxes on the
// store user's own home MTA that hold it. IsMessageShared first has PrepareForIsMessageShared open
// the address book and learn that MTA, then feeds the sender and the recipient rows to one
// SameServerCounter. The counter calls back into the test to read the home MTA of a found mailbox,
// which needs the address book that preparation left in addressBook_. The outcome of preparation
// is kept in the object, so later messages skip the work.
unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

constexpr ULONG kPublicFoldersSupport = 0x4000; // STORE_PUBLIC_FOLDERS

// Each mailbox of the walk once, lists expanded once each; counting stops the walk as
// soon as the count reaches the threshold.
class SameServerCounter : public DlistIterator {
public:
  SameServerCounter(IAddrBook *book, SingleInstanceTest &test, const SString &ownHomeMTA,
                    LONG threshold)
      : DlistIterator(book), test_(test), ownHomeMTA_(ownHomeMTA), threshold_(threshold) {}

  // Returning true lets the walk go on, false ends it. A mailbox whose home MTA is empty or
  // differs (case ignored) is passed over without counting. With a threshold of 3 the first two
  // matches return true (1 < 3, 2 < 3) and the third returns false.
  bool FoundMailbox(const ExtendedUserId &mailbox) override {
    SString homeMTA = test_.GetHomeMTAFromEntryId(mailbox.GetEntryId());
    if (homeMTA.empty() || !platform::iequals(homeMTA, ownHomeMTA_))
      return true;
    ++count_;
    return count_ < threshold_;
  }
  // A home server is what counts, whether or not the entry names its store.
  bool AcceptMissingStoreDN() override { return true; }

  bool Reached() const { return count_ >= threshold_; }
  LONG Count() const { return count_; }

private:
  SingleInstanceTest &test_;
  const SString &ownHomeMTA_;
  LONG threshold_;
  LONG count_ = 0;
};

} // namespace

SingleInstanceTest::SingleInstanceTest(CompressionContext &context, LONG count)
    : context_(context), count_(count) {}

int SingleInstanceTest::IsMessageShared(LPMESSAGE message) {
  if (count_ == 0) {
    Trace(1, "IsMessageShared checking inhibited");
    return 0;
  }
  if (!PrepareForIsMessageShared())
    return 0;
  SameServerCounter counter(addressBook_.get(), *this, ownHomeMTA_, count_);
  ExchangeEntryId sender;
  {
    ExchangePropertyArray props;
    ExchangeEntryIdProperty senderProp(props, PR_SENDER_ENTRYID, sender);
    // A message without a readable sender is still judged by its recipients; the sender alone can
    // settle it when the threshold is 1.
    if (props.Get(message) && sender.GetSize() > 0) {
      counter.ConsiderMailbox(sender);
      if (counter.Reached())
        return 1;
    }
  }
  ComPtr<IMAPITable> recipients;
  if (HRESULT hr = message->GetRecipientTable(0, recipients.put()); FAILED(hr)) {
    Trace(1, "IsMessageShared:GetRecipientTable failed %x", hex(hr));
    return 0;
  }
  SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_TYPE, PR_ENTRYID}};
  if (HRESULT hr = recipients->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0);
      FAILED(hr)) {
    Trace(1, "IsMessageShared:SetColumns failed %x", hex(hr));
    return 0;
  }
  ExchangeTableAccess rows(recipients.get());
  while (rows.LoadNextRows()) {
    for (ULONG row = 0; row < rows.GetLoadedRowCount(); ++row) {
      LPSPropValue values = rows.GetProps(row);
      // The row is used by position, so the tags are compared first: MAPI puts an error-typed tag
      // in the column of a value it cannot give, and such a row is skipped.
      if (rows.GetPropCount(row) < 2 || values[0].ulPropTag != PR_DISPLAY_TYPE ||
          values[1].ulPropTag != PR_ENTRYID)
        continue;
      LONG type = values[0].Value.l;
      // Mail users and both kinds of list go to the counter; other display types, such as public
      // folders, are skipped.
      if (type != DT_MAILUSER && type != DT_DISTLIST && type != DT_PRIVATE_DISTLIST)
        continue;
      ExchangeEntryId id(values[1].Value.bin.cb, values[1].Value.bin.lpb);
      counter.ConsiderMailbox(id);
      if (counter.Reached())
        return 1;
    }
  }
  return 0;
}

int SingleInstanceTest::PrepareForIsMessageShared() {
  // Both outcomes are final for this object: neither a failure nor a public store is tried again.
  if (unavailable_ || publicStore_)
    return 0;
  // The failure paths below reset addressBook_, so a set pointer also means that ownHomeMTA_ was
  // filled.
  if (addressBook_)
    return 1;
  if (!context_.session || !context_.store) {
    unavailable_ = true;
    return 0;
  }
  if (HRESULT hr = context_.session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, addressBook_.put());
      FAILED(hr)) {
    Trace(1, "PrepareForIsMessageShared:OpenAddressBook failed %x", hex(hr));
    addressBook_.reset();
    unavailable_ = true;
    return 0;
  }
  LONG mask = 0;
  {
    ExchangePropertyArray props;
    ExchangeLongProperty maskProp(props, PR_STORE_SUPPORT_MASK, mask);
    if (!props.Get(context_.store)) {
      Trace(1, "PrepareForIsMessageShared:Get for store support mask failed");
      addressBook_.reset();
      unavailable_ = true;
      return 0;
    }
  }
  if (mask & kPublicFoldersSupport) {
    Trace(1, "PrepareForIsMessageShared:Not considering SIS for public folders");
    addressBook_.reset();
    // Kept apart from unavailable_, so IsUnavailable() stays false for a public store, which is no
    // failure.
    publicStore_ = true;
    return 0;
  }
  ExchangeEntryId user;
  {
    ExchangePropertyArray props;
    ExchangeEntryIdProperty userProp(props, PR_USER_ENTRYID, user);
    if (!props.Get(context_.store)) {
      Trace(1, "PrepareForIsMessageShared:Get for store user entryid failed");
      addressBook_.reset();
      unavailable_ = true;
      return 0;
    }
  }
  // Needs addressBook_ already open. With no own home MTA there is nothing to compare with, so the
  // test is given up.
  ownHomeMTA_ = GetHomeMTAFromEntryId(user);
  if (ownHomeMTA_.empty()) {
    Trace(1, "PrepareForIsMessageShared:GetHomeMTAFromEntryId failed");
    addressBook_.reset();
    unavailable_ = true;
    return 0;
  }
  Trace(1, "PrepareForIsMessageShared:Got primary_home_mta '%s'", ownHomeMTA_.c_str());
  return 1;
}

SString SingleInstanceTest::GetHomeMTAFromEntryId(const ExchangeEntryId &entryId) {
  if (entryId.GetSize() == 0 || !addressBook_) {
    Trace(1, "GetHomeMTAFromEntryId given invalid cb=%d lpb=0x%x",
          static_cast<int>(entryId.GetSize()), 0u);
    return SString();
  }
  ULONG type = 0;
  ComPtr<IUnknown> entry;
  HRESULT hr = addressBook_->OpenEntry(entryId.GetSize(), entryId.GetEntryId(), nullptr, 0, &type,
                                       entry.put());
  ComPtr<IMAPIProp> props;
  // A success code without an object, or an object without IMAPIProp, is turned into a failure so
  // that props is usable below.
  if (SUCCEEDED(hr) && (!entry || FAILED(entry.as(props))))
    hr = MAPI_E_CALL_FAILED;
  if (FAILED(hr)) {
    Trace(1, "GetHomeMTAFromEntryId:OpenEntry failed %x", hex(hr));
    return SString();
  }
  SString homeMTA;
  ExchangePropertyArray values;
  ExchangeStringProperty mtaProp(values, PR_EMS_AB_HOME_MTA, homeMTA);
  if (!values.Get(props.get())) {
    Trace(4, "GetHomeMTAFromEntryId:Get Home MTA failed");
    return SString();
  }
  return homeMTA;
}
