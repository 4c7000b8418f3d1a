// server/tests/ResultMail_test.cpp - the result mail: its body, and its delivery into the
// recipients' stores through the service's mailbox

#include "server/ResultMail.h"

#include "server/ServiceTimeText.h"

#include "common/tests/mapi_fixture.h"

#include "policy/Schedule.h"

#include "platform/mapi/tests/mapi_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using platform::mapi::testing::allRows;
using platform::mapi::testing::readAll;
using platform::mapi::testing::textProp;

// The two times lie 3600 seconds apart, so an expected line built from one cannot match a body
// that used the other.
constexpr std::int64_t kStart = 1800000000;
constexpr std::int64_t kReport = 1800003600;

// Expected times pass through the formatting helpers instead of being written out, so the expected
// text does not depend on the machine's time zone.
std::string when(std::int64_t time) { return FormatLongLocalTime(LocalTimeOfValue(time)); }

TEST(ResultMailBody, EachTaskResultGivesItsLine) {
  const std::string opening = "The following Plim Compression Server tasks have been run:\n\n";
  // The two flags say which tasks ran, the two results are 1 for completed and 0 otherwise. `want`
  // holds just the text after the opening, so the last case, with no task run, expects the opening
  // alone even though both results are 1.
  struct Case {
    bool compression, dataCollection;
    int compressionResult, dataResult;
    bool stopped;
    std::string want;
  } cases[] = {
      {true, false, 1, 0, false,
       "*\tCompression started at " + when(kStart) + " - results attached\n"},
      {true, false, 0, 0, false,
       "*\tCompression started at " + when(kStart) + ", partially completed - results attached\n"},
      {false, true, 0, 1, false, "*\tData Collection started at " + when(kReport) + ", completed\n"},
      {false, true, 0, 0, true,
       "*\tData Collection started at " + when(kReport) + ", aborted by service shutdown\n"},
      {false, true, 0, 0, false,
       "*\tData Collection started at " + when(kReport) + ", failed - no reports written\n"},
      {true, true, 1, 1, false,
       "*\tCompression started at " + when(kStart) + " - results attached\n*\tData Collection "
       "started at " + when(kReport) + ", completed\n"},
      {false, false, 1, 1, false, ""},
  };
  // Both times are set in every case, so a line appears because of its flag, not because its time
  // is present. With data result 0 the stopped flag picks the wording: true gives "aborted by
  // service shutdown", false gives "failed - no reports written".
  for (const Case& c : cases) {
    RunResults results;
    results.compressionStartTime = kStart;
    results.reportTime = kReport;
    results.compressionResult = c.compressionResult;
    results.dataCollectionResult = c.dataResult;
    results.dataCollectionStopped = c.stopped;
    EXPECT_EQ(ResultMailBody(c.compression, c.dataCollection, results), opening + c.want);
  }
}

// Mail goes out through the "svc" session held in `service_`, and is read back through a separate
// logon for the mailbox being checked, so the tests see what was delivered and not just what was
// submitted.
class ResultMailTest : public MapiFixture {
protected:
  // The base set-up comes first because the logon and the directory used here rely on it. A failed
  // assertion here keeps the test body from running with a null session.
  void SetUp() override {
    MapiFixture::SetUp();
    service_ = logon("svc");
    ASSERT_TRUE(service_);
    runLog_ = dir_.path() + "/compression.log";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test attaches it. Binary mode keeps each newline as one byte, which the later comparison
    // with `kRunLogText` needs.
    std::ofstream(runLog_, std::ios::binary) << kRunLogText;
  }
  // The session is released before the base class takes down what it was opened on.
  void TearDown() override {
    service_.reset();
    MapiFixture::TearDown();
  }

  // The directory entry of `alias` as an address list keeps it: name, type, identifier.
  std::unique_ptr<ExtendedUserId> addressOf(const char* alias) {
    // Builds a one-row address list holding just a display name and lets the address book resolve
    // it, which fills in the type and the entry identifier.
    ComPtr<IAddrBook> book;
    EXPECT_EQ(service_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    LPADRLIST list = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list));
    list->cEntries = 1;
    LPSPropValue row = nullptr;
    // The property array gets its own allocation, not one linked to the list, because ResolveName
    // may free it and put a larger array in its place.
    MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&row));
    row->ulPropTag = PR_DISPLAY_NAME;
    row->Value.lpszA = const_cast<LPSTR>(alias);
    list->aEntries[0] = {0, 1, row};
    EXPECT_EQ(book->ResolveName(0, 0, nullptr, list), S_OK) << alias;
    auto address = std::make_unique<ExtendedUserId>();
    // The properties are read from the list again, since `row` may point to freed memory once the
    // name has been resolved.
    const ADRENTRY& entry = list->aEntries[0];
    if (LPSPropValue v = PpropFindProp(entry.rgPropVals, entry.cValues, PR_DISPLAY_NAME))
      address->SetName(v->Value.lpszA);
    if (LPSPropValue v = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ADDRTYPE))
      address->Type = v->Value.lpszA;
    if (LPSPropValue v = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID))
      address->GetEntryId().Assign(v->Value.bin.cb, v->Value.bin.lpb);
    // Frees the list together with the property array of its entry, so the values must be taken
    // out before this call.
    FreePadrlist(list);
    // An entry without an identifier is reported here under its alias, before it can show up as a
    // puzzling delivery failure.
    EXPECT_GT(address->GetEntryId().GetSize(), 0u) << alias;
    return address;
  }

  // Holds plain strings, so the results stay usable after the session, store and messages they
  // came from are released.
  struct Received {
    std::string subject, body, messageClass;
    std::vector<std::pair<std::string, std::string>> attachments; // file name, bytes
    std::vector<std::string> recipientNames;
  };

  // The messages in a folder of `user`'s mailbox (the inbox, or the one a store property
  // names).
  std::vector<Received> folderOf(const char* user, ULONG folderTag = 0) {
    ComPtr<IMAPISession> session = logon(user);
    ComPtr<IMsgStore> store = privateStore(session.get());
    ComPtr<IMAPIFolder> folder;
    LPSPropValue id = nullptr;
    ULONG cb = 0;
    LPENTRYID inboxId = nullptr;
    ULONG type = 0;
    // A zero tag means the inbox, which is looked up through the receive folder. Any other tag
    // names a store property whose binary value is the folder's entry identifier. Either way the
    // identifier's buffer is freed only after OpenEntry has used it.
    if (folderTag) {
      EXPECT_EQ(HrGetOneProp(store.get(), folderTag, &id), S_OK);
      EXPECT_EQ(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb),
                                 nullptr, MAPI_BEST_ACCESS, &type,
                                 reinterpret_cast<LPUNKNOWN*>(folder.put())),
                S_OK);
      MAPIFreeBuffer(id);
    } else {
      EXPECT_EQ(HrMAPIFindInbox(store.get(), &cb, &inboxId), S_OK);
      EXPECT_EQ(store->OpenEntry(cb, inboxId, nullptr, MAPI_BEST_ACCESS, &type,
                                 reinterpret_cast<LPUNKNOWN*>(folder.put())),
                S_OK);
      MAPIFreeBuffer(inboxId);
    }
    std::vector<Received> out;
    // The EXPECT checks above record a failure but do not leave the method, so a folder that did
    // not open has to be caught before it is used.
    if (!folder)
      return out;
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.put()), S_OK);
    for (const auto& row : allRows(contents.get(), {PR_ENTRYID})) {
      ComPtr<IMessage> message;
      EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(row[0].bytes.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<char*>(row[0].bytes.data())),
                                 nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(message.put())),
                S_OK);
      // The last two members start empty and are filled from the attachment and recipient tables
      // below.
      Received seen{textProp(message.get(), PR_SUBJECT), textProp(message.get(), PR_BODY),
                    textProp(message.get(), PR_MESSAGE_CLASS), {}, {}};
      ComPtr<IMAPITable> attachments;
      EXPECT_EQ(message->GetAttachmentTable(0, attachments.put()), S_OK);
      // OpenAttach takes the attachment number stored in the row, which need not equal the row's
      // position.
      for (const auto& a : allRows(attachments.get(), {PR_ATTACH_NUM})) {
        ComPtr<IAttach> attach;
        EXPECT_EQ(message->OpenAttach(static_cast<ULONG>(a[0].integer), nullptr, 0, attach.put()),
                  S_OK);
        ComPtr<IStream> data;
        EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                                       reinterpret_cast<LPUNKNOWN*>(data.put())),
                  S_OK);
        // Checked for every attachment read, so each test that receives one also verifies that its
        // shown name equals its file name.
        EXPECT_EQ(textProp(attach.get(), PR_DISPLAY_NAME), textProp(attach.get(), PR_ATTACH_FILENAME));
        seen.attachments.emplace_back(textProp(attach.get(), PR_ATTACH_FILENAME), readAll(data.get()));
      }
      ComPtr<IMAPITable> recipients;
      EXPECT_EQ(message->GetRecipientTable(0, recipients.put()), S_OK);
      for (const auto& r : allRows(recipients.get(), {PR_DISPLAY_NAME}))
        seen.recipientNames.push_back(platform::mapi::stringOf(r[0]));
      out.push_back(std::move(seen));
    }
    return out;
  }

  // `schedule`'s address list holds the entries of `aliases`.
  void addresses(CSchedule& schedule, std::initializer_list<const char*> aliases) {
    // Entries are appended in the order given, after those the schedule already holds.
    for (const char* alias : aliases)
      schedule.Addresses.push_back(addressOf(alias));
  }

  static constexpr const char* kRunLogText =
      "Compression results on completion:\nThe scan took 4 seconds\n";
  ComPtr<IMAPISession> service_;
  std::string runLog_;
};

// Result 0 stands for a partial run here, which must still send the log.
TEST_F(ResultMailTest, TheCompressionMailReachesEveryRecipientWithTheRunLogAttached) {
  CSchedule schedule;
  addresses(schedule, {"alice", "bob"});
  RunResults results;
  results.compressionStartTime = kStart;
  results.compressionResult = 0;
  results.runLogPath = runLog_;
  MailResults(service_.get(), true, false, results, schedule);

  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    auto inbox = folderOf(user);
    // This has to be an ASSERT, because the lines below index the first message.
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].subject, "Plim Compression Server Results");
    EXPECT_EQ(inbox[0].messageClass, "IPM.Note");
    EXPECT_EQ(inbox[0].body, ResultMailBody(true, false, results));
    EXPECT_NE(inbox[0].body.find(", partially completed - results attached\n"), std::string::npos);
    ASSERT_EQ(inbox[0].attachments.size(), 1u);
    // Only the last part of the path becomes the attachment's name, while the trace checked below
    // shows the full path.
    EXPECT_EQ(inbox[0].attachments[0].first, "compression.log");
    EXPECT_EQ(inbox[0].attachments[0].second, kRunLogText);
    // Both names appear in each copy, which shows one message addressed to two recipients and not
    // a separate mail for each.
    EXPECT_EQ(inbox[0].recipientNames, (std::vector<std::string>{"Alice Able", "Bob Baker"}));
  }
  EXPECT_TRUE(folderOf("svc", PR_IPM_OUTBOX_ENTRYID).empty());
  EXPECT_TRUE(folderOf("svc", PR_IPM_SENTMAIL_ENTRYID).empty()) << "deleted after submit";
  std::string trace = newTrace();
  EXPECT_NE(trace.find("MailResultsMAPI: subject 'Plim Compression Server Results' with 1 attachments"),
            std::string::npos);
  EXPECT_NE(trace.find("Adding recipient 'Bob Baker'"), std::string::npos);
  EXPECT_NE(trace.find("Attaching file '" + runLog_ + "'"), std::string::npos);
  EXPECT_NE(trace.find("SendMAPIMail returning 1"), std::string::npos);
}

TEST_F(ResultMailTest, TheDataCollectionMailCarriesNoAttachment) {
  CSchedule schedule;
  addresses(schedule, {"bob"});
  RunResults results;
  results.reportTime = kReport;
  // The log path is set on purpose: a mail for data collection alone must leave the file out even
  // when one is available.
  results.runLogPath = runLog_;
  results.dataCollectionStopped = true;
  MailResults(service_.get(), false, true, results, schedule);
  auto inbox = folderOf("bob");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].body.find(", aborted by service shutdown\n"), std::string::npos)
      << inbox[0].body;
  EXPECT_TRUE(inbox[0].attachments.empty());
  EXPECT_NE(newTrace().find("with no attachments"), std::string::npos);
}

TEST_F(ResultMailTest, ARecipientIsAddressedByItsStoredIdentifierNotByItsName) {
  CSchedule schedule;
  schedule.Addresses.push_back(addressOf("bob"));
  // The entry now has Bob's identifier under a name that belongs to another real mailbox, so the
  // inbox that receives the mail tells which of the two was used.
  schedule.Addresses.back()->SetName("alice"); // a name that would resolve elsewhere
  RunResults results;
  results.compressionResult = 1;
  MailResults(service_.get(), true, false, results, schedule);
  EXPECT_EQ(folderOf("bob").size(), 1u);
  EXPECT_TRUE(folderOf("alice").empty());
  EXPECT_TRUE(folderOf("bob")[0].attachments.empty()) << "no run log path, nothing attached";
}

TEST_F(ResultMailTest, NothingIsSentWithoutAddressesOrSession) {
  CSchedule empty;
  RunResults results;
  results.runLogPath = runLog_;
  MailResults(service_.get(), true, false, results, empty);
  EXPECT_NE(newTrace().find("MailResults no mail addresses specified"), std::string::npos);

  CSchedule schedule;
  addresses(schedule, {"bob"});
  // Calls the lower function directly to reach its own guards, with a valid address so that the
  // null session is the sole reason to stop. It returns 0 when nothing is sent.
  EXPECT_EQ(MailResultsMAPI(nullptr, schedule.Addresses, "s", "b", {}), 0);
  EXPECT_NE(newTrace().find("MailResultsMAPI called with NULL session, aborting"),
            std::string::npos);
  EXPECT_EQ(MailResultsMAPI(service_.get(), empty.Addresses, "s", "b", {}), 0);
  EXPECT_NE(newTrace().find("MailResultsMAPI no mail addresses specified, aborting"),
            std::string::npos);
  // Bob was the one address handed to any of these calls, so his inbox is the one that could have
  // received something.
  EXPECT_TRUE(folderOf("bob").empty());
}

TEST_F(ResultMailTest, AnUnreadableRunLogFailsTheWholeMailAndLeavesNothingInTheOutbox) {
  CSchedule schedule;
  addresses(schedule, {"bob"});
  // No file of this name is created in the test directory, so opening the attachment fails. The
  // mail is then given up as a whole and not sent without its log.
  EXPECT_EQ(MailResultsMAPI(service_.get(), schedule.Addresses, kResultMailSubject, "body",
                            {dir_.path() + "/missing.log"}),
            0);
  std::string trace = newTrace();
  EXPECT_NE(trace.find("MailResultsMAPI failed calling OpenStreamOnFile with error 0x"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("SendMAPIMail returning 0"), std::string::npos);
  EXPECT_TRUE(folderOf("bob").empty());
  // Checks the sender's side too: the abandoned message must not remain in the outbox.
  EXPECT_TRUE(folderOf("svc", PR_IPM_OUTBOX_ENTRYID).empty());
}

} // namespace
