// gateway/sink/Statistics.cpp - day nodes, their value, the 30-day purge and the CSV report
//
// Divisions: the table and its value; metabase reads and enumeration; writing a day;
// the CSV report; pending counts of a sink object.

#include "gateway/sink/Statistics.h"

#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/MetabaseSettings.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/time.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <vector>

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

namespace {

// Collects message counts per local day in memory and folds them into one metabase node per day.
// Count adds to a map under a lock; Flush swaps that map out and passes each day to
// WriteOutQarvStatisticsData, which reads the stored value, adds the new counts and writes the sum
// back inside one transaction. Days that could not be written return to the map. Making a new
// day's node is also what starts the purge of old ones. The CSV export takes the opposite path: it
// lists the nodes, parses each value and writes a row for it.
constexpr char kTraceEmpty[] = "ParseTheStatisticsString::TodaysValues metabse string is empty.";
constexpr char kTraceCorrupt[] =
    "ParseTheStatisticsString::TodaysValues metabse string is corrupt.";
constexpr char kTraceOpenFailed[] = "GetADStatisticsObject::ADsGetObject() for %s failed %x";
constexpr char kTraceGetFailed[] = "GetADStatisticsObject::Get() for %s failed %x";
constexpr char kTraceNodeExists[] = "CompareQarvProperties::%s exists";
constexpr char kTraceContainerFailed[] = "%s::ADsGetObject(IID_IADsContainer) for %s failed %x";
constexpr char kTraceEnumFailed[] = "%s::get__NewEnum() failed %x";
constexpr char kTraceNextFailed[] = "%s::Next() failed %x";
constexpr char kTraceChildFailed[] = "%s::QueryInterface(IID_IADs) failed %x";
constexpr char kTraceNameFailed[] = "%s::get_Name() failed %x";
constexpr char kTraceDeleted[] = "CheckAgeOfStatisticsProperties::Deleted %s from the MB";
constexpr char kTraceDeleteFailed[] = "CheckAgeOfStatisticsProperties::Delete() for %s failed %x";
constexpr char kTracePurgeFailed[] = "WriteOutQarvStatisticsData::CheckAgeOfStatisticsProperties() "
                                     "failed %x";
constexpr char kTraceWriteStep[] = "WriteOutQarvStatisticsData::%s for %s failed %x";
constexpr char kTraceWritten[] = "WriteOutQarvStatisticsData::%s = %s";
constexpr char kTraceNoInstance[] = "%s: no SMTP virtual-server number; nothing written";
constexpr char kTraceFileFailed[] = "GetQarvStatisticsData: cannot write '%s', error %u";
constexpr char kTraceListFailed[] = "GetQarvStatisticsData::GetListOfProperties() failed %x";
constexpr char kTraceListEmpty[] = "GetQarvStatisticsData: no statistics nodes for instance %s";
constexpr char kTraceSkipNode[] = "GetQarvStatisticsData: %s skipped, error %x";
constexpr char kTraceFlushFailed[] = "GatewayStatistics::Flush: the counts of %s stay pending, %x";

// The columns must stay in the order in which reportRow writes them: the date, nine inbound
// values, nine outbound values and the check value, 20 in all.
constexpr char kCsvHeader[] =
    "Date, In before com, In after com, Num in com,In before decom, In after decom, Num in "
    "decom,In before n/a, In after n/a, Num in n/a,Out before com, Out after com, Num out "
    "com,Out before decom, Out after decom, Num out decom,Out before n/a, Out after n/a, Num out "
    "n/a, Sum\r\n";

// 30 days x 86400 seconds are 2592000 seconds, scaled to ticks so that the result can be
// subtracted from a FILETIME value.
constexpr std::uint64_t kThirtyDays = 2592000ULL * platform::kTicksPerSecond;
constexpr size_t kDateLength = 6;
// The one open failure that addToDay takes to mean that the day has no node yet.
constexpr HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);

// Atomic because it is shared by the whole process and no lock guards it.
std::atomic<DWORD> g_wakeInterval{60000};

// ---------------------------------------------------------------------------------------
// The table and its value

LONGLONG saturatingAdd(LONGLONG a, LONGLONG b) {
  LONGLONG sum = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<LONGLONG>::max() : std::numeric_limits<LONGLONG>::min();
  return sum;
}

// Message counts are 32 bits wide and saturate at the limits of LONG; the argument type selects
// this overload in StatisticsTable::add.
LONG saturatingAdd(LONG a, LONG b) {
  LONG sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<LONG>::max() : std::numeric_limits<LONG>::min();
  return sum;
}

// The leading number of `text` the way _atoi64 reads it (0 when there is none).
LONGLONG leadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    ++i;
  LONGLONG value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once capped, the value overflows again at the next digit and is capped again, so a longer
    // number stays at the maximum. Negating that maximum at the end cannot overflow.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, text[i] - '0', &value))
      value = std::numeric_limits<LONGLONG>::max();
  }
  return negative ? -value : value;
}

// Narrows a parsed 64-bit number by clamping, since a plain cast could turn a large stored count
// into a small or negative one.
LONG toCount(LONGLONG value) {
  if (value > std::numeric_limits<LONG>::max())
    return std::numeric_limits<LONG>::max();
  if (value < std::numeric_limits<LONG>::min())
    return std::numeric_limits<LONG>::min();
  return static_cast<LONG>(value);
}

// The report's check value: each of the 18 values weighted by its column number.
LONGLONG checkValue(const StatisticsTable &table) {
  // Unsigned arithmetic makes the wrap well defined, which signed overflow would not be. The
  // weights run from 1 to 18 in column order: if the first entry is 1000, 400, 1 and the rest are
  // zero, the sum is 1 x 1000 + 2 x 400 + 3 x 1 = 1803.
  std::uint64_t sum = 0;
  std::uint64_t weight = 1;
  for (const auto &direction : table.entries)
    for (const StatisticsEntry &entry : direction) {
      sum += weight++ * static_cast<std::uint64_t>(entry.bytesBefore);
      sum += weight++ * static_cast<std::uint64_t>(entry.bytesAfter);
      sum += weight++ * static_cast<std::uint64_t>(static_cast<std::int64_t>(entry.count));
    }
  return static_cast<LONGLONG>(sum); // wraps as the 64-bit sum of the original does
}

std::string machineName() { return platform::win::computerName(); }

bool isStatisticsNode(std::string_view name) {
  constexpr std::string_view prefix = kStatisticsNodePrefix;
  return name.size() >= prefix.size() && platform::iequals(name.substr(0, prefix.size()), prefix);
}

// Tests for six digits only, not for a real month or day. That is enough for the comparison in the
// purge and for slicing the text in reportRow.
bool isDate(std::string_view text) {
  if (text.size() != kDateLength)
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// Two digits per part keep the width fixed, so that 5 March 2024 gives "240305" and comparing two
// such strings within one century compares their dates.
std::string formatDate(const SYSTEMTIME &time) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u%02u%02u", static_cast<unsigned>(time.wYear % 100),
                static_cast<unsigned>(time.wMonth), static_cast<unsigned>(time.wDay));
  return text;
}

// ---------------------------------------------------------------------------------------
// Metabase reads and enumeration

HRESULT openContainer(const char *caller, const std::string &instance,
                      ComPtr<IADsContainer> &container) {
  std::string path = InstancePath(machineName(), instance);
  HRESULT hr = GatewayADsGetObject(path, IID_IADsContainer, container.putVoid());
  if (FAILED(hr))
    Trace(1, kTraceContainerFailed, caller, path.c_str(), static_cast<unsigned>(hr));
  return hr;
}

// The names of the container's children whose names begin with the statistics prefix.
HRESULT statisticsNodeNames(const char *caller, IADsContainer *container,
                            std::vector<std::string> &names) {
  ComPtr<IUnknown> unknown;
  HRESULT hr = container->get__NewEnum(unknown.put());
  ComPtr<IEnumVARIANT> enumerator;
  if (SUCCEEDED(hr))
    hr = unknown.as(enumerator);
  if (FAILED(hr)) {
    Trace(1, kTraceEnumFailed, caller, static_cast<unsigned>(hr));
    return hr;
  }
  for (;;) {
    Variant item;
    ULONG fetched = 0;
    // At the end Next gives S_FALSE, which is not a failure code, so the end of the children is
    // recognised by the fetched count instead.
    hr = enumerator->Next(1, &item, &fetched);
    if (FAILED(hr)) {
      Trace(1, kTraceNextFailed, caller, static_cast<unsigned>(hr));
      return hr;
    }
    if (fetched == 0)
      return S_OK;
    ComPtr<IADs> child;
    // The dispatch pointer shares a union with other value types, so the type tag is checked
    // before the pointer is read. A child without an object ends the whole enumeration with
    // E_NOINTERFACE.
    hr = V_VT(&item) == VT_DISPATCH && V_DISPATCH(&item)
             ? V_DISPATCH(&item)->QueryInterface(IID_IADs, child.putVoid())
             : E_NOINTERFACE;
    if (FAILED(hr)) {
      Trace(1, kTraceChildFailed, caller, static_cast<unsigned>(hr));
      return hr;
    }
    Bstr name;
    hr = child->get_Name(name.put());
    if (FAILED(hr)) {
      Trace(1, kTraceNameFailed, caller, static_cast<unsigned>(hr));
      return hr;
    }
    std::string text = name.toUtf8();
    if (isStatisticsNode(text))
      names.push_back(std::move(text));
  }
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    // Empty names are dropped, so an empty list or one with doubled commas never leads to opening
    // a node without a name.
    if (!name.empty())
      names.emplace_back(name);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return names;
}

// ---------------------------------------------------------------------------------------
// Writing a day

HRESULT putValue(IADs *node, const std::string &value) {
  Bstr property = Bstr::fromUtf8(kGatewayValueProperty);
  Variant text = Variant::fromUtf8(value);
  HRESULT hr = node->Put(property, text);
  if (FAILED(hr))
    return hr;
  // Put changes only the object's property cache; SetInfo is what carries the value to the
  // metabase.
  return node->SetInfo();
}

// Runs inside the transaction that WriteOutQarvStatisticsData holds, since the read, the addition
// and the write have to count as one step. An existing node supplies the starting sum and a
// missing one starts from zero. Any other open failure is returned rather than answered with a new
// node, because the day may already have counts that could not be reached.
HRESULT addToDay(const std::string &machine, const std::string &date, const std::string &instance,
                 const StatisticsTable &counts) {
  std::string nodeName = std::string(kStatisticsNodePrefix) + date;
  ComPtr<IADs> node;
  HRESULT hr = GatewayADsGetObject(NodePath(machine, instance, nodeName), IID_IADs, node.putVoid());
  StatisticsTable sum;
  if (SUCCEEDED(hr)) {
    std::string stored;
    hr = GetADStatisticsObject(machine, instance, nodeName, stored);
    if (FAILED(hr))
      return hr;
    ParseTheStatisticsString(stored, sum); // a corrupt value keeps what it held
  } else if (hr == kPathNotFound) {
    // A failed purge is traced and nothing more: old nodes that stay behind are no reason to lose
    // the new day's counts.
    if (HRESULT purged = CheckAgeOfStatisticsProperties(instance); FAILED(purged))
      Trace(1, kTracePurgeFailed, static_cast<unsigned>(purged));
    ComPtr<IADsContainer> container;
    hr = openContainer("WriteOutQarvStatisticsData", instance, container);
    if (FAILED(hr))
      return hr;
    ComPtr<IDispatch> created;
    // The created node is not persistent until SetInfo is called on it, which putValue does below
    // together with storing the value.
    hr = container->Create(Bstr::fromUtf8(kGatewayNodeClass), Bstr::fromUtf8(nodeName),
                           created.put());
    if (SUCCEEDED(hr))
      hr = created.as(node);
    if (FAILED(hr)) {
      Trace(1, kTraceWriteStep, "Create()", nodeName.c_str(), static_cast<unsigned>(hr));
      return hr;
    }
  } else {
    Trace(1, kTraceWriteStep, "ADsGetObject()", nodeName.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  // For a new node sum is still all zero here, so the written value is just the new counts.
  sum.add(counts);
  std::string value = FormatStatisticsString(sum);
  hr = putValue(node, value);
  if (FAILED(hr)) {
    Trace(1, kTraceWriteStep, "Put()/SetInfo()", nodeName.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  Trace(2, kTraceWritten, nodeName.c_str(), value.c_str());
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// The CSV report

class OutputFile {
public:
  // CREATE_ALWAYS empties an existing report, and the share mode of 0 keeps others from opening
  // the file while it is being written. A failed open is not reported here but kept in error_,
  // before another call can replace the thread's last error.
  explicit OutputFile(const std::string &path)
      : handle_(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE)
      error_ = GetLastError();
  }
  ~OutputFile() {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // After a failed open this returns false and leaves the constructor's error code in place, so
  // callers need to check only the result of write.
  bool write(std::string_view text) {
    if (handle_ == INVALID_HANDLE_VALUE)
      return false;
    DWORD written = 0;
    if (!WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      error_ = GetLastError();
      return false;
    }
    return true;
  }
  // The Win32 code of the first failure; 0 while there was none.
  DWORD error() const { return error_; }

private:
  HANDLE handle_;
  DWORD error_ = 0;
};

std::string reportRow(std::string_view nodeName, const StatisticsTable &table) {
  // The date is the last six characters of the node name; a shorter name gives an empty view,
  // which fails isDate and leads to an empty date column.
  std::string_view date = nodeName.size() >= kDateLength
                              ? nodeName.substr(nodeName.size() - kDateLength)
                              : std::string_view();
  // The longest group fits: two 64-bit numbers of up to 20 characters and a count of up to 10,
  // with their quotes and commas, make 59 characters plus the null.
  char field[64];
  std::string row;
  if (isDate(date)) {
    // Reorders the date to day, month, year, so "240305" becomes "05/03/24". The precision of 2 is
    // needed because each pointer runs on into the rest of the name.
    std::snprintf(field, sizeof field, "\"%.2s/%.2s/%.2s\"", date.data() + 4, date.data() + 2,
                  date.data());
    row = field;
  } else {
    row = "\"\"";
  }
  for (const auto &direction : table.entries)
    for (const StatisticsEntry &entry : direction) {
      std::snprintf(field, sizeof field, ",\"%" PRId64 "\",\"%" PRId64 "\",\"%u\"",
                    static_cast<std::int64_t>(entry.bytesBefore),
                    static_cast<std::int64_t>(entry.bytesAfter),
                    static_cast<unsigned>(entry.count));
      row += field;
    }
  std::snprintf(field, sizeof field, ",\"%" PRId64 "\"\r\n",
                static_cast<std::int64_t>(checkValue(table)));
  row += field;
  return row;
}

} // namespace

// Lets Flush pass over days without counts, for which a write would cost a transaction and change
// nothing.
bool StatisticsTable::isZero() const {
  for (const auto &direction : entries)
    for (const StatisticsEntry &entry : direction)
      if (entry.bytesBefore != 0 || entry.bytesAfter != 0 || entry.count != 0)
        return false;
  return true;
}

void StatisticsTable::add(const StatisticsTable &other) {
  for (int d = 0; d < kStatisticsDirections; ++d)
    for (int a = 0; a < kStatisticsActions; ++a) {
      StatisticsEntry &mine = entries[d][a];
      const StatisticsEntry &theirs = other.entries[d][a];
      // Each field saturates by itself, so a capped byte total does not stop the count from
      // growing.
      mine.bytesBefore = saturatingAdd(mine.bytesBefore, theirs.bytesBefore);
      mine.bytesAfter = saturatingAdd(mine.bytesAfter, theirs.bytesAfter);
      mine.count = saturatingAdd(mine.count, theirs.count);
    }
}

std::string FormatStatisticsString(const StatisticsTable &table) {
  std::string value;
  char number[32];
  for (const auto &direction : table.entries)
    for (const StatisticsEntry &entry : direction) {
      std::snprintf(number, sizeof number, "%" PRId64 ",%" PRId64 ",%d",
                    static_cast<std::int64_t>(entry.bytesBefore),
                    static_cast<std::int64_t>(entry.bytesAfter), static_cast<int>(entry.count));
      // The comma goes in front of each group but the first, so the value does not begin with an
      // empty number.
      if (!value.empty())
        value += ',';
      value += number;
    }
  return value;
}

int ParseTheStatisticsString(std::string_view value, StatisticsTable &table) {
  if (value.empty()) {
    Trace(1, kTraceEmpty);
    return 1;
  }
  constexpr int kValues = kStatisticsDirections * kStatisticsActions * 3;
  std::string_view rest = value;
  LONGLONG numbers[3] = {};
  for (int i = 0; i < kValues; ++i) {
    size_t comma = rest.find(',');
    // The 18th number has no comma after it and takes all that is left. Reading stops at the first
    // character that is not a digit, so text after that number is ignored.
    bool lastValue = i == kValues - 1;
    if (!lastValue && comma == std::string_view::npos) {
      Trace(1, kTraceCorrupt);
      return 1;
    }
    numbers[i % 3] = leadingNumber(lastValue ? rest : rest.substr(0, comma));
    if (!lastValue)
      rest = rest.substr(comma + 1);
    // An entry is stored only when its three numbers are complete, so a value cut off in mid-group
    // leaves that entry untouched. For i = 14 the indexes are 14 / 9 = 1 and (14 / 3) % 3 = 1:
    // outbound, decompress.
    if (i % 3 == 2) {
      StatisticsEntry &entry = table.entries[i / 9][(i / 3) % 3];
      entry.bytesBefore = numbers[0];
      entry.bytesAfter = numbers[1];
      entry.count = toCount(numbers[2]);
    }
  }
  return 0;
}

std::string StatisticsDate() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return formatDate(now);
}

HRESULT GetADStatisticsObject(const std::string &machine, const std::string &instance,
                              const std::string &node, std::string &value) {
  ComPtr<IADs> ads;
  HRESULT hr = GatewayADsGetObject(NodePath(machine, instance, node), IID_IADs, ads.putVoid());
  if (FAILED(hr)) {
    Trace(1, kTraceOpenFailed, node.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  Variant data;
  hr = ads->Get(Bstr::fromUtf8(kGatewayValueProperty), &data);
  // A property that is not stored as a string is converted, so that V_BSTR below reads the right
  // member of the union.
  if (SUCCEEDED(hr) && V_VT(&data) != VT_BSTR)
    hr = data.changeType(VT_BSTR);
  if (FAILED(hr)) {
    Trace(1, kTraceGetFailed, node.c_str(), static_cast<unsigned>(hr));
    return hr;
  }
  value = platform::com::wideToUtf8(platform::com::bstrView(V_BSTR(&data)));
  return S_OK;
}

HRESULT CompareQarvProperties(const std::string &date, const std::string &instance,
                              StatisticsTable &table) {
  // Cleared before anything can fail, so the caller never sees counts left over from another day.
  table = StatisticsTable{};
  std::string machine = machineName();
  std::string nodeName = std::string(kStatisticsNodePrefix) + date;
  ComPtr<IADs> node;
  // This first open is a test for existence: a missing day is an ordinary case and returns without
  // a trace line, whereas GetADStatisticsObject would trace it as a failure.
  HRESULT hr = GatewayADsGetObject(NodePath(machine, instance, nodeName), IID_IADs, node.putVoid());
  if (FAILED(hr))
    return hr;
  Trace(2, kTraceNodeExists, nodeName.c_str());
  std::string value;
  hr = GetADStatisticsObject(machine, instance, nodeName, value);
  if (FAILED(hr))
    return hr;
  // The parse result does not reach the caller: S_OK also covers an empty or corrupt value, with
  // the table holding whatever entries were complete.
  ParseTheStatisticsString(value, table);
  return S_OK;
}

HRESULT GetListOfProperties(const std::string &instance, std::string &list) {
  // Emptied first, so after a failure the list is empty rather than stale.
  list.clear();
  ComPtr<IADsContainer> container;
  HRESULT hr = openContainer("GetListOfProperties", instance, container);
  if (FAILED(hr))
    return hr;
  std::vector<std::string> names;
  hr = statisticsNodeNames("GetListOfProperties", container, names);
  if (FAILED(hr))
    return hr;
  for (const std::string &name : names) {
    if (!list.empty())
      list += ',';
    list += name;
  }
  return S_OK;
}

HRESULT CheckAgeOfStatisticsProperties(const std::string &instance) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The subtraction is done in UTC ticks, and the result is turned into local time afterwards
  // because the node names carry local dates.
  FILETIME then = platform::toFileTime(platform::fileTimeValue(now) - kThirtyDays);
  FILETIME localThen{};
  SYSTEMTIME limitTime{};
  if (!FileTimeToLocalFileTime(&then, &localThen) || !FileTimeToSystemTime(&localThen, &limitTime))
    return HRESULT_FROM_WIN32(GetLastError());
  std::string limit = formatDate(limitTime);

  ComPtr<IADsContainer> container;
  HRESULT hr = openContainer("CheckAgeOfStatisticsProperties", instance, container);
  if (FAILED(hr))
    return hr;
  std::vector<std::string> names;
  hr = statisticsNodeNames("CheckAgeOfStatisticsProperties", container, names);
  if (FAILED(hr))
    return hr;
  // The names were all gathered beforehand, so deleting children does not disturb a running
  // enumeration. The first failed delete ends the loop and leaves the remaining nodes for a later
  // purge.
  for (const std::string &name : names) {
    // The min keeps the start position in range for names shorter than six characters; isDate then
    // rejects them.
    std::string_view date =
        std::string_view(name).substr(name.size() - std::min(name.size(), kDateLength));
    // Strictly older nodes go, the limit day itself stays: with a limit of "240305", "240304" is
    // deleted and "240305" is kept. A node whose name does not end in a date is left alone.
    if (!isDate(date) || !(date < std::string_view(limit)))
      continue;
    hr = container->Delete(Bstr::fromUtf8(kGatewayNodeClass), Bstr::fromUtf8(name));
    if (FAILED(hr)) {
      Trace(1, kTraceDeleteFailed, name.c_str(), static_cast<unsigned>(hr));
      return hr;
    }
    Trace(1, kTraceDeleted, name.c_str());
  }
  return S_OK;
}

HRESULT WriteOutQarvStatisticsData(const std::string &date, const std::string &instance,
                                   const StatisticsTable &counts) {
  // Checked before the transaction begins, so a bad number neither waits for the metabase nor
  // forms a path.
  if (!IsValidInstanceNumber(instance)) {
    Trace(1, kTraceNoInstance, "WriteOutQarvStatisticsData");
    return E_INVALIDARG;
  }
  std::string machine = machineName();
  // Has to begin before addToDay reads the old value; otherwise another sink object could write
  // between the read and the write, and its counts would be overwritten.
  auto transaction = platform::directory::MetabaseTransaction::begin();
  if (!transaction) {
    Trace(1, kTraceWriteStep, "MetabaseTransaction::begin()", date.c_str(),
          static_cast<unsigned>(transaction.code()));
    return transaction.code();
  }
  HRESULT hr = addToDay(machine, date, instance, counts);
  if (FAILED(hr))
    return hr; // the transaction rolls back
  // A failed commit is returned like a failed write, which makes Flush keep the counts pending.
  auto committed = transaction->commit();
  if (!committed) {
    Trace(1, kTraceWriteStep, "MetabaseTransaction::commit()", date.c_str(),
          static_cast<unsigned>(committed.code()));
    return committed.code();
  }
  return S_OK;
}

HRESULT GetQarvStatisticsData(const std::string &path, const std::string &instance) {
  // The file is created and given its header before any node is read, so an instance without nodes
  // yields a report with only the header, and so does a failed listing.
  OutputFile file(path);
  if (!file.write(kCsvHeader)) {
    Trace(1, kTraceFileFailed, path.c_str(), file.error());
    // HRESULT_FROM_WIN32(0) is S_OK, so a failure without a code needs ERROR_WRITE_FAULT in its
    // place to be seen as one.
    return HRESULT_FROM_WIN32(file.error() ? file.error() : ERROR_WRITE_FAULT);
  }
  std::string list;
  HRESULT hr = GetListOfProperties(instance, list);
  if (FAILED(hr)) {
    Trace(1, kTraceListFailed, static_cast<unsigned>(hr));
    return hr;
  }
  std::vector<std::string> names = splitList(list);
  if (names.empty()) {
    Trace(2, kTraceListEmpty, instance.c_str());
    return S_OK;
  }
  std::string machine = machineName();
  for (const std::string &name : names) {
    std::string value;
    hr = GetADStatisticsObject(machine, instance, name, value);
    // One unreadable node costs only its own row. A node may, for example, have been purged since
    // the names were listed.
    if (FAILED(hr)) {
      Trace(1, kTraceSkipNode, name.c_str(), static_cast<unsigned>(hr));
      continue;
    }
    // A new table for each node, since a corrupt value fills only part of it and would otherwise
    // show numbers from the previous row.
    StatisticsTable table;
    ParseTheStatisticsString(value, table);
    if (!file.write(reportRow(name, table))) {
      Trace(1, kTraceFileFailed, path.c_str(), file.error());
      return HRESULT_FROM_WIN32(file.error());
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------
// Pending counts of a sink object

GatewayStatistics::GatewayStatistics() { InitializeCriticalSection(&lock_); }

GatewayStatistics::~GatewayStatistics() { DeleteCriticalSection(&lock_); }

void GatewayStatistics::Count(int direction, int action, LONGLONG bytesBefore,
                              LONGLONG bytesAfter) {
  if (direction < 0 || direction >= kStatisticsDirections || action < 0 ||
      action >= kStatisticsActions)
    return;
  // The single-message table and the date are prepared before the lock is taken, which keeps the
  // locked part down to one addition. The first message of a day creates that day's zeroed table
  // through operator[].
  StatisticsTable one;
  one.entries[direction][action] = StatisticsEntry{bytesBefore, bytesAfter, 1};
  std::string day = StatisticsDate();
  platform::win::CriticalSectionLock lock(lock_);
  pending_[day].add(one);
}

HRESULT GatewayStatistics::Flush(const std::string &instance,
                                 const std::vector<std::string> &alsoWrite) {
  std::map<std::string, StatisticsTable> taken;
  {
    // Swapping empties the pending map in one short step, so Count can go on adding while the slow
    // metabase writes run without the lock.
    platform::win::CriticalSectionLock lock(lock_);
    taken.swap(pending_);
  }
  // try_emplace adds a zero table only for a day that is absent; counts already taken for a listed
  // day are kept.
  for (const std::string &day : alsoWrite)
    taken.try_emplace(day);
  HRESULT first = S_OK;
  std::map<std::string, StatisticsTable> failed;
  for (auto &[day, counts] : taken) {
    bool listed = std::find(alsoWrite.begin(), alsoWrite.end(), day) != alsoWrite.end();
    if (counts.isZero() && !listed)
      continue;
    HRESULT hr = WriteOutQarvStatisticsData(day, instance, counts);
    if (FAILED(hr)) {
      Trace(1, kTraceFlushFailed, day.c_str(), static_cast<unsigned>(hr));
      // A failed day does not stop the others: each gets its own attempt, and only the first error
      // code is kept for the caller.
      failed.emplace(day, counts);
      if (SUCCEEDED(first))
        first = hr;
    }
  }
  // Added rather than assigned, because Count may have put new messages under the same day while
  // the writes were running.
  if (!failed.empty()) {
    platform::win::CriticalSectionLock lock(lock_);
    for (auto &[day, counts] : failed)
      pending_[day].add(counts);
  }
  return first;
}

StatisticsTable GatewayStatistics::PendingFor(const std::string &day) {
  platform::win::CriticalSectionLock lock(lock_);
  // Uses find, since operator[] would insert an empty day into the map just by asking. While Flush
  // is writing, the counts it took are not included here.
  auto it = pending_.find(day);
  return it == pending_.end() ? StatisticsTable{} : it->second;
}

DWORD StatisticsWakeInterval() { return g_wakeInterval.load(); }

// Changes the stored number only and wakes no one; a waiting thread sees it when it next asks for
// the interval.
void SetStatisticsWakeInterval(DWORD milliseconds) { g_wakeInterval.store(milliseconds); }
