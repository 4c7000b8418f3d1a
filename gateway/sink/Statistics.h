// gateway/sink/Statistics.h - the gateway's daily statistics: counters, day nodes, CSV export
//
// Per direction (0 inbound, 1 outbound) and per action (0 compress, 1 decompress,
// 2 no action) the sink counts the messages it handled and their content sizes before
// and after. Counts are kept per day in memory and added to that day's node
// ("QarvStatistics" + "%y%m%d", local date) in one metabase transaction: the node is
// read, the day's new counts added and the sum written, so several sink objects on one
// virtual server add up, and a failed write keeps the counts for their own day until a
// later write succeeds. Nodes older than 30 days go when a new day's node is made.
// Node value: 18 decimal integers joined by ",": for inbound then outbound, for
// compress, decompress, no action: bytes before, bytes after, count.
// Failures: metabase HRESULTs, each traced with the node and the code; the CSV export
//   fails with the file's Win32 code when the file cannot be written.
// Locking: GatewayStatistics' lock guards its pending counts only; no metabase call is
//   made under it, and it is never held with the sink's other locks.
#pragma once

#include "platform/base/types.h"
#include "platform/win/sync.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int kDirectionInbound = 0;
inline constexpr int kDirectionOutbound = 1;
inline constexpr int kStatisticsDirections = 2;
inline constexpr int kStatisticsActions = 3;

struct StatisticsEntry {
  LONGLONG bytesBefore = 0;
  LONGLONG bytesAfter = 0;
  LONG count = 0;
};

struct StatisticsTable {
  StatisticsEntry entries[kStatisticsDirections][kStatisticsActions];

  bool isZero() const;
  // Adds every entry of `other` (sizes and counts saturate instead of wrapping).
  void add(const StatisticsTable &other);
};

// The node value of a table.
std::string FormatStatisticsString(const StatisticsTable &table);

// 0 when `value` held all 18 numbers; 1 when it is empty or corrupt (the entries read
// completely before the fault stay in `table`).
int ParseTheStatisticsString(std::string_view value, StatisticsTable &table);

// The local date now as "%y%m%d".
std::string StatisticsDate();

// Reads one statistics node's value.
HRESULT GetADStatisticsObject(const std::string &machine, const std::string &instance,
                              const std::string &node, std::string &value);

// Zeroes `table`, then fills it from the day's node when there is one (its open's
// failure is returned when not).
HRESULT CompareQarvProperties(const std::string &date, const std::string &instance,
                              StatisticsTable &table);

// The names of the instance's statistics nodes joined by ",".
HRESULT GetListOfProperties(const std::string &instance, std::string &list);

// Deletes the instance's statistics nodes dated more than 30 days before today.
HRESULT CheckAgeOfStatisticsProperties(const std::string &instance);

// Adds `counts` to the node of `date` in one transaction, creating the node (and
// purging old ones) when it is missing. Blocks while another writer holds the metabase.
HRESULT WriteOutQarvStatisticsData(const std::string &date, const std::string &instance,
                                   const StatisticsTable &counts);

// Writes the CSV report of this computer's virtual server `instance` to `path`: the
// header, then one row per day node, each line ending in CR LF.
HRESULT GetQarvStatisticsData(const std::string &path, const std::string &instance);

// The counts of one sink object not yet written to the metabase, by day.
class GatewayStatistics {
public:
  GatewayStatistics();
  ~GatewayStatistics();
  GatewayStatistics(const GatewayStatistics &) = delete;
  GatewayStatistics &operator=(const GatewayStatistics &) = delete;

  // Counts one message on the local day now. The caller maps an undetermined action
  // to no action; a direction or action outside the table is ignored.
  void Count(int direction, int action, LONGLONG bytesBefore, LONGLONG bytesAfter);

  // Writes the pending counts of each day to its node. Days whose counts are zero are
  // written only when listed in `alsoWrite` (a day that ended, or today at shutdown),
  // so that such a day still gets its node. Counts whose write failed stay pending
  // for their day. Returns the first failure.
  HRESULT Flush(const std::string &instance, const std::vector<std::string> &alsoWrite = {});

  // The pending counts of `day` (zero when none).
  StatisticsTable PendingFor(const std::string &day);

private:
  CRITICAL_SECTION lock_;
  std::map<std::string, StatisticsTable> pending_; // guarded by lock_
};

// How long the statistics thread waits between its checks (ms); 60000 unless a test
// shortens it. Process-wide.
DWORD StatisticsWakeInterval();
void SetStatisticsWakeInterval(DWORD milliseconds);
