// server/SingleInstanceTest.h - whether a stored message's copies are shared by mailboxes
//
// A message sent to several mailboxes of one server is kept once and shared among
// them; compressing it would give each mailbox its own copy again. IsMessageShared
// counts the mailboxes of this server that hold the message: the sender and every
// recipient, every member of every recipient list (nested lists expanded once each,
// lists that contain each other ended), each mailbox once; the message is shared as soon
// as the count reaches the single-instance count. "This server" is the home MTA of the
// attached store's own user. Preparation (address book, own home MTA) is done once per
// store; once it failed, or when the store is the public store, the test answers 0.
// Failures: one level-1 line each; a failure answers "not shared".
#pragma once

#include "server/CompressionContext.h"

#include "common/ExchangeEntryId.h"
#include "common/SString.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

class SingleInstanceTest {
public:
  // `count` is the single-instance count (0: the test is off).
  SingleInstanceTest(CompressionContext &context, LONG count);

  // 1 when the message counts as shared, else 0. Opens address-book entries.
  int IsMessageShared(LPMESSAGE message);
  // 1 when the test can be made for the attached store.
  int PrepareForIsMessageShared();
  // The entry's PR_EMS_AB_HOME_MTA; empty when it cannot be read.
  SString GetHomeMTAFromEntryId(const ExchangeEntryId &entryId);

  bool IsUnavailable() const { return unavailable_; }

private:
  CompressionContext &context_;
  platform::com::ComPtr<IAddrBook> addressBook_;
  SString ownHomeMTA_;
  LONG count_;
  bool unavailable_ = false;
  bool publicStore_ = false;
};
