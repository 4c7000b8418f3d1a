// gateway/sink/tests/Statistics_test.cpp - day nodes, their value, the purge and the CSV report

#include "gateway/sink/Statistics.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using gwtest::GatewayMachine;
using gwtest::kInstance;

constexpr std::int64_t kDay = 86400;
// 2009-07-28 12:00 UTC: noon, so that any time zone gives the same calendar day.
constexpr std::int64_t kNoon20090728 = 1248782400;

std::string node(const std::string &date) { return std::string(kStatisticsNodePrefix) + date; }

// Moves the shared clock and leaves it there, so a test's last call decides which day counts as
// today.
std::string dateAt(platform::ManualClock &clock, std::int64_t when) {
  clock.setUnixTime(when);
  return StatisticsDate();
}

// Binary mode keeps CR LF as it is in the file; text mode on Windows would fold it to LF and hide
// the line ends the report test counts.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StatisticsTest : public ::testing::Test {
protected:
  void SetUp() override {
    clock_.setUnixTime(kNoon20090728);
    platform::setClock(&clock_);
  }
  // Takes the clock out again while clock_ still exists; the global pointer would otherwise
  // outlive the fixture member it points to.
  void TearDown() override { platform::setClock(nullptr); }

  platform::ManualClock clock_;
  GatewayMachine machine_;
};

TEST(StatisticsValue, ParseTable) {
  // want is 0 for a full value and 1 for a corrupt one. The first entry is stored once a comma
  // ends its third number: "1,2,3,4" gives 1, 2, 3, while "1,2,3" leaves it at zero.
  struct Case {
    const char *value;
    int want;
    LONGLONG firstBefore, firstAfter;
    LONG firstCount;
  } cases[] = {
      {"0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", 0, 0, 0, 0},
      {"1,2,3,4", 1, 1, 2, 3}, // corrupt: only the first entry is set
      {"1,2,3", 1, 0, 0, 0},   // corrupt before the first entry is complete
      {"", 1, 0, 0, 0},
      {"5,6,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9,extra", 0, 5, 6, 7},
  };
  for (const Case &c : cases) {
    StatisticsTable table;
    EXPECT_EQ(ParseTheStatisticsString(c.value, table), c.want) << "value '" << c.value << "'";
    EXPECT_EQ(table.entries[0][0].bytesBefore, c.firstBefore) << "value '" << c.value << "'";
    EXPECT_EQ(table.entries[0][0].bytesAfter, c.firstAfter) << "value '" << c.value << "'";
    EXPECT_EQ(table.entries[0][0].count, c.firstCount) << "value '" << c.value << "'";
  }
  StatisticsTable last;
  ASSERT_EQ(ParseTheStatisticsString("5,6,7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9,extra", last), 0);
  // Values run by direction, action, then before, after and count: entry [1][2].count has index
  // (1*3+2)*3+2 = 17, the eighteenth.
  EXPECT_EQ(last.entries[1][2].count, 9) << "the eighteenth value ends at the next comma";
}

TEST(StatisticsValue, FormatRoundTrip) {
  StatisticsTable table;
  table.entries[kDirectionInbound][kActionCompress] = {3000, 1000, 2};
  EXPECT_EQ(FormatStatisticsString(table), "3000,1000,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  // Both sizes exceed 32 bits, so a narrower type anywhere in formatting or parsing would break
  // the round trip.
  table.entries[kDirectionOutbound][kActionNoAction] = {5000000000LL, 4999999999LL, 7};
  StatisticsTable back;
  ASSERT_EQ(ParseTheStatisticsString(FormatStatisticsString(table), back), 0);
  EXPECT_EQ(back.entries[1][2].bytesBefore, 5000000000LL) << "sizes are 64 bits";
  EXPECT_EQ(FormatStatisticsString(back), FormatStatisticsString(table));
}

TEST_F(StatisticsTest, WritesAddToTheDaysNode) {
  StatisticsTable counts;
  counts.entries[kDirectionInbound][kActionCompress] = {3000, 1000, 2};
  ASSERT_EQ(WriteOutQarvStatisticsData("090728", kInstance, counts), S_OK);
  EXPECT_EQ(machine_.node(node("090728")), "3000,1000,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  // counts still holds the first entry, so the second write adds it again: 3000 becomes 6000 and
  // the count 4. The new entry is outbound decompress, whose three values start at index 12.
  counts.entries[kDirectionOutbound][kActionDecompress] = {10, 20, 1};
  ASSERT_EQ(WriteOutQarvStatisticsData("090728", kInstance, counts), S_OK);
  EXPECT_EQ(machine_.node(node("090728")), "6000,2000,4,0,0,0,0,0,0,0,0,0,10,20,1,0,0,0");

  StatisticsTable read;
  ASSERT_EQ(CompareQarvProperties("090728", kInstance, read), S_OK);
  EXPECT_EQ(read.entries[0][0].count, 4);
  // A day without a node gives an error and also clears the table, which still held the counts of
  // 28 July from the read before.
  EXPECT_EQ(CompareQarvProperties("090727", kInstance, read),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(read.isZero());
  EXPECT_EQ(WriteOutQarvStatisticsData("090728", "", counts), E_INVALIDARG)
      << "no instance number, no metabase write";
}

TEST_F(StatisticsTest, NewDaysNodePurgesOnlyNodesOlderThanThirtyDays) {
  // 31, 30 and 29 days before 28 July are 27, 28 and 29 June. The limit is exclusive: the node
  // exactly 30 days old stays, and just 27 June goes.
  std::string d31 = dateAt(clock_, kNoon20090728 - 31 * kDay);
  std::string d30 = dateAt(clock_, kNoon20090728 - 30 * kDay);
  std::string d29 = dateAt(clock_, kNoon20090728 - 29 * kDay);
  std::string today = dateAt(clock_, kNoon20090728);
  for (const std::string &date : {d31, d30, d29})
    machine_.setNode(node(date), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  machine_.setNode("qarvUSN", "1"); // a neighbour that is never touched
  // This write creates today's node, and the purge runs with it; even a table of zeros is enough.
  ASSERT_EQ(WriteOutQarvStatisticsData(today, kInstance, StatisticsTable{}), S_OK);
  EXPECT_EQ(machine_.children(),
            (std::vector<std::string>{node(d30), node(d29), "qarvUSN", node(today)}));
}

TEST_F(StatisticsTest, ReportHeaderRowsAndFailures) {
  StatisticsTable counts;
  counts.entries[kDirectionInbound][kActionCompress] = {3000, 1000, 2};
  ASSERT_EQ(WriteOutQarvStatisticsData("090728", kInstance, counts), S_OK);
  machine_.setNode(node("090729"), "1,2,3,4"); // corrupt: the row still comes

  std::string path = machine_.root() + "/report.csv";
  ASSERT_EQ(GetQarvStatisticsData(path, kInstance), S_OK);
  std::string csv = readFile(path);
  const std::string header =
      "Date, In before com, In after com, Num in com,In before decom, In after decom, Num in "
      "decom,In before n/a, In after n/a, Num in n/a,Out before com, Out after com, Num out "
      "com,Out before decom, Out after decom, Num out decom,Out before n/a, Out after n/a, Num "
      "out n/a, Sum\r\n";
  ASSERT_EQ(csv.substr(0, header.size()), header);
  std::string rows = csv.substr(header.size());
  size_t first = rows.find("\r\n");
  ASSERT_NE(first, std::string::npos);
  std::string row = rows.substr(0, first);
  // The stored date 090728 is turned round to day/month/year, and the fields are quoted.
  EXPECT_EQ(row.substr(0, 28), "\"28/07/09\",\"3000\",\"1000\",\"2\"");
  EXPECT_EQ(std::count(row.begin(), row.end(), ','), 19) << "20 fields: " << row;
  std::string second = rows.substr(first + 2);
  // The fourth value of "1,2,3,4" belongs to an entry that was not completed, so the row shows 0
  // in its place.
  EXPECT_EQ(second.substr(0, 25), "\"29/07/09\",\"1\",\"2\",\"3\",\"0");
  EXPECT_EQ(second.substr(second.size() - 2), "\r\n");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\r'), 3) << "every line ends in CR LF";

  // The check value is the same function of the values on every row.
  std::string again = machine_.root() + "/again.csv";
  ASSERT_EQ(GetQarvStatisticsData(again, kInstance), S_OK);
  EXPECT_EQ(readFile(again), csv);

  EXPECT_EQ(GetQarvStatisticsData(machine_.root() + "/missing/report.csv", kInstance),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(machine_.root() + "/missing"));
}

// Opens of statistics nodes fail while `g_refuse` is set.
std::atomic<bool> g_refuse{false};
// Only paths containing the statistics prefix are refused, so other opens behave normally and the
// flag can be turned on and off in the middle of a test.
HRESULT refusingOpen(LPCWSTR path, REFIID riid, void **object) {
  std::string text = platform::com::wideToUtf8(path);
  if (g_refuse.load() && text.find(kStatisticsNodePrefix) != std::string::npos)
    return E_ACCESSDENIED;
  return ADsGetObject(path, riid, object);
}

TEST_F(StatisticsTest, FailedWriteKeepsCountsForTheirDay) {
  SetGatewayADsGetObject(&refusingOpen);
  GatewayStatistics statistics;
  std::string day1 = StatisticsDate();
  statistics.Count(kDirectionOutbound, kActionCompress, 5000, 1000);
  g_refuse = true;
  EXPECT_EQ(statistics.Flush(kInstance), E_ACCESSDENIED);
  EXPECT_EQ(statistics.PendingFor(day1).entries[1][0].count, 1);

  // The clock passes midnight with counts still unsaved, so one object now holds tables for two
  // days.
  clock_.setUnixTime(kNoon20090728 + kDay);
  std::string day2 = StatisticsDate();
  ASSERT_NE(day1, day2);
  statistics.Count(kDirectionInbound, kActionNoAction, 700, 700);
  EXPECT_EQ(statistics.Flush(kInstance, {day1}), E_ACCESSDENIED);

  g_refuse = false;
  ASSERT_EQ(statistics.Flush(kInstance), S_OK);
  // Each day's counts land in their own node: outbound compress starts at index 9, inbound no
  // action at index 6.
  EXPECT_EQ(machine_.node(node(day1)), "0,0,0,0,0,0,0,0,0,5000,1000,1,0,0,0,0,0,0");
  EXPECT_EQ(machine_.node(node(day2)), "0,0,0,0,0,0,700,700,1,0,0,0,0,0,0,0,0,0");
  StatisticsTable secondDay;
  ASSERT_EQ(CompareQarvProperties(day2, kInstance, secondDay), S_OK);
  EXPECT_EQ(secondDay.entries[kDirectionInbound][kActionNoAction].count, 1);
  EXPECT_EQ(secondDay.entries[kDirectionOutbound][kActionCompress].count, 0)
      << "the first day's counts never move to the second day";
  // Saved counts have to be dropped, or the next flush would add them to the node a second time.
  EXPECT_TRUE(statistics.PendingFor(day1).isZero());
}

// Each flush adds to what the node already holds instead of replacing it: 100+50+50 = 200 before,
// 300+60+60 = 420 after, count 3.
TEST_F(StatisticsTest, TwoCountersOnOneInstanceAddUp) {
  GatewayStatistics first, second;
  first.Count(kDirectionInbound, kActionDecompress, 100, 300);
  second.Count(kDirectionInbound, kActionDecompress, 50, 60);
  second.Count(kDirectionInbound, kActionDecompress, 50, 60);
  ASSERT_EQ(first.Flush(kInstance), S_OK);
  ASSERT_EQ(second.Flush(kInstance), S_OK);
  EXPECT_EQ(machine_.node(node("090728")), "0,0,0,200,420,3,0,0,0,0,0,0,0,0,0,0,0,0");
}

} // namespace
