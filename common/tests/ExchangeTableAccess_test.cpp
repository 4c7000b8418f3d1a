// common/tests/ExchangeTableAccess_test.cpp - a table read in batches and row by row

#include "common/ExchangeTableAccess.h"

#include "mapi_fixture.h"
#include "platform/mapi/mapi_fault.h"

namespace {

using platform::com::ComPtr;

// Reads a contents table of 250 messages through a table reader, in batches and one row at a time.
// A batch or a single row replaces what was loaded before, and rows are addressed by their index
// within it, not by their place in the table. Faults injected into calls of the table show that a
// reader whose columns, seek or count failed hands out no rows. The row limit and the faults are
// shared state of the platform, so they are cleared after each test.
class ExchangeTableAccessTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    auto folder = builder_->folder("alice", "Top of Information Store/Inbox");
    ASSERT_TRUE(folder.ok());
    // The subject carries the number, so a row read by position can be checked: row 7 must be
    // message 7.
    for (int i = 0; i < 250; ++i) {
      platform::mapi::MessageLayout m;
      m.subject = "message " + std::to_string(i);
      ASSERT_TRUE(builder_->addMessage(folder.value(), m).ok());
    }
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    ASSERT_EQ(HrMAPIFindInbox(store_.get(), &cb, &id), S_OK);
    ULONG type = 0;
    ASSERT_EQ(store_->OpenEntry(cb, id, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(inbox_.put())),
              S_OK);
    MAPIFreeBuffer(id);
  }
  // Clears the row limit and the faults first, because injectFault in the last test leaves its
  // fault in force and nothing else there removes it.
  void TearDown() override {
    platform::mapi::setQueryRowsLimit(0);
    platform::mapi::clearFaults();
    inbox_.reset();
    store_.reset();
    session_.reset();
    MapiFixture::TearDown();
  }

  // The column order fixes the indexes used below: 0 is the entry id, 1 the subject.
  ComPtr<IMAPITable> contents() {
    ComPtr<IMAPITable> table;
    EXPECT_EQ(inbox_->GetContentsTable(0, table.put()), S_OK);
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
    EXPECT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    return table;
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> inbox_;
};

TEST_F(ExchangeTableAccessTest, TwoHundredFiftyRowsInThreeBatchesOfAtMostAHundred) {
  platform::mapi::setQueryRowsLimit(100);
  ComPtr<IMAPITable> table = contents();
  ExchangeTableAccess access(table.get());
  EXPECT_EQ(access.GetLoadedRowCount(), 250u) << "the row count before a batch";
  std::vector<ULONG> batches;
  int seen = 0;
  // The guard ends the loop after ten batches should LoadNextRows keep returning true; three are
  // expected.
  for (int guard = 0; guard < 10 && access.LoadNextRows(); ++guard) {
    batches.push_back(access.GetLoadedRowCount());
    for (ULONG row = 0; row < access.GetLoadedRowCount(); ++row) {
      ExchangeEntryId id;
      EXPECT_TRUE(access.GetEntryId(row, id));
      EXPECT_EQ(access.GetPropCount(row), 2u);
      ++seen;
    }
  }
  EXPECT_EQ(batches, (std::vector<ULONG>{100, 100, 50}));
  EXPECT_EQ(seen, 250);
  EXPECT_FALSE(access.LoadNextRows()) << "a fourth batch";
  EXPECT_EQ(access.GetProps(500), nullptr);
}

TEST_F(ExchangeTableAccessTest, ColumnsGivenWithTheTable) {
  ComPtr<IMAPITable> table;
  ASSERT_EQ(inbox_->GetContentsTable(0, table.put()), S_OK);
  SizedSPropTagArray(1, subjectOnly) = {1, {PR_SUBJECT}};
  {
    ExchangeTableAccess access(table.get(), reinterpret_cast<LPSPropTagArray>(&subjectOnly));
    // Row 4 of the table becomes row 0 of the loaded rows.
    ASSERT_TRUE(access.LoadRow(4));
    ASSERT_EQ(access.GetPropCount(0), 1u) << "only the column asked for";
    EXPECT_EQ(access.GetProps(0)[0].ulPropTag, PR_SUBJECT);
    EXPECT_STREQ(access.GetProps(0)[0].Value.lpszA, "message 4");
    EXPECT_EQ(access.GetReadResult(), S_OK);
  }
  newTrace();
  platform::mapi::FaultScope refused({"IMAPITable", "SetColumns", MAPI_E_CALL_FAILED, 0, 1});
  ExchangeTableAccess access(table.get(), reinterpret_cast<LPSPropTagArray>(&subjectOnly));
  EXPECT_FALSE(access.LoadNextRows()) << "rows of the old columns are not read as the new";
  EXPECT_EQ(access.GetReadResult(), MAPI_E_CALL_FAILED);
  // 80004005 is MAPI_E_CALL_FAILED in hex, the code given to the fault.
  EXPECT_NE(newTrace().find("ETA:ETA SetColumns error 80004005"), std::string::npos);
}

TEST_F(ExchangeTableAccessTest, SingleRowsAndAnUnreadableRowCount) {
  ComPtr<IMAPITable> table = contents();
  {
    ExchangeTableAccess access(table.get());
    ASSERT_TRUE(access.LoadRow(7));
    ASSERT_EQ(access.GetLoadedRowCount(), 1u);
    LPSPropValue props = access.GetProps(0);
    ASSERT_NE(props, nullptr);
    EXPECT_STREQ(props[1].Value.lpszA, "message 7");
    SString name;
    EXPECT_FALSE(access.GetDisplayName(0, name)) << "no PR_DISPLAY_NAME column";
  }
  {
    // The seek of LoadRow fails (the reader's own first seek passes): no row at all,
    // never the row the cursor happens to be on.
    ExchangeTableAccess access(table.get());
    ASSERT_TRUE(access.LoadRow(3));
    newTrace();
    // Set up only after row 3 is loaded, so that there is an earlier row that could wrongly be
    // handed out.
    platform::mapi::FaultScope seek({"IMAPITable", "SeekRow", MAPI_E_CALL_FAILED, 0, 1});
    EXPECT_FALSE(access.LoadRow(7));
    EXPECT_EQ(access.GetProps(0), nullptr) << "the earlier row is not handed out as row 7";
    EXPECT_NE(newTrace().find("ETA:LoadRow SeekRow error 80004005"), std::string::npos);
  }
  {
    ExchangeTableAccess access(table.get());
    EXPECT_FALSE(access.LoadRow(250)) << "one past the last row";
    EXPECT_EQ(access.GetProps(0), nullptr);
    // Row indexes start at 0, so 249 is the last; the reader still works after the failed load.
    ASSERT_TRUE(access.LoadRow(249));
    EXPECT_STREQ(access.GetProps(0)[1].Value.lpszA, "message 249");
  }
  newTrace();
  // In force before the reader exists, so the first count it asks for already fails.
  platform::mapi::injectFault({"IMAPITable", "GetRowCount", MAPI_E_CALL_FAILED, 0, -1});
  ExchangeTableAccess broken(table.get());
  EXPECT_FALSE(broken.LoadNextRows()) << "no batch";
  EXPECT_EQ(broken.GetLoadedRowCount(), 0u);
  EXPECT_NE(newTrace().find("ETA:ETA GetRowCount error 80004005"), std::string::npos);
}

} // namespace
