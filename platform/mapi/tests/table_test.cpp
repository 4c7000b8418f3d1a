// platform/mapi/tests/table_test.cpp - columns, batches, position, bookmarks, restrict, sort

#include "mapi_test_support.h"

#include "platform/mapi/store_impl.h"
#include "platform/mapi/table_impl.h"

namespace platform::mapi::testing {
namespace {

// Checks MAPI tables first over fixed rows built in memory, then over a real folder's contents
// table. The rows made here are numbered from 0, their names count down and only odd rows have a
// subject: with 6 rows, row 0 is "name 6" without a subject and row 5 is "name 1" with "odd".
// Opposite orders make a sort visible, and the gaps give the missing-value and restriction tests
// something to find. The reading loops call QueryRows until it returns no rows, relying on the
// table to keep its position between calls.
ComPtr<IMAPITable> numbersTable(int rows) {
  std::vector<RowValues> values;
  for (int i = 0; i < rows; ++i) {
    RowValues row;
    putValue(row, makeLong(PR_ATTACH_NUM, i));
    putValue(row, makeString(PR_DISPLAY_NAME, "name " + std::to_string(rows - i)));
    if (i % 2)
      putValue(row, makeString(PR_SUBJECT, "odd"));
    values.push_back(std::move(row));
  }
  ComPtr<IMAPITable> table;
  EXPECT_EQ(createTable(std::make_unique<FixedRowSource>(
                            std::vector<ULONG>{PR_ATTACH_NUM, PR_DISPLAY_NAME}, std::move(values)),
                        table.put()),
            S_OK);
  return table;
}

// Sets the limit on rows per QueryRows call for one scope. The destructor puts back 0, meaning no
// limit set, even when a failed ASSERT leaves the test early, so later tests are not affected.
struct LimitGuard {
  explicit LimitGuard(ULONG limit) { setQueryRowsLimit(limit); }
  ~LimitGuard() { setQueryRowsLimit(0); }
};

TEST(Table, QueryRowsReadsInBatchesUnderTheLimit) {
  LimitGuard limit(100);
  ComPtr<IMAPITable> table = numbersTable(250);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 250u);
  std::vector<ULONG> batches;
  LONG next = 0;
  // Four calls are expected, for 100, 100, 50 and 0 rows. The bound of 10 ends the test if the
  // table never reports its end.
  for (int guard = 0; guard < 10; ++guard) {
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(250, 0, &rows), S_OK);
    ULONG got = rows->cRows;
    // The counter next runs on across batches, so a row skipped or repeated at a batch boundary
    // shows up as a wrong number.
    for (ULONG i = 0; i < got; ++i)
      EXPECT_EQ(rows->aRow[i].lpProps[0].Value.l, next++);
    // The empty last set is allocated too, so it is freed before the loop ends.
    FreeProws(rows);
    if (got == 0)
      break;
    batches.push_back(got);
  }
  EXPECT_EQ(batches, (std::vector<ULONG>{100, 100, 50}));
  // HrQueryAllRows reads them all, batch after batch.
  LPSRowSet all = nullptr;
  ASSERT_EQ(HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &all), S_OK);
  EXPECT_EQ(all->cRows, 250u);
  FreeProws(all);
  // With 250 rows and a maximum of 200, the call fails instead of returning the first 200.
  EXPECT_EQ(HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 200, &all), MAPI_E_TABLE_TOO_BIG);
}

// Without a limit set, a request for a whole large table is answered a provider's batch
// at a time: a walk over a large folder never holds all its rows at once.
TEST(Table, ALargeTableIsReadInTheProvidersBatches) {
  // Two full batches and a remainder of 7, so the last batch is checked to be short rather than
  // padded or dropped.
  const ULONG total = kQueryRowsBatch * 2 + 7;
  ComPtr<IMAPITable> table = numbersTable(static_cast<int>(total));
  std::vector<ULONG> batches;
  LONG next = 0;
  for (int guard = 0; guard < 10; ++guard) {
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(static_cast<LONG>(total), 0, &rows), S_OK);
    ULONG got = rows->cRows;
    for (ULONG i = 0; i < got; ++i)
      EXPECT_EQ(rows->aRow[i].lpProps[0].Value.l, next++);
    FreeProws(rows);
    if (got == 0)
      break;
    batches.push_back(got);
  }
  EXPECT_EQ(batches, (std::vector<ULONG>{kQueryRowsBatch, kQueryRowsBatch, 7}));
}

TEST(Table, ColumnsPositionAndBookmarks) {
  ComPtr<IMAPITable> table = numbersTable(10);
  // The requested order decides the place in lpProps: subject at 0, name at 1. Asking for the name
  // with an unspecified type leaves the type to the table.
  SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT, CHANGE_PROP_TYPE(PR_DISPLAY_NAME, PT_UNSPECIFIED)}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  LONG sought = 0;
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 4, &sought), S_OK);
  EXPECT_EQ(sought, 4);
  BOOKMARK mark = 0;
  ASSERT_EQ(table->CreateBookmark(&mark), S_OK);
  LPSRowSet rows = nullptr;
  // TBL_NOADVANCE leaves the position on row 4. The column the row lacks keeps its slot, with an
  // error type in its tag, so indexes stay the same for every row.
  ASSERT_EQ(table->QueryRows(1, TBL_NOADVANCE, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, CHANGE_PROP_TYPE(PR_SUBJECT, PT_ERROR))
      << "row 4 has no subject";
  EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, PR_DISPLAY_NAME) << "stored type";
  FreeProws(rows);
  // From the end of 10 rows only 10 steps back are possible, so the count reported is -10, not
  // -100.
  ASSERT_EQ(table->SeekRow(BOOKMARK_END, -100, &sought), S_OK);
  EXPECT_EQ(sought, -10) << "stops at the beginning";
  // The bookmark still marks row 4 after the seek to the end; one row further gives the position 5
  // checked below.
  ASSERT_EQ(table->SeekRow(mark, 1, &sought), S_OK);
  ULONG row = 0, num = 0, den = 0;
  ASSERT_EQ(table->QueryPosition(&row, &num, &den), S_OK);
  EXPECT_EQ(row, 5u);
  ASSERT_EQ(table->FreeBookmark(mark), S_OK);
  EXPECT_EQ(table->SeekRow(mark, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
  // Backwards from the end.
  ASSERT_EQ(table->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
  // A negative count reads backwards: from the end come rows 9, 8 and 7, and row 9 is named "name
  // 1" because 10 - 9 = 1.
  ASSERT_EQ(table->QueryRows(-3, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 3u);
  EXPECT_STREQ(rows->aRow[0].lpProps[1].Value.lpszA, "name 1") << "nearest row first";
  FreeProws(rows);
  EXPECT_EQ(table->SetColumns(nullptr, 0), MAPI_E_INVALID_PARAMETER);
}

TEST(Table, RestrictSortAndFind) {
  ComPtr<IMAPITable> table = numbersTable(6);
  SPropValue odd{PR_SUBJECT, 0, {}};
  odd.Value.lpszA = const_cast<LPSTR>("odd");
  SRestriction restriction{};
  restriction.rt = RES_PROPERTY;
  // Subject is not among the table's own columns, yet a restriction can test it. Rows 1, 3 and 5
  // match.
  restriction.res.resProperty = {RELOP_EQ, PR_SUBJECT, &odd};
  ASSERT_EQ(table->Restrict(&restriction, 0), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 3u);
  SizedSSortOrderSet(1, order) = {1, 0, 0, {{PR_DISPLAY_NAME, TABLE_SORT_ASCEND}}};
  ASSERT_EQ(table->SortTable(reinterpret_cast<LPSSortOrderSet>(&order), 0), S_OK);
  LPSRowSet rows = nullptr;
  ASSERT_EQ(table->QueryRows(10, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 3u);
  // The matching rows are named "name 5", "name 3" and "name 1", so sorting by name turns the
  // numbers 1, 3, 5 into 5, 3, 1.
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 5) << "name 1 first";
  EXPECT_EQ(rows->aRow[2].lpProps[0].Value.l, 1);
  FreeProws(rows);
  // A null restriction lifts the filter and brings all six rows back.
  ASSERT_EQ(table->Restrict(nullptr, 0), S_OK);
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 6u);
  SPropValue name{PR_DISPLAY_NAME, 0, {}};
  name.Value.lpszA = const_cast<LPSTR>("NAME 4");
  SRestriction find{};
  find.rt = RES_CONTENT;
  find.res.resContent = {FL_FULLSTRING | FL_IGNORECASE, PR_DISPLAY_NAME, &name};
  // FindRow leaves the table positioned on the match, so the QueryRows that follows reads the
  // found row.
  ASSERT_EQ(table->FindRow(&find, BOOKMARK_BEGINNING, 0), S_OK);
  ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
  EXPECT_STREQ(rows->aRow[0].lpProps[1].Value.lpszA, "name 4");
  FreeProws(rows);
  find.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
  EXPECT_EQ(table->FindRow(&find, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND) << "case kept";
}

class ContentsTableTest : public OrgFixture {};

TEST_F(ContentsTableTest, AFolderOfManyMessagesIsReadInBatches) {
  auto folder = builder_->folder("alice", "Top of Information Store/Inbox");
  ASSERT_TRUE(folder.ok());
  for (int i = 0; i < 250; ++i) {
    MessageLayout m;
    m.subject = "m" + std::to_string(i);
    // Every third message is unread, starting with 0: 0, 3, ... 249 makes 84 of 250.
    m.read = i % 3 != 0;
    ASSERT_TRUE(builder_->addMessage(folder.value(), m).ok());
  }
  LimitGuard limit(100);
  ComPtr<IMAPISession> session = logon("alice");
  // The store pointer is a temporary that is released at the end of this line; the folder has to
  // go on working without it.
  ComPtr<IMAPIFolder> in = inbox(privateStore(session.get()).get());
  ComPtr<IMAPITable> table;
  ASSERT_EQ(in->GetContentsTable(0, table.put()), S_OK);
  SizedSPropTagArray(3, columns) = {3, {PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_FLAGS}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  int total = 0, batches = 0;
  for (int guard = 0; guard < 10; ++guard) {
    LPSRowSet rows = nullptr;
    // Asks for far more than there is, so the limit of 100 alone sets the batch size: 100, 100 and
    // 50 make 3 batches.
    ASSERT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
    ULONG got = rows->cRows;
    for (ULONG i = 0; i < got; ++i)
      EXPECT_EQ(rows->aRow[i].lpProps[1].ulPropTag, PR_SUBJECT);
    FreeProws(rows);
    if (!got)
      break;
    total += static_cast<int>(got);
    ++batches;
  }
  EXPECT_EQ(total, 250);
  EXPECT_EQ(batches, 3);
  LONG unread = longProp(in.get(), PR_CONTENT_UNREAD);
  EXPECT_EQ(unread, 84);
  EXPECT_EQ(longProp(in.get(), PR_CONTENT_COUNT), 250);
  // Unread ones by a bit-mask restriction.
  SRestriction res{};
  res.rt = RES_BITMASK;
  // BMR_EQZ keeps the rows whose flags have the read bit clear. It must find the same 84 that the
  // folder's unread counter gives.
  res.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_READ};
  ASSERT_EQ(table->Restrict(&res, 0), S_OK);
  ULONG count = 0;
  ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
  EXPECT_EQ(count, 84u);
}

} // namespace
} // namespace platform::mapi::testing
